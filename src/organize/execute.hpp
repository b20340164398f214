#pragma once
// Carrying out a classification plan by moving its files into their target folders.
#include <string>
#include <vector>

#include "organize/plan.hpp"

namespace qv::organize {

// Moves every unprotected item of the plan's categories into its target folder (created when
// missing), never replacing an entry: a taken name gets the " (n)" counter. One line per item
// skipped, moved or failed, in the order of the work:
//   "Skipped (protected): <file_name>"
//   "<file_path> → <destination>"
//   "Failed: <file_path> → <reason>"
// A file already at its destination gives no line. A failure never stops the other items.
std::vector<std::string> execute_classify_plan(const ClassifyPlan& plan);

}  // namespace qv::organize
