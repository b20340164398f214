/*
 * Looks for per-user folders in the environment, then in the user database for the home folder; a
 * candidate must begin with a slash, and a miss comes back as nullopt.
 */
#include "core/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qv::core {

namespace {
std::optional<std::string> usable(const char* v) {
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return std::string(v);
}
}  // namespace

std::optional<std::string> resolve_home_dir() {
  if (auto h = usable(std::getenv("HOME"))) return h;
  if (auto h = usable(std::getenv("USERPROFILE"))) return h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it names no limit, hence the fallback size; pw_dir points into buf, so
  // usable copies it out before buf goes.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr) {
    return usable(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> data_dir() {
  auto home = resolve_home_dir();
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / kDataDirName;
}

std::optional<std::filesystem::path> private_runtime_dir() {
  const char* v = std::getenv("XDG_RUNTIME_DIR");
  if (v == nullptr || v[0] != '/') return std::nullopt;
  struct stat st {};
  // lstat does not follow a symlink, so a link here fails the folder test.
  if (lstat(v, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0077) != 0) {
    return std::nullopt;
  }
  return std::filesystem::path(v);
}

}  // namespace qv::core
