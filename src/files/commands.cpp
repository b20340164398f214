#include "files/commands.hpp"

#include <sys/stat.h>

#include <exception>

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

bool exists(const std::string& path) {
  struct stat st {};
  return !core::has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

// A blocking job that ended abnormally gives the run time's description as it stands.
core::Result<std::string> blocking_path(std::expected<core::Result<std::string>, std::string> job) {
  if (!job) return std::unexpected(AppErrorKind::other(std::move(job.error())));
  return std::move(*job);
}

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

core::Result<std::vector<std::string>> move_entries(const std::vector<std::string>& paths, const std::string& dest,
                                                    MovedPaths* done) {
  if (paths.empty()) return std::unexpected(AppErrorKind::other("No files selected"));
  struct stat st {};
  if (core::has_nul(dest) || ::stat(dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(AppErrorKind::other("Destination is not a directory: " + dest));
  auto job = core::run_blocking([&] { return move_entries_job(paths, dest, done); });
  if (!job) return std::unexpected(AppErrorKind::other(core::bare_job_failure(job.error())));
  return std::move(*job);
}

core::Result<MoveSummary> move_to_trash_batch(const std::vector<std::string>& paths) {
  auto job = core::run_blocking([&] { return trash_batch_job(paths); });
  if (!job) return std::unexpected(AppErrorKind::other(core::bare_job_failure(job.error())));
  return std::move(*job);
}

core::Result<RestoreSummary> restore_from_trash_batch(const std::vector<TrashRestoreItem>& items) {
  auto job = core::run_blocking([&] { return restore_batch_job(items); });
  if (!job) return std::unexpected(AppErrorKind::other(core::bare_job_failure(job.error())));
  return std::move(*job);
}

core::Result<std::optional<std::vector<std::string>>> read_clipboard_files() {
  auto list = platform::file_clipboard()->read_files();
  if (!list) return std::unexpected(AppErrorKind::other(std::move(list.error())));
  if (!*list) return std::nullopt;
  std::vector<std::string> kept;
  for (auto& p : **list)
    if (exists(p)) kept.push_back(std::move(p));
  if (kept.empty()) return std::nullopt;
  return kept;
}

core::Result<void> write_clipboard_files(const std::vector<std::string>& paths) {
  auto r = platform::file_clipboard()->write_files(paths);
  if (!r) return std::unexpected(AppErrorKind::other(std::move(r.error())));
  return {};
}

core::Result<void> open_in_system(const std::string& path) {
  auto r = platform::open_path(path);
  if (!r) return std::unexpected(AppErrorKind::other("Failed to open in system: " + r.error()));
  return {};
}

core::Result<std::string> compress(std::vector<std::string> paths, const std::string& dest) {
  for (auto& p : paths) p = core::item_path(p);
  return blocking_path(core::run_blocking([&] { return compress_paths(paths, dest); }));
}

core::Result<std::string> decompress(const std::string& path, const std::string& dest_dir) {
  return blocking_path(core::run_blocking([&] { return decompress_archive(path, dest_dir); }));
}

core::Result<std::string> decrypt_zip(const std::string& archive, const std::string& key) {
  return blocking_path(core::run_blocking([&] { return extract_encrypted_zip(archive, key); }));
}

core::Result<std::string> export_encrypted_zip(std::vector<std::string> paths, std::string key,
                                               core::EventSink& events) {
  auto target = reserve_encrypted_export(paths, key);
  if (!target) return std::unexpected(target.error());
  // The job and its final event run on one blocking thread, so the progress events always
  // come before the outcome.
  core::blocking_pool().post([events = &events, paths = std::move(paths), key = std::move(key), target = *target,
                              activity = std::make_shared<core::Activity>()]() mutable {
    const std::string& archive = target.path;
    core::Result<std::string> outcome;
    try {
      outcome = target.reserved ? write_encrypted_zip(paths, key, archive, *events)
                                : core::Result<std::string>(std::unexpected(AppErrorKind::other("invalid path")));
    } catch (const std::exception& e) {
      outcome = std::unexpected(AppErrorKind::other(std::string("Task execution failed: ") + e.what()));
    } catch (...) {
      outcome = std::unexpected(AppErrorKind::other("Task execution failed: unknown error"));
    }
    emit_final(*events, archive, outcome);
    activity.reset();
  });
  return target->path;
}

}  // namespace qv::files
