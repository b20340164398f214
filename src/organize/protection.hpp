#pragma once
// Files that classification must never propose to move: system and application folders, the
// user's configuration, system file names and development tool folders.
#include <optional>
#include <string>
#include <string_view>

#include "organize/plan.hpp"

namespace qv::organize {

// The reason text of the first rule that matches the path, none when no rule does.
std::optional<std::string> path_protection_reason(std::string_view path);

ClassifyItem protected_item(std::string file_path, std::string file_name, std::string protection_reason);

}  // namespace qv::organize
