#pragma once
// The organisation commands whose bodies run on the blocking pool: carrying out a plan, tagging
// a plan's files, and listing a tag's files.
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/file_entry.hpp"
#include "organize/plan.hpp"

namespace qv::organize {

// One line per step done or refused.
core::Result<std::vector<std::string>> execute_classify(const ClassifyPlan& plan);
core::Result<std::vector<std::string>> tag_files(const ClassifyPlan& plan);
core::Result<std::vector<core::FileEntry>> tagged_file_entries(const std::string& tag);

}  // namespace qv::organize
