#include <fmt/format.h>

#include "core/executors.hpp"
#include "core/task_registry.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/modules.hpp"
#include "scan/analysis.hpp"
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

// `roots` when it holds any, else `root` alone when given, else none.
std::vector<std::string> chosen_roots(const ipc::Args& a) {
  auto roots = a.opt_text_list("roots");
  if (roots && !roots->empty()) return *roots;
  if (auto root = a.opt_text("root")) return {*root};
  return {};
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
  d.add({"list_all_files", Mode::Async, {{"root", ArgType::Text}}, false, false,
         [](const Args& a, CallContext&) -> CommandResult {
           auto root = a.text("root");
           auto r = core::run_blocking([&] { return list_all_files_job(root); });
           if (!r) return std::unexpected(r.error());
           if (!*r) return std::unexpected(r->error());
           return Reply::raw(std::move(**r));
         }});
  d.add({"list_files_by_kind",
         Mode::Async,
         {{"taskId", ArgType::OptU32},
          {"root", ArgType::OptText},
          {"roots", ArgType::OptTextList},
          {"kinds", ArgType::TextList},
          {"maxDepth", ArgType::OptU64}},
         true,
         false,
         [](const Args& a, CallContext& ctx) -> CommandResult {
           auto id = a.opt_u32("taskId");
           core::CancelFlag flag = id ? core::register_task(*id) : nullptr;
           auto roots = chosen_roots(a);
           auto kinds = a.text_list("kinds");
           auto depth = a.opt_u64("maxDepth");
           auto r = core::run_blocking(
               [&] { return list_files_by_kind_job(roots, kinds, depth, flag, id, ctx.events); });
           if (!r) return std::unexpected(job_failure("IO error: ", r.error()));
           return Reply::raw(summary_json(*r));
         }});
  d.add({"find_duplicates", Mode::Async, {{"taskId", ArgType::OptU32}, {"root", ArgType::Text}}, true, false,
         [](const Args& a, CallContext& ctx) -> CommandResult {
           auto id = a.opt_u32("taskId");
           core::CancelFlag flag = id ? core::register_task(*id) : nullptr;
           auto root = a.text("root");
           auto r = core::run_blocking([&] { return find_duplicates_job(root, flag, id, ctx.events); });
           if (!r) return std::unexpected(r.error());
           return Reply::raw(fmt::format("{{\"total_groups\":{},\"cancelled\":{}}}", r->total_groups,
                                         r->cancelled ? "true" : "false"));
         }});
  d.add({"analyze_storage",
         Mode::Async,
         {{"root", ArgType::OptText}, {"roots", ArgType::OptTextList}, {"maxDepth", ArgType::OptU64}},
         false,
         false,
         [](const Args& a, CallContext&) -> CommandResult {
           auto roots = chosen_roots(a);
           if (roots.empty()) return std::unexpected(std::string("analyze_storage: no scan root specified"));
           auto depth = a.opt_u64("maxDepth").value_or(kDefaultAnalysisDepth);
           auto r = core::run_blocking([&] { return analyze_storage_job(roots, depth); });
           if (!r) return std::unexpected(job_failure("IO error: ", r.error()));
           return Reply::raw(to_json_text(*r));
         }});
}

}  // namespace qv::scan
