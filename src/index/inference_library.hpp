#pragma once
// Where the ONNX Runtime shared library is found, and how its path reaches the loader.
#include <filesystem>
#include <optional>

namespace qv::index {

inline constexpr const char* kOrtLibraryFileName = "libonnxruntime.so.1";
inline constexpr const char* kOrtDylibPathVar = "ORT_DYLIB_PATH";

// The first existing "libonnxruntime.so.1" in the executable's folder, then in its "onnxruntime"
// subfolder. Anything that exists under the name counts (metadata readable).
std::optional<std::filesystem::path> find_onnxruntime_library();

// Leaves ORT_DYLIB_PATH alone when it is present and valid UTF-8 (even when empty); otherwise
// publishes the library found by find_onnxruntime_library(), if any. Never fails.
void ensure_ort_dylib_path();

// The start-up step the hosts call once, after the data-folder migration and before the shell
// is built.
void init_inference_library_path();

}  // namespace qv::index
