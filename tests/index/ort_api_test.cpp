// Every C API entry we declare is called here with a result we know, so that a wrong slot number
// or signature shows up as a failure (or a sanitizer report) instead of a crash in the field.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "index/embed_fixtures.hpp"
#include "index/ort_api.hpp"

namespace qv::index::ort {
namespace {

// Calls ONNX Runtime's C functions through the table that load_runtime provides and compares the
// results with known values. The tests go from status objects, through tensors over the caller's
// memory, to a complete model run. A null status means success, so simple calls are compared with
// nullptr, while take_error turns a status into its message where the text matters. The returned
// reference outlives the local result, so the Runtime must be owned elsewhere.
const Runtime& runtime() {
  auto rt = load_runtime();
  EXPECT_TRUE(rt.has_value());
  return **rt;
}

TEST(OrtApi, StatusRoundTrip) {
  const Api& api = *runtime().api;
  OrtStatus* st = api.CreateStatus(kErrorCodeInvalidArgument, "made by the test");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(api.GetErrorCode(st), kErrorCodeInvalidArgument);
  // The message belongs to the status, so it has to be read before ReleaseStatus.
  EXPECT_STREQ(api.GetErrorMessage(st), "made by the test");
  api.ReleaseStatus(st);
  // take_error yields the bare message, without the error code.
  EXPECT_EQ(take_error(api, api.CreateStatus(kErrorCodeFail, "again")), "again");
}

TEST(OrtApi, TensorShapeSizeAndData) {
  const Api& api = *runtime().api;
  OrtMemoryInfo* info = nullptr;
  ASSERT_EQ(api.CreateCpuMemoryInfo(kArenaAllocator, kMemTypeDefault, &info), nullptr);
  const char* name = nullptr;
  // The name belongs to info and is not freed separately.
  ASSERT_EQ(api.MemoryInfoGetName(info, &name), nullptr);
  EXPECT_STREQ(name, "Cpu");

  std::vector<int64_t> data = {1, 2, 3, 4, 5, 6};
  const int64_t shape[2] = {2, 3};
  OrtValue* value = nullptr;
  // The length is in bytes, not elements: 2 * 3 values of 8 bytes are 48. The tensor keeps a
  // pointer into data, so the vector must neither reallocate nor go away before the value is
  // released.
  ASSERT_EQ(api.CreateTensorWithDataAsOrtValue(info, data.data(), data.size() * sizeof(int64_t), shape, 2,
                                               kElementTypeInt64, &value),
            nullptr);
  OrtTensorTypeAndShapeInfo* ts = nullptr;
  ASSERT_EQ(api.GetTensorTypeAndShape(value, &ts), nullptr);
  int type = 0;
  size_t dims_count = 0, count = 0;
  int64_t dims[2] = {0, 0};
  ASSERT_EQ(api.GetTensorElementType(ts, &type), nullptr);
  ASSERT_EQ(api.GetDimensionsCount(ts, &dims_count), nullptr);
  // The last argument is the capacity of dims, which must cover the number of dimensions.
  ASSERT_EQ(api.GetDimensions(ts, dims, 2), nullptr);
  ASSERT_EQ(api.GetTensorShapeElementCount(ts, &count), nullptr);
  EXPECT_EQ(type, kElementTypeInt64);
  EXPECT_EQ(dims_count, 2u);
  EXPECT_EQ(dims[0], 2);
  EXPECT_EQ(dims[1], 3);
  EXPECT_EQ(count, 6u);
  void* p = nullptr;
  ASSERT_EQ(api.GetTensorMutableData(value, &p), nullptr);
  EXPECT_EQ(p, data.data());  // the tensor borrows our buffer

  // A buffer too small for the shape is refused with the runtime's own error.
  OrtValue* bad = nullptr;
  // Eight bytes hold one int64, while the 2 by 3 shape needs six.
  std::string err = take_error(api, api.CreateTensorWithDataAsOrtValue(info, data.data(), 8, shape, 2,
                                                                        kElementTypeInt64, &bad));
  EXPECT_FALSE(err.empty());

  api.ReleaseTensorTypeAndShapeInfo(ts);
  api.ReleaseValue(value);
  api.ReleaseMemoryInfo(info);
}

TEST(OrtApi, SessionNamesAndRun) {
  const Runtime& rt = runtime();
  const Api& api = *rt.api;
  OrtSessionOptions* opts = nullptr;
  ASSERT_EQ(api.CreateSessionOptions(&opts), nullptr);
  EXPECT_EQ(api.SetSessionGraphOptimizationLevel(opts, 3), nullptr);
  EXPECT_EQ(api.SetIntraOpNumThreads(opts, 2), nullptr);

  OrtSession* missing = nullptr;
  // A path that does not exist must come back as an error status, not as a crash or a session.
  std::string err = take_error(api, api.CreateSession(rt.env, "/nonexistent/model.onnx", opts, &missing));
  EXPECT_FALSE(err.empty());

  OrtSession* s = nullptr;
  auto path = test::embed_fixture("model.onnx");
  // A null status becomes "", so a failed load prints the runtime's own message in the test
  // output.
  ASSERT_EQ(take_error(api, api.CreateSession(rt.env, path.c_str(), opts, &s)), "");
  // The session does not need the options object after creation.
  api.ReleaseSessionOptions(opts);

  size_t inputs = 0, outputs = 0;
  ASSERT_EQ(api.SessionGetInputCount(s, &inputs), nullptr);
  ASSERT_EQ(api.SessionGetOutputCount(s, &outputs), nullptr);
  EXPECT_EQ(inputs, 3u);
  EXPECT_EQ(outputs, 1u);
  OrtAllocator* alloc = nullptr;
  ASSERT_EQ(api.GetAllocatorWithDefaultOptions(&alloc), nullptr);
  std::vector<std::string> names;
  for (size_t i = 0; i < inputs; ++i) {
    char* n = nullptr;
    ASSERT_EQ(api.SessionGetInputName(s, i, alloc, &n), nullptr);
    // The name is allocated by the runtime, so it is copied first and then returned to the same
    // allocator.
    names.emplace_back(n);
    ASSERT_EQ(api.AllocatorFree(alloc, n), nullptr);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"input_ids", "attention_mask", "token_type_ids"}));
  char* out_name = nullptr;
  // This name stays allocated because Run needs it below; it is freed at the end.
  ASSERT_EQ(api.SessionGetOutputName(s, 0, alloc, &out_name), nullptr);
  EXPECT_STREQ(out_name, "last_hidden_state");

