#include "index/inference_library.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <system_error>

#include "core/json.hpp"

namespace qv::index {
namespace fs = std::filesystem;

namespace {

bool exists_under_name(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// Only the program's own folders are searched. The working folder is left out on purpose: a
// program started from a folder that holds someone else's files would otherwise load and run a
// library planted there. The build places the library beside every executable, development
// builds included, so nothing needs the working folder.
std::optional<fs::path> find_onnxruntime_library() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  fs::path dir = exe.parent_path();
  for (const auto& candidate : {dir / kOrtLibraryFileName, dir / "onnxruntime" / kOrtLibraryFileName}) {
    if (exists_under_name(candidate)) return candidate;
  }
  return std::nullopt;
}

void ensure_ort_dylib_path() {
  const char* value = ::getenv(kOrtDylibPathVar);
  if (value != nullptr && core::is_valid_utf8(value)) return;
  if (auto found = find_onnxruntime_library()) {
    ::setenv(kOrtDylibPathVar, found->c_str(), 1);
  }
}

void init_inference_library_path() { ensure_ort_dylib_path(); }

}  // namespace qv::index
