#pragma once
// The error type of file work and its user-visible texts.
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

namespace qv::core {

struct AppErrorKind {
  enum class Kind { Io, NotFound, PermissionDenied, Parse, Other };
  Kind kind = Kind::Other;
  std::string message;
  // The OS error number behind the error, 0 where there is none; callers that react to a
  // particular cause (ENOSPC, EXDEV, ...) test this instead of parsing the text.
  int os_error = 0;

  static AppErrorKind io(std::string m) { return {Kind::Io, std::move(m)}; }
  static AppErrorKind not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static AppErrorKind permission_denied(std::string m) { return {Kind::PermissionDenied, std::move(m)}; }
  static AppErrorKind parse(std::string m) { return {Kind::Parse, std::move(m)}; }
  static AppErrorKind other(std::string m) { return {Kind::Other, std::move(m)}; }
  // A text shown as it stands that keeps the OS error number behind it.
  static AppErrorKind other_os(std::string m, int err) { return {Kind::Other, std::move(m), err}; }

  // An OS error number as `Io` with the system's description.
  static AppErrorKind from_errno(int err);

  // This error shown after `context` ("Failed to ...: "), as one `Other` text that keeps the errno.
  AppErrorKind after(std::string_view context) const;
};

template <class T>
using Result = std::expected<T, AppErrorKind>;

// 0, or an errno value as an `Io` error: the outcome of code built on system calls.
inline Result<void> errno_result(int err) {
  if (err == 0) return {};
  return std::unexpected(AppErrorKind::from_errno(err));
}

std::string display_app_error(const AppErrorKind& e);
std::string app_error_to_string(AppErrorKind e);
// Writes the display text, for logs and test messages.
std::ostream& operator<<(std::ostream& out, const AppErrorKind& e);

// The system's description of an errno value, thread-safe.
std::string errno_text(int err);

}  // namespace qv::core

// Evaluates a std::expected; on failure returns its error from the enclosing function (whose
// error type must accept it), otherwise yields the value. The one early-return for every
// Result-returning function:  auto fd = QV_TRY(open_regular_file(path));
#define QV_TRY(...)                                                      \
  ({                                                                     \
    auto qv_try_result_ = (__VA_ARGS__);                                 \
    if (!qv_try_result_) return std::unexpected(std::move(qv_try_result_).error()); \
    std::move(qv_try_result_).value();                                   \
  })
