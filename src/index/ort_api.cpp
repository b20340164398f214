/*
 * Loads ONNX Runtime at run time, copies the needed functions out of its table and creates one
 * environment for the process. load_runtime is the way in: holding g_mutex, it fills g_api, then
 * g_runtime, and hands out a pointer to the latter. The two steps are remembered separately, so a
 * later call resumes at the one that failed.
 */
#include "index/ort_api.hpp"

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include "index/inference_library.hpp"

namespace qv::index::ort {

namespace {

using GenericFn = void (*)();

// Mirrors the struct behind OrtGetApiBase, so the order of its members must stay as it is.
struct ApiBase {
  const GenericFn* (*GetApi)(uint32_t version) noexcept;
  const char* (*GetVersionString)() noexcept;
};

// The cast switches off type checking: a field whose signature differs from the function in its
// slot still compiles.
template <class Fn>
void bind(Fn& field, const GenericFn* table, size_t slot) {
  field = reinterpret_cast<Fn>(table[slot]);
}

// A field added to Api stays null until it is bound here too.
Api make_api(const GenericFn* t) {
  Api a{};
  bind(a.CreateStatus, t, 0);
  bind(a.GetErrorCode, t, 1);
  bind(a.GetErrorMessage, t, 2);
  bind(a.CreateEnv, t, 3);
  bind(a.CreateSession, t, 7);
  bind(a.Run, t, 9);
  bind(a.CreateSessionOptions, t, 10);
  bind(a.SetSessionGraphOptimizationLevel, t, 23);
  bind(a.SetIntraOpNumThreads, t, 24);
  bind(a.SessionGetInputCount, t, 30);
  bind(a.SessionGetOutputCount, t, 31);
  bind(a.SessionGetInputName, t, 36);
  bind(a.SessionGetOutputName, t, 37);
  bind(a.CreateTensorWithDataAsOrtValue, t, 49);
  bind(a.GetTensorMutableData, t, 51);
  bind(a.GetTensorElementType, t, 60);
  bind(a.GetDimensionsCount, t, 61);
  bind(a.GetDimensions, t, 62);
  bind(a.GetTensorShapeElementCount, t, 64);
  bind(a.GetTensorTypeAndShape, t, 65);
  bind(a.CreateCpuMemoryInfo, t, 69);
  bind(a.MemoryInfoGetName, t, 71);
  bind(a.AllocatorFree, t, 76);
  bind(a.GetAllocatorWithDefaultOptions, t, 78);
  bind(a.ReleaseStatus, t, 93);
  bind(a.ReleaseMemoryInfo, t, 94);
  bind(a.ReleaseSession, t, 95);
  bind(a.ReleaseValue, t, 96);
  bind(a.ReleaseTensorTypeAndShapeInfo, t, 99);
  bind(a.ReleaseSessionOptions, t, 100);
  bind(a.AddSessionConfigEntry, t, 130);
  return a;
}

std::mutex g_mutex;
Api g_api{};
Runtime g_runtime{};
// Kept apart from g_runtime.env so that a failed CreateEnv does not load the library again.
bool g_api_loaded = false;

// The caller holds g_mutex. A throw leaves g_api_loaded false, so the next call starts over.
void load_library_locked() {
  const char* var = ::getenv(kOrtDylibPathVar);
  std::string target = (var != nullptr && *var != '\0') ? var : kOrtLibraryFileName;
  void* handle = nullptr;
  if (var == nullptr || *var == '\0') {
    // By bare name the program's own folder comes first, as with the system loaders that search
    // the application folder; the dynamic loader's search order follows.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      auto beside = exe.parent_path() / kOrtLibraryFileName;
      // RTLD_NOW makes unresolved symbols fail here rather than at a later call. A failure is not
      // reported; the search by name follows.
      handle = ::dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
  }
  // Never closed: sessions and the environment live until the process ends.
  if (handle == nullptr) handle = ::dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror describes the latest failure, so this is the reason for the second attempt, not for
    // the copy beside the program.
    const char* why = ::dlerror();
    throw LoadError(std::string("cannot load ") + target + ": " + (why ? why : "unknown error"));
  }
  auto get_base = reinterpret_cast<const ApiBase* (*)() noexcept>(::dlsym(handle, "OrtGetApiBase"));
  if (get_base == nullptr) throw LoadError(target + " has no OrtGetApiBase");
  const ApiBase* base = get_base();
  // GetApi returns null for a version the library does not know, as an older one does.
  const GenericFn* table = base ? base->GetApi(kApiVersion) : nullptr;
  if (table == nullptr) throw LoadError(target + " does not provide API version 23");
  g_api = make_api(table);
  g_api_loaded = true;
}

}  // namespace

std::string take_error(const Api& api, OrtStatus* status) {
  if (status == nullptr) return {};
  const char* msg = api.GetErrorMessage(status);
  // The message belongs to the status, so it is copied before the release.
  std::string text = msg ? msg : "";
  api.ReleaseStatus(status);
  return text;
}

core::Result<const Runtime*> load_runtime() {
  std::lock_guard lock(g_mutex);
  // A non-null env marks a finished setup; it is set last.
  if (g_runtime.env != nullptr) return &g_runtime;
  if (!g_api_loaded) load_library_locked();
  OrtEnv* env = nullptr;
  // A null status means success.
  if (OrtStatus* st = g_api.CreateEnv(kLoggingLevelWarning, "quorrelin", &env)) {
    return std::unexpected(core::AppErrorKind::other(take_error(g_api, st)));
  }
  g_runtime.api = &g_api;
  g_runtime.env = env;
  return &g_runtime;
}

}  // namespace qv::index::ort
