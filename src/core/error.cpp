/*
 * Turns errno values and AppErrorKind records into the text a user sees. The kind selects a prefix
 * only when the error is displayed, while os_error travels beside the message for code that tests
 * the cause.
 */
#include "core/error.hpp"

#include <cstring>
#include <ostream>

namespace qv::core {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  // The number 2 gives "No such file or directory (os error 2)" on Linux.
  return std::string(s ? s : "Unknown error") + " (os error " + std::to_string(err) + ")";
}

AppErrorKind AppErrorKind::from_errno(int err) {
  AppErrorKind e = io(errno_text(err));
  e.os_error = err;
  return e;
}

AppErrorKind AppErrorKind::after(std::string_view context) const {
  // The prefix is baked into the new message here, and Other adds none later, so "Failed: " before
  // an Io error reads "Failed: IO error: ...".
  return other_os(std::string(context) + display_app_error(*this), os_error);
}

std::string display_app_error(const AppErrorKind& e) {
  switch (e.kind) {
    case AppErrorKind::Kind::Io: return "IO error: " + e.message;
    case AppErrorKind::Kind::NotFound: return "Not found: " + e.message;
    case AppErrorKind::Kind::PermissionDenied: return "Permission denied: " + e.message;
    case AppErrorKind::Kind::Parse: return "Parse error: " + e.message;
    case AppErrorKind::Kind::Other: return e.message;
  }
  return e.message;
}

std::string app_error_to_string(AppErrorKind e) { return display_app_error(e); }

std::ostream& operator<<(std::ostream& out, const AppErrorKind& e) { return out << display_app_error(e); }

}  // namespace qv::core
