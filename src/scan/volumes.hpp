#pragma once
#include <optional>
#include <string>
#include <vector>

namespace qv::scan {
// The mount points of the machine's real file systems, "/" first; none when the mount table
// cannot be read.
std::optional<std::vector<std::string>> machine_mount_points();
}  // namespace qv::scan
