#pragma once
// The error type of file work and its user-visible texts.
#include <expected>
#include <string>
#include <string_view>

namespace qv::core {

struct AppErrorKind {
  enum class Kind { Io, NotFound, PermissionDenied, Parse, Other };
  Kind kind = Kind::Other;
  std::string message;
  // The OS error number behind an `Io` error, 0 where there is none; callers that react to a
  // particular cause (ENOSPC, EXDEV, ...) test this instead of parsing the text.
  int os_error = 0;

  static AppErrorKind io(std::string m) { return {Kind::Io, std::move(m)}; }
  static AppErrorKind not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static AppErrorKind permission_denied(std::string m) { return {Kind::PermissionDenied, std::move(m)}; }
  static AppErrorKind parse(std::string m) { return {Kind::Parse, std::move(m)}; }
  static AppErrorKind other(std::string m) { return {Kind::Other, std::move(m)}; }

  // An OS error number as `Io` with the system's description.
  static AppErrorKind from_errno(int err);
};

std::string display_app_error(const AppErrorKind& e);
std::string app_error_to_string(AppErrorKind e);

// The system's description of an errno value, thread-safe.
std::string errno_text(int err);

template <class T>
using Result = std::expected<T, AppErrorKind>;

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
