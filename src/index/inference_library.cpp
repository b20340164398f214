#include "index/inference_library.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <string_view>
#include <system_error>
#include <vector>

#include "core/json.hpp"

namespace qv::index {
namespace fs = std::filesystem;

namespace {

// Relative to the working folder of a development checkout: the npm package's copy.
constexpr const char* kDevLibraryFolder = "third_party/ort/node_modules/onnxruntime-node/bin/napi-v6/linux/x64";

bool exists_under_name(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::optional<fs::path> find_onnxruntime_library() {
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    fs::path dir = exe.parent_path();
    folders.push_back(dir);
    folders.push_back(dir / "onnxruntime");
  }
  fs::path cwd = fs::current_path(ec);
  if (!ec) {
    folders.push_back(cwd);
    folders.push_back(cwd / kDevLibraryFolder);
  }
  for (const auto& dir : folders) {
    fs::path candidate = dir / kOrtLibraryFileName;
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