  // Two identical rows give two identical output rows of 384 values.
  OrtMemoryInfo* info = nullptr;
  ASSERT_EQ(api.CreateCpuMemoryInfo(kArenaAllocator, kMemTypeDefault, &info), nullptr);
  std::vector<int64_t> ids = {5, 5}, mask = {1, 1}, types = {0, 0};
  // One sequence of two tokens; each input vector holds two int64 values, or 16 bytes.
  const int64_t shape[2] = {1, 2};
  std::vector<OrtValue*> values;
  // These tensors borrow the three vectors, which must therefore outlive the run. Their order has
  // to match in_names, since Run pairs names and values by position.
  for (auto* v : {&ids, &mask, &types}) {
    OrtValue* t = nullptr;
    ASSERT_EQ(api.CreateTensorWithDataAsOrtValue(info, v->data(), v->size() * 8, shape, 2, kElementTypeInt64, &t),
              nullptr);
    values.push_back(t);
  }
  const char* in_names[3] = {names[0].c_str(), names[1].c_str(), names[2].c_str()};
  const char* outs[1] = {out_name};
  OrtValue* result = nullptr;
  // Null run options mean the defaults, and a null result makes the runtime allocate the output,
  // which the test then releases.
  ASSERT_EQ(take_error(api, api.Run(s, nullptr, in_names, values.data(), 3, outs, 1, &result)), "");
  OrtTensorTypeAndShapeInfo* ts = nullptr;
  ASSERT_EQ(api.GetTensorTypeAndShape(result, &ts), nullptr);
  size_t count = 0;
  int type = 0;
  ASSERT_EQ(api.GetTensorShapeElementCount(ts, &count), nullptr);
  ASSERT_EQ(api.GetTensorElementType(ts, &type), nullptr);
  // 1 sequence * 2 tokens * 384 values = 768 floats.
  EXPECT_EQ(count, 2u * 384u);
  EXPECT_EQ(type, kElementTypeFloat);
  void* p = nullptr;
  ASSERT_EQ(api.GetTensorMutableData(result, &p), nullptr);
  const float* f = static_cast<const float*>(p);
  // The second token's values start 384 floats in. The comparison is bit for bit, so it relies on
  // the fixture model giving equal tokens equal output whatever their position. The pointer
  // reaches into result, so this comes before ReleaseValue.
  EXPECT_EQ(std::memcmp(f, f + 384, 384 * sizeof(float)), 0);

  api.ReleaseTensorTypeAndShapeInfo(ts);
  api.ReleaseValue(result);
  for (auto* v : values) api.ReleaseValue(v);
  api.ReleaseMemoryInfo(info);
  ASSERT_EQ(api.AllocatorFree(alloc, out_name), nullptr);
  api.ReleaseSession(s);
}

}  // namespace
}  // namespace qv::index::ort

// The runtime keeps a few bytes of its own start-up state without a pointer to them; that is not
// ours to free, so LeakSanitizer is told to look past allocations made inside the library.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }
