/*
 * Registers the trash commands with the dispatcher. Handlers take their arguments by name, call
 * the matching trash operation and turn its outcome into a reply, or its error into the rejection
 * text. The two batch commands go through core::run_blocking and answer with a summary, so one
 * item's failure does not reject the whole command.
 */
#include "core/executors.hpp"
#include "files/trash.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/modules.hpp"

namespace qv::files {

namespace {

using namespace ipc;

CommandResult null_reply(const core::Result<void>& r) {
  if (!r) return std::unexpected(core::app_error_to_string(r.error()));
  return Reply::null();
}

}  // namespace

void register_trash_commands(Dispatcher& d) {
  d.add({"list_trash", Mode::Async, {}, false, false, [](const Args&, CallContext&) -> CommandResult {
           // The rows keep the order list_trash_items gives them, newest deletion first; an empty
           // trash replies with an empty array, not null.
           auto items = list_trash_items();
           if (!items) return std::unexpected(core::app_error_to_string(items.error()));
           core::ojson list = core::ojson::array();
           for (const auto& t : *items) list.push_back(to_json(t));
           return Reply::of(list);
         }});
  d.add({"empty_trash", Mode::Async, {}, false, false,
         [](const Args&, CallContext&) { return null_reply(purge_trash()); }});
  d.add({"move_to_trash", Mode::Async, {{"path", ArgType::Text}}, false, false,
         [](const Args& a, CallContext&) { return null_reply(move_path_to_trash(a.text("path"))); }});
  d.add({"move_to_trash_batch", Mode::Async, {{"paths", ArgType::TextList}}, false, false,
         [](const Args& a, CallContext&) -> CommandResult {
           auto paths = a.text_list("paths");
           auto job = core::run_blocking([&] { return trash_batch_job(paths); });
           // Rejected only when the job itself fails; paths that could not be moved are listed in
           // the summary's `failed`.
           if (!job) return std::unexpected(core::bare_job_failure(job.error()));
           return Reply::of(to_json(*job));
         }});
  d.add({"restore_from_trash", Mode::Async, {{"trashPath", ArgType::Text}, {"originalPath", ArgType::Text}}, false,
         false, [](const Args& a, CallContext&) {
           return null_reply(restore_trash_item(a.text("trashPath"), a.text("originalPath")));
         }});
  d.add({"restore_from_trash_batch",
         Mode::Async,
         {{"items", ArgType::TrashRestoreItemList, check_trash_restore_item}},
         false,
         false,
         [](const Args& a, CallContext&) -> CommandResult {
           std::vector<TrashRestoreItem> items;
           // read_trash_restore_item turns a mismatch into an item with two empty texts, so this
           // loop relies on check_trash_restore_item in the argument table.
           for (const auto& v : a.raw("items")) items.push_back(read_trash_restore_item(v));
           auto job = core::run_blocking([&] { return restore_batch_job(items); });
           if (!job) return std::unexpected(core::bare_job_failure(job.error()));
           return Reply::of(to_json(*job));
         }});
}

}  // namespace qv::files
