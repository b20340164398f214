/*
 * Registers four archive commands with the dispatcher and turns their results into replies or
 * events. Compressing, decompressing and decrypting run as blocking jobs whose result becomes the
 * reply: a path on success, an error text otherwise. The encrypted export instead picks its target
 * first, replies with that path at once and reports its outcome later through an
 * "enc-zip-progress" event.
 */
#include <exception>

#include "core/executors.hpp"
#include "core/lifetime.hpp"
#include "files/archives.hpp"
#include "files/path_ops.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/modules.hpp"

namespace qv::files {

namespace {

using namespace ipc;

CommandResult path_reply(const core::Result<std::string>& r) {
  if (!r) return std::unexpected(core::app_error_to_string(r.error()));
  return Reply::text(*r);
}

// A blocking job that ended abnormally replies the run time's description.
CommandResult blocking_path_reply(std::expected<core::Result<std::string>, std::string> job) {
  // Two layers of failure are unwrapped here: the outer one means the job itself broke off, the
  // inner one is an ordinary error returned by the archive function.
  if (!job) return std::unexpected(std::move(job.error()));
  return path_reply(*job);
}

// A listener can rely on "finished" and "ok" in either case, but "name" is present only on success
// and "error" only on failure.
void emit_final(EventSink& events, const std::string& archive, const core::Result<std::string>& outcome) {
  core::ojson payload;
  if (outcome) {
    payload["finished"] = true;
    payload["name"] = last_component(archive).value_or("");
    payload["ok"] = true;
  } else {
    payload["error"] = core::app_error_to_string(outcome.error());
    payload["finished"] = true;
    payload["ok"] = false;
  }
  events.emit("enc-zip-progress", payload);
}

}  // namespace

void register_archive_commands(Dispatcher& d) {
  // Archives can be large: their work runs on the blocking pool so that a long one never holds
  // a worker that folder listings need.
  d.add({"compress", Mode::Async, {{"paths", ArgType::TextList}, {"dest", ArgType::Text}}, false, false,
         [](const Args& a, CallContext&) {
           auto paths = a.text_list("paths");
           for (auto& p : paths) p = item_path(p);
           auto dest = a.text("dest");
           // Borrowing the locals by reference works because the job's result is needed here, so
           // the job has ended before they go out of scope.
           return blocking_path_reply(core::run_blocking([&] { return compress_paths(paths, dest); }));
         }});
  d.add({"decompress", Mode::Async, {{"path", ArgType::Text}, {"destDir", ArgType::Text}}, false, false,
         [](const Args& a, CallContext&) {
           auto path = a.text("path");
           auto dest = a.text("destDir");
           return blocking_path_reply(core::run_blocking([&] { return decompress_archive(path, dest); }));
         }});
  // The output folder is made beside the archive and named after it without its last extension:
  // "a.tar.zip" gives "a.tar", while ".zip" keeps its whole name.
  d.add({"decrypt_zip", Mode::Async, {{"archive", ArgType::Text}, {"key", ArgType::Text}}, false, false,
         [](const Args& a, CallContext&) {
           auto archive = a.text("archive");
           auto key = a.text("key");
           return blocking_path_reply(core::run_blocking([&] { return extract_encrypted_zip(archive, key); }));
         }});
  d.add({"export_encrypted_zip", Mode::Async, {{"paths", ArgType::TextList}, {"key", ArgType::Text}}, true, false,
         [](const Args& a, CallContext& ctx) -> CommandResult {
           auto paths = a.text_list("paths");
           auto key = a.text("key");
           auto target = reserve_encrypted_export(paths, key);
           // A failure here is told by the reply alone, since no job is posted and no final event
           // follows.
           if (!target) return std::unexpected(core::app_error_to_string(target.error()));
           // The export outlives the reply; the job and its final event run on one blocking
           // thread, so the progress events always come before the outcome.
           EventSink* events = &ctx.events;
           // `target` is copied, not moved, because the reply below still reads its path.
           core::blocking_pool().post([events, paths = std::move(paths), key = std::move(key), target = *target,
                                       activity = std::make_shared<core::Activity>()]() mutable {
             const std::string& archive = target.path;
             core::Result<std::string> outcome;
             try {
               // Without a reservation nothing is written, yet the final event still goes out,
               // carrying "invalid path".
               outcome = target.reserved ? write_encrypted_zip(paths, key, archive, *events)
                                         : core::Result<std::string>(std::unexpected(core::AppErrorKind::other("invalid path")));
             } catch (const std::exception& e) {
               outcome = std::unexpected(core::AppErrorKind::other(std::string("Task execution failed: ") + e.what()));
             } catch (...) {
               outcome = std::unexpected(core::AppErrorKind::other("Task execution failed: unknown error"));
             }
             emit_final(*events, archive, outcome);
             // Let go only after the final event, so the activity covers the whole export.
             activity.reset();
           });
           // This path says where the export goes, not that it has succeeded.
           core::json reply = core::json::array({target->path});
           return Reply::of(reply);
         }});
}

}  // namespace qv::files
