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
