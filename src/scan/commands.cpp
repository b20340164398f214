#include "core/executors.hpp"
#include "core/task_registry.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/modules.hpp"
#include "scan/search.hpp"

namespace qv::scan {

namespace {

// The job's own failure text without the generic prefix, for the command's own prefix.
std::string job_failure(std::string_view prefix, const std::string& error) {
  constexpr std::string_view generic = "Task execution failed: ";
  std::string_view detail = error;
  if (detail.starts_with(generic)) detail.remove_prefix(generic.size());
  return std::string(prefix) + std::string(detail);
}

}  // namespace

void register_scan_commands(ipc::Dispatcher& d) {
  using namespace ipc;
  d.add({"search_files",
         Mode::Async,
         {{"searchId", ArgType::OptU32},
          {"root", ArgType::Text},
          {"options", ArgType::SearchOptions, check_search_options},
          {"scope", ArgType::OptText}},
         true,
         false,
         [](const Args& a, CallContext& ctx) -> CommandResult {
           auto id = a.opt_u32("searchId");
           core::CancelFlag flag = id ? core::register_task(*id) : nullptr;
           auto options = read_search_options(a.raw("options"));
           auto roots = resolve_search_roots(a.text("root"), a.opt_text("scope"));
           auto r = core::run_blocking([&] { return search_files_job(options, roots, flag, id, ctx.events); });
           if (!r) return std::unexpected(job_failure("search failed: ", r.error()));
           return Reply::raw(summary_json(*r));
         }});
  d.add({"search_file_content",
         Mode::Async,
         {{"taskId", ArgType::OptU32},
          {"root", ArgType::Text},
          {"pattern", ArgType::Text},
          {"maxDepth", ArgType::OptU64},
          {"scope", ArgType::OptText}},
         true,
         false,
         [](const Args& a, CallContext& ctx) -> CommandResult {
           auto id = a.opt_u32("taskId");
           core::CancelFlag flag = id ? core::register_task(*id) : nullptr;
           auto pattern = a.text("pattern");
           auto depth = a.opt_u64("maxDepth");
           auto roots = resolve_search_roots(a.text("root"), a.opt_text("scope"));
           auto r = core::run_blocking(
               [&] { return search_file_content_job(roots, pattern, depth, flag, id, ctx.events); });
           if (!r) return std::unexpected(job_failure("content search failed: ", r.error()));
           return Reply::raw(summary_json(*r));
         }});
}

}  // namespace qv::scan
