#pragma once
// Our own view of ONNX Runtime's C API: the library exports only OrtGetApiBase, which hands out a
// table of function pointers. We declare just the entries this program calls, each with its
// slot number in that table; a wrong slot would call a different function, so every entry here is
// exercised by a test against the real library.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/error.hpp"

namespace qv::index::ort {

struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;

// The API version whose table layout and behaviour we rely on.
inline constexpr uint32_t kApiVersion = 23;

// Values of the C API's enumerations that we pass or read.
inline constexpr int kErrorCodeOk = 0;
inline constexpr int kErrorCodeFail = 1;
inline constexpr int kErrorCodeInvalidArgument = 2;
inline constexpr int kLoggingLevelWarning = 2;
inline constexpr int kElementTypeFloat = 1;
inline constexpr int kElementTypeInt64 = 7;
inline constexpr int kArenaAllocator = 1;
inline constexpr int kMemTypeDefault = 0;

struct Api {
  OrtStatus* (*CreateStatus)(int code, const char* msg) noexcept;                                  // 0
  int (*GetErrorCode)(const OrtStatus* status) noexcept;                                          // 1
  const char* (*GetErrorMessage)(const OrtStatus* status) noexcept;                               // 2
  OrtStatus* (*CreateEnv)(int log_severity_level, const char* logid, OrtEnv** out) noexcept;      // 3
  OrtStatus* (*CreateSession)(const OrtEnv* env, const char* model_path,                          // 7
                              const OrtSessionOptions* options, OrtSession** out) noexcept;
  OrtStatus* (*Run)(OrtSession* session, const OrtRunOptions* run_options,                        // 9
                    const char* const* input_names, const OrtValue* const* inputs, size_t input_len,
                    const char* const* output_names, size_t output_names_len,
                    OrtValue** outputs) noexcept;
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** options) noexcept;                       // 10
  OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions* options, int level) noexcept; // 23
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions* options, int threads) noexcept;           // 24
  OrtStatus* (*SessionGetInputCount)(const OrtSession* session, size_t* out) noexcept;            // 30
  OrtStatus* (*SessionGetOutputCount)(const OrtSession* session, size_t* out) noexcept;           // 31
  OrtStatus* (*SessionGetInputName)(const OrtSession* session, size_t index,                      // 36
                                    OrtAllocator* allocator, char** value) noexcept;
  OrtStatus* (*SessionGetOutputName)(const OrtSession* session, size_t index,                     // 37
                                     OrtAllocator* allocator, char** value) noexcept;
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* data,             // 49
                                               size_t data_len, const int64_t* shape,
                                               size_t shape_len, int type, OrtValue** out) noexcept;
  OrtStatus* (*GetTensorMutableData)(OrtValue* value, void** out) noexcept;                       // 51
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info, int* out) noexcept;   // 60
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, size_t* out) noexcept;  // 61
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, int64_t* dims,               // 62
                              size_t dims_len) noexcept;
  OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo* info,                 // 64
                                           size_t* out) noexcept;
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue* value,                                      // 65
                                      OrtTensorTypeAndShapeInfo** out) noexcept;
  OrtStatus* (*CreateCpuMemoryInfo)(int allocator_type, int mem_type,                             // 69
                                    OrtMemoryInfo** out) noexcept;
  OrtStatus* (*MemoryInfoGetName)(const OrtMemoryInfo* info, const char** out) noexcept;          // 71
  OrtStatus* (*AllocatorFree)(OrtAllocator* allocator, void* p) noexcept;                         // 76
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out) noexcept;                      // 78
  void (*ReleaseStatus)(OrtStatus*) noexcept;                                                     // 93
  void (*ReleaseMemoryInfo)(OrtMemoryInfo*) noexcept;                                             // 94
  void (*ReleaseSession)(OrtSession*) noexcept;                                                   // 95
  void (*ReleaseValue)(OrtValue*) noexcept;                                                       // 96
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*) noexcept;                     // 99
  void (*ReleaseSessionOptions)(OrtSessionOptions*) noexcept;                                     // 100
  OrtStatus* (*AddSessionConfigEntry)(OrtSessionOptions* options, const char* key,               // 130
                                      const char* value) noexcept;
};

// Raised when the library cannot be loaded, lacks its entry point or is older than kApiVersion.
struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Runtime {
  const Api* api = nullptr;
  OrtEnv* env = nullptr;  // the process-wide environment, never released
};

// Loads the library from ORT_DYLIB_PATH (or by its bare file name when that is unset or empty)
// and creates the process-wide environment, both once per process. Throws LoadError when the
// library is unusable; a failure to create the environment comes back as the runtime's error text
// (the next call tries again).
core::Result<const Runtime*> load_runtime();

// The error text of a status, which is released. An empty text for a null (success) status.
std::string take_error(const Api& api, OrtStatus* status);

}  // namespace qv::index::ort
