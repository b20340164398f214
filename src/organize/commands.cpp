#include "organize/commands.hpp"

#include "core/executors.hpp"
#include "organize/execute.hpp"
#include "organize/tags.hpp"

namespace qv::organize {

core::Result<std::vector<std::string>> execute_classify(const ClassifyPlan& plan) {
  return core::job_result(core::run_blocking([&plan] { return execute_classify_plan(plan); }));
}

core::Result<std::vector<std::string>> tag_files(const ClassifyPlan& plan) {
  return core::job_result(core::run_blocking([&plan] { return tag_plan_files(plan); }));
}

core::Result<std::vector<core::FileEntry>> tagged_file_entries(const std::string& tag) {
  return core::job_result(core::run_blocking([&tag] { return tag_file_entries(tag); }));
}

}  // namespace qv::organize
