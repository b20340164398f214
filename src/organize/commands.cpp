#include "organize/commands.hpp"

#include "core/executors.hpp"
#include "organize/execute.hpp"
#include "organize/tags.hpp"

namespace qv::organize {

using core::AppErrorKind;

core::Result<std::vector<std::string>> execute_classify(const ClassifyPlan& plan) {
  auto lines = core::run_blocking([&plan] { return execute_classify_plan(plan); });
  if (!lines) return std::unexpected(AppErrorKind::other(std::move(lines.error())));
  return std::move(*lines);
}

core::Result<std::vector<std::string>> tag_files(const ClassifyPlan& plan) {
  auto job = core::run_blocking([&plan] { return tag_plan_files(plan); });
  if (!job) return std::unexpected(AppErrorKind::other(std::move(job.error())));
  return std::move(*job);
}

core::Result<std::vector<core::FileEntry>> tagged_file_entries(const std::string& tag) {
  auto job = core::run_blocking([&tag] { return tag_file_entries(tag); });
  if (!job) return std::unexpected(AppErrorKind::other(std::move(job.error())));
  return std::move(*job);
}

}  // namespace qv::organize
