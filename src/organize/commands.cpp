#include "core/executors.hpp"
#include "core/file_entry.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/modules.hpp"
#include "index/index_state.hpp"
#include "organize/classify_jobs.hpp"
#include "organize/execute.hpp"
#include "organize/plan.hpp"
#include "organize/tags.hpp"

namespace qv::organize {

namespace {

using namespace ipc;

CommandResult null_reply(const core::Result<void>& r) {
  if (!r) return std::unexpected(core::app_error_to_string(r.error()));
  return Reply::null();
}

CommandResult lines_reply(const std::vector<std::string>& lines) {
  core::json list = core::json::array();
  for (const auto& l : lines) list.push_back(l);
  return Reply::of(list);
}

// The dispatcher has already run check_classify_plan on the argument.
ClassifyPlan plan_arg(const Args& a) { return *read_classify_plan(a.raw("plan")); }

}  // namespace

void register_organize_commands(Dispatcher& d) {
  d.add({"ai_get_tags", Mode::Sync, {}, false, false,
         [](const Args&, CallContext&) -> CommandResult { return Reply::of(tag_colours(load_tag_store())); }});
  d.add({"ai_get_tag_files", Mode::Sync, {}, false, false,
         [](const Args&, CallContext&) -> CommandResult { return Reply::of(load_tag_store()); }});
  d.add({"ai_add_tag", Mode::Sync, {{"path", ArgType::Text}, {"tag", ArgType::Text}}, false, false,
         [](const Args& a, CallContext&) { return null_reply(add_tag(a.text("path"), a.text("tag"))); }});
  d.add({"ai_remove_tag", Mode::Sync, {{"path", ArgType::Text}, {"tag", ArgType::Text}}, false, false,
         [](const Args& a, CallContext&) { return null_reply(remove_tag(a.text("path"), a.text("tag"))); }});
  d.add({"ai_clear_all_tags", Mode::Sync, {}, false, false,
         [](const Args&, CallContext&) { return null_reply(clear_all_tags()); }});

  // Classification embeds with the index of the first index root when there is one.
  add_classify_commands(d, [](index::VectorIndexState* s) -> index::IndexHandle {
    if (s == nullptr) return nullptr;
    std::lock_guard lock(s->mu);
    return index::first_root_index(s->record);
  });

  d.add({"ai_execute_classify", Mode::Async, {{"plan", ArgType::ClassifyPlan, check_classify_plan}}, false, false,
         [](const Args& a, CallContext&) -> CommandResult {
           auto lines = core::run_blocking([plan = plan_arg(a)] { return execute_classify_plan(plan); });
           if (!lines) return std::unexpected(lines.error());
           return lines_reply(*lines);
         }});
  d.add({"ai_tag_files", Mode::Async, {{"plan", ArgType::ClassifyPlan, check_classify_plan}}, false, false,
         [](const Args& a, CallContext&) -> CommandResult {
           auto job = core::run_blocking([plan = plan_arg(a)] { return tag_plan_files(plan); });
           if (!job) return std::unexpected(job.error());
           if (!*job) return std::unexpected(core::app_error_to_string(job->error()));
           return lines_reply(**job);
         }});
  d.add({"ai_tag_file_entries", Mode::Async, {{"tag", ArgType::Text}}, false, false,
         [](const Args& a, CallContext&) -> CommandResult {
           auto job = core::run_blocking([tag = a.text("tag")] { return tag_file_entries(tag); });
           if (!job) return std::unexpected(job.error());
           return Reply::raw(core::entries_to_json(*job));
         }});
}

}  // namespace qv::organize
