/*
 * Turns file commands into results: move, trash and archive work goes through the blocking runner,
 * while clipboard and open requests go straight to the platform layer. The waiting commands hand
 * back the job's own result, or an error built from the job's failure if it ended abnormally. The
 * encrypted export instead reserves its target first, posts the writing to the pool and returns
 * the path at once, so its real outcome arrives through the event sink.
 */
#include "files/commands.hpp"

#include <sys/stat.h>

#include "core/events.hpp"
#include "core/executors.hpp"
#include "core/lifetime.hpp"
#include "files/archives.hpp"
#include "files/changes.hpp"
#include "core/path_ops.hpp"
#include "platform/clipboard.hpp"
#include "platform/opener.hpp"

namespace qv::files {

namespace {

using core::AppErrorKind;

// The NUL test comes first because c_str() would end at the NUL and stat a shorter, different
// path. stat follows links, so a dangling link counts as missing.
bool exists(const std::string& path) {
  struct stat st {};
  return !core::has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

// Both outcomes set "finished", so a listener can stop on that field and then read "ok" to choose
// between "name" and "error".
void emit_final(core::EventSink& events, const std::string& archive, const core::Result<std::string>& outcome) {
  core::ojson payload;
  if (outcome) {
    payload["finished"] = true;
    payload["name"] = core::last_component(archive).value_or("");
    payload["ok"] = true;
  } else {
    payload["error"] = core::app_error_to_string(outcome.error());
    payload["finished"] = true;
    payload["ok"] = false;
  }
  events.emit("enc-zip-progress", payload);
}

}  // namespace

core::Result<std::vector<std::string>> move_entries(const std::vector<std::string>& paths, const std::string& dest) {
  if (paths.empty()) return std::unexpected(AppErrorKind::other("No files selected"));
  struct stat st {};
  if (core::has_nul(dest) || ::stat(dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(AppErrorKind::other("Destination is not a directory: " + dest));
  // The lambda borrows the arguments by reference, which works because the job's result is needed
  // before this function returns.
  auto job = core::run_blocking([&] { return move_entries_job(paths, dest); });
  // Two layers can fail: this one is the job itself ending abnormally, while an error returned by
  // move_entries_job passes through unchanged below.
  if (!job) return std::unexpected(AppErrorKind::other(std::move(job.error().detail)));
  return std::move(*job);
}

core::Result<MoveSummary> move_to_trash_batch(const std::vector<std::string>& paths) {
  auto job = core::run_blocking([&] { return trash_batch_job(paths); });
  if (!job) return std::unexpected(AppErrorKind::other(std::move(job.error().detail)));
  return std::move(*job);
}

core::Result<RestoreSummary> restore_from_trash_batch(const std::vector<TrashRestoreItem>& items) {
  auto job = core::run_blocking([&] { return restore_batch_job(items); });
  if (!job) return std::unexpected(AppErrorKind::other(std::move(job.error().detail)));
  return std::move(*job);
}

core::Result<std::optional<std::vector<std::string>>> read_clipboard_list() {
  return platform::file_clipboard()->read_files();
}

std::optional<std::vector<std::string>> existing_clipboard_files(std::vector<std::string> list) {
  std::vector<std::string> kept;
  for (auto& p : list)
    if (exists(p)) kept.push_back(std::move(p));
  if (kept.empty()) return std::nullopt;
  return kept;
}

core::Result<void> write_clipboard_files(const std::vector<std::string>& paths) {
  return platform::file_clipboard()->write_files(paths);
}

core::Result<void> open_in_system(const std::string& path) {
  auto r = platform::open_path(path);
  if (!r) return std::unexpected(r.error().after("Failed to open in system: "));
  return {};
}

core::Result<std::string> compress(std::vector<std::string> paths, const std::string& dest) {
  for (auto& p : paths) p = core::item_path(p);
  return core::job_result(core::run_blocking([&] { return compress_paths(paths, dest); }));
}

core::Result<std::string> decompress(const std::string& path, const std::string& dest_dir) {
  return core::job_result(core::run_blocking([&] { return decompress_archive(path, dest_dir); }));
}

core::Result<std::string> decrypt_zip(const std::string& archive, const std::string& key) {
  return core::job_result(core::run_blocking([&] { return extract_encrypted_zip(archive, key); }));
}

core::Result<std::string> export_encrypted_zip(std::vector<std::string> paths, std::string key,
                                               core::EventSink& events) {
  // A failed reservation returns here, before anything is posted, so no final event follows it.
  auto target = QV_TRY(reserve_encrypted_export(paths, key));
  // The job and its final event run on one blocking thread, so the progress events always
  // come before the outcome.
  core::blocking_pool().post([events = &events, paths = std::move(paths), key = std::move(key), target,
                              activity = std::make_shared<core::Activity>()]() mutable {
    const std::string& archive = target.path;
    // An abnormal end is converted into an outcome as well, so the final event is still emitted.
    core::Result<std::string> outcome = core::job_result(core::catch_job_failure([&] {
      // Without a reservation nothing is written, and the error reaches the listener by event
      // although the call itself returned a path.
      return target.reserved ? write_encrypted_zip(paths, key, archive, *events)
                             : core::Result<std::string>(std::unexpected(AppErrorKind::other("invalid path")));
    }));
    emit_final(*events, archive, outcome);
    // Released only after the final event, so the activity spans the whole export.
    activity.reset();
  });
  return target.path;
}

}  // namespace qv::files
