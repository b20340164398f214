/*
 * Checks that a path exists, turns it into a file URI and hands it to a launcher, GIO's unless
 * another is installed. The installed launcher is shared under a mutex.
 */
#include "platform/opener.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "core/error.hpp"
#include "platform/testing.hpp"

namespace qv::platform {

namespace {

std::mutex g_mu;
UriLauncher g_launcher;

core::Result<void> gio_launch(const std::string& uri) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return {};
  std::string msg = err ? err->message : "no program for this file";
  if (err) g_error_free(err);
  return std::unexpected(core::AppErrorKind::other(std::move(msg)));
}

}  // namespace

void set_uri_launcher(UriLauncher launcher) {
  std::lock_guard lock(g_mu);
  g_launcher = std::move(launcher);
}

core::Result<void> open_path(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos)
    return std::unexpected(core::AppErrorKind::other_os(core::errno_text(EINVAL), EINVAL));
  struct stat st {};
  // Follows links, so a dangling link fails here with ENOENT.
  if (::stat(path.c_str(), &st) != 0) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    return std::unexpected(core::AppErrorKind::other_os(core::errno_text(err) + ": " + path, err));
  }
  // A file URI, so that names are escaped and never read as options or other schemes.
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  std::string u = uri ? uri : "";
  g_free(uri);
  g_object_unref(file);
  UriLauncher launch;
  {
    std::lock_guard lock(g_mu);
    // Copied so that the launch runs without the lock; a launcher may then take long or call
    // set_uri_launcher without a deadlock.
    launch = g_launcher;
  }
  return launch ? launch(u) : gio_launch(u);
}

}  // namespace qv::platform
