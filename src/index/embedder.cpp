/*
 * Turns queries and passages into normalised vectors: text is tokenized, run through an ONNX
 * Runtime session, averaged over its token rows and scaled by its length. load_shared_model keeps
 * one session and tokenizer in SHARED_MODEL, filled under its mutex once load_model has produced
 * both. embed_query and embed_passages lay out int64 id, mask and type lists and hand them to
 * InferenceSession::run, each on its own lane. Runtime calls report errors as status pointers,
 * which ort::take_error turns into text and fail wraps as the returned error.
 */
#include "index/embedder.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "core/json.hpp"
#include "index/inference_library.hpp"
#include "index/ort_api.hpp"
#include "index/testing.hpp"

namespace qv::index {
namespace fs = std::filesystem;

namespace {

// The answer of load_model to an exception thrown while the session is made; errors returned as
// values keep their own text.
constexpr const char* kInitFailed = "ONNX Runtime 初始化失败（已拦截，其它功能不受影响）: Unknown panic";
// This and the next text reach run as `unexpected_text`, so they show up only when something is
// thrown, not when the runtime returns an error status.
constexpr const char* kQueryPanic = "Model inference error (recovered, subsequent calls unaffected): Unknown panic";
constexpr const char* kBatchPanic =
    "Model batch inference error (recovered, subsequent calls unaffected): Unknown panic";

// Returns std::unexpected rather than a Result, so one `return fail(...)` converts to whichever
// core::Result<T> the calling function has.
std::unexpected<core::AppErrorKind> fail(std::string text) {
  return std::unexpected(core::AppErrorKind::other(std::move(text)));
}

// Owns one C API object and releases it with the matching function.
template <class T>
struct Owned {
  T* ptr = nullptr;
  void (*release)(T*) noexcept = nullptr;
  Owned() = default;
  Owned(T* p, void (*r)(T*) noexcept) : ptr(p), release(r) {}
  // Not copyable, because two owners of one pointer would release it twice.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    // A pointer that stayed null is skipped, so an Owned may be built from whatever a create call
    // left behind.
    if (ptr && release) release(ptr);
  }
};

// Both pointers are read and written under `mutex` and set together, so a non-null session implies
// that the tokenizer is there too.
struct SharedSlot {
  std::mutex mutex;
  std::shared_ptr<InferenceSession> session;
  std::shared_ptr<const Tokenizer> tokenizer;
};

// Never destroyed: at exit the runtime library may already have torn down its own state, so the
// shared session must not be released then.
SharedSlot& SHARED_MODEL = *new SharedSlot;

// The name of input or output `index`, copied out of the runtime's allocator.
core::Result<std::string> io_name(const ort::Api& api, ort::OrtSession* s, size_t index, bool input) {
  ort::OrtAllocator* alloc = nullptr;
  if (auto* st = api.GetAllocatorWithDefaultOptions(&alloc)) return fail(ort::take_error(api, st));
  char* name = nullptr;
  auto* st = input ? api.SessionGetInputName(s, index, alloc, &name) : api.SessionGetOutputName(s, index, alloc, &name);
  if (st) return fail(ort::take_error(api, st));
  // Copied before the free below, since the runtime's allocator owns the characters.
  std::string out = name ? name : "";
  if (name) {
    // A failed free does not fail the call: its status is consumed and the text dropped, as the
    // name is already copied.
    if (auto* fst = api.AllocatorFree(alloc, name)) ort::take_error(api, fst);
  }
  return out;
}

}  // namespace

// Every failing step returns before a session object exists. The session keeps the raw runtime
// pointer, so the runtime must outlive it.
core::Result<std::shared_ptr<InferenceSession>> InferenceSession::create(const fs::path& model_path,
                                                                                       int intra_op_threads) {
  auto rt = ort::load_runtime();
  if (!rt) return fail("failed to create ONNX session: " + rt.error().message);
  const ort::Api& api = *(*rt)->api;
  ort::OrtSessionOptions* raw_opts = nullptr;
  if (auto* st = api.CreateSessionOptions(&raw_opts)) {
    return fail("failed to create ONNX session: " + ort::take_error(api, st));
  }
  // Takes ownership at once, so each return below releases the options, the successful one
  // included; the loaded session no longer needs them.
  Owned<ort::OrtSessionOptions> opts(raw_opts, api.ReleaseSessionOptions);
  if (auto* st = api.SetSessionGraphOptimizationLevel(opts.ptr, 3)) {
    return fail("failed to set ONNX optimization level: " + ort::take_error(api, st));
  }
  if (auto* st = api.SetIntraOpNumThreads(opts.ptr, intra_op_threads)) {
    return fail("failed to set ONNX thread count: " + ort::take_error(api, st));
  }
  // The pool's threads spin while waiting for work, which speeds a build's batches; left spinning
  // once a query's run is over they hold every core just as the search's own lists start, and the
  // search that follows an embedding took twice as long. They stop when no run is left going.
  if (auto* st = api.AddSessionConfigEntry(opts.ptr, "session.force_spinning_stop", "1")) {
    return fail("failed to set ONNX thread options: " + ort::take_error(api, st));
  }
  ort::OrtSession* session = nullptr;
  if (auto* st = api.CreateSession((*rt)->env, model_path.c_str(), opts.ptr, &session)) {
    return fail("failed to load ONNX model: " + ort::take_error(api, st));
  }
  // From here the InferenceSession owns the raw session and its destructor releases it.
  return std::make_shared<InferenceSession>(*rt, session);
}

InferenceSession::~InferenceSession() {
  if (session_) rt_->api->ReleaseSession(session_);
}

// No lane's lock: the declarations are fixed once the session is loaded, and the runtime reads
// them while runs go on.
core::Result<std::vector<std::string>> InferenceSession::input_names() {
  const ort::Api& api = *rt_->api;
  size_t count = 0;
  if (auto* st = api.SessionGetInputCount(session_, &count)) return fail(ort::take_error(api, st));
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    names.push_back(QV_TRY(io_name(api, session_, i, true)));
  }
  return names;
}

// Binds names and lists by position, runs the model under the lane's lock and copies the first
// output into a vector of its own, so nothing of the runtime's memory leaves the function.
core::Result<std::vector<float>> InferenceSession::run(const std::vector<std::vector<int64_t>*>& inputs,
                                                                     size_t rows, size_t cols,
                                                                     const char* unexpected_text,
                                                                     InferenceLane lane) {
  const std::vector<std::string> names = QV_TRY(input_names());
  const ort::Api& api = *rt_->api;

  // Tensors are made before the lock; they only borrow the caller's lists.
  ort::OrtMemoryInfo* raw_info = nullptr;
  if (auto* st = api.CreateCpuMemoryInfo(ort::kArenaAllocator, ort::kMemTypeDefault, &raw_info)) {
    return fail(ort::take_error(api, st));
  }
  Owned<ort::OrtMemoryInfo> info(raw_info, api.ReleaseMemoryInfo);
  // Surplus on either side is ignored: given ids, mask and types, a model that declares two inputs
  // gets only ids and mask.
  size_t bound = std::min(names.size(), inputs.size());
  std::vector<std::unique_ptr<Owned<ort::OrtValue>>> tensors;
  std::vector<const ort::OrtValue*> values;
  std::vector<const char*> input_names;
  // One shape serves all the lists, so each must hold rows * cols values.
  const int64_t shape[2] = {static_cast<int64_t>(rows), static_cast<int64_t>(cols)};
  for (size_t i = 0; i < bound; ++i) {
    ort::OrtValue* v = nullptr;
    auto& data = *inputs[i];
    // The size is in bytes: 5 tokens make 40. The tensor points into the caller's list, which must
    // stay alive and unresized until the run is over.
    if (auto* st = api.CreateTensorWithDataAsOrtValue(info.ptr, data.data(), data.size() * sizeof(int64_t), shape, 2,
                                                      ort::kElementTypeInt64, &v)) {
      return fail(ort::take_error(api, st));
    }
    // Held through unique_ptr because Owned can be neither copied nor moved, which a growing
    // vector would require.
    tensors.push_back(std::make_unique<Owned<ort::OrtValue>>(v, api.ReleaseValue));
    values.push_back(v);
    // Points into `names`, which must therefore stay unchanged until Run returns.
    input_names.push_back(names[i].c_str());
  }

  // Held until the function returns, so copying the output is covered as well. The tensors were
  // declared earlier and are thus released after the unlock.
  std::lock_guard lock(lane == InferenceLane::query ? query_mutex_ : batch_mutex_);
  // Called with the batch lock held, so a hook that waits holds up other batches but no query. It
  // is outside the try, so what it throws reaches the caller.
  if (lane == InferenceLane::batch && batch_inference_hook) batch_inference_hook();
  try {
    const std::string out_name = QV_TRY(io_name(api, session_, 0, false));
    const char* out_names[1] = {out_name.c_str()};
    ort::OrtValue* raw_out = nullptr;
    // The null run options mean defaults, and the null `raw_out` asks the runtime to allocate the
    // output, which `out` then owns.
    if (auto* st = api.Run(session_, nullptr, input_names.data(), values.data(), values.size(), out_names, 1,
                           &raw_out)) {
      return fail(ort::take_error(api, st));
    }
    Owned<ort::OrtValue> out(raw_out, api.ReleaseValue);
    ort::OrtTensorTypeAndShapeInfo* raw_shape = nullptr;
    if (auto* st = api.GetTensorTypeAndShape(out.ptr, &raw_shape)) return fail(ort::take_error(api, st));
    Owned<ort::OrtTensorTypeAndShapeInfo> shape_info(raw_shape, api.ReleaseTensorTypeAndShapeInfo);
    int type = 0;
    if (auto* st = api.GetTensorElementType(shape_info.ptr, &type)) return fail(ort::take_error(api, st));
    // The data is read as float below, so any other element type would be misread.
    if (type != ort::kElementTypeFloat) {
      return fail(fmt::format("the model's first output is not float32 (element type {})", type));
    }
    size_t count = 0;
    // Counts elements, not bytes: an output of 1 x 7 x 384 gives 2688.
    if (auto* st = api.GetTensorShapeElementCount(shape_info.ptr, &count)) {
      return fail(ort::take_error(api, st));
    }
    void* data = nullptr;
    if (auto* st = api.GetTensorMutableData(out.ptr, &data)) return fail(ort::take_error(api, st));
    if (count > 0 && data == nullptr) return fail("the model's first output holds no data");
    const float* first = static_cast<const float*>(data);
    // The copy is complete before `out` releases the tensor on return.
    return std::vector<float>(first, first + count);
  } catch (...) {
    // Only exceptions end here, such as a failed allocation; the `return fail` and QV_TRY exits
    // above are ordinary returns.
    return fail(unexpected_text);
  }
}

int default_intra_op_threads() {
  unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency gives 0 when the count is unknown, which is taken as 4. With the cap of 8
  // below, 6 cores give 6 threads and 16 give 8.
  int parallelism = hw == 0 ? 4 : static_cast<int>(hw);
  return std::min(8, parallelism);
}

bool inference_library_available() {
  const char* var = ::getenv(kOrtDylibPathVar);
  struct stat st;
  // Existence is all that is tested; whether the file is a usable library shows only on loading. A
  // value that is not UTF-8 is passed over and the search decides.
  if (var != nullptr && core::is_valid_utf8(var) && ::stat(var, &st) == 0) return true;
  return find_onnxruntime_library().has_value();
}

core::Result<EmbeddingModel> load_model(const fs::path& model_path, const fs::path& tokenizer_path,
                                                      int intra_op_threads) {
  std::shared_ptr<InferenceSession> session;
  try {
    // QV_TRY returns an ordinary error with its own message from inside the try; only a throw
    // falls through to the catch.
    session = QV_TRY(InferenceSession::create(model_path, intra_op_threads));
  } catch (...) {
    // A library that cannot be loaded, lacks its entry point or is too old ends here.
    return fail(kInitFailed);
  }
  // If this fails, returning drops the last reference to the new session, which releases it.
  auto tok = Tokenizer::from_file(tokenizer_path);
  if (!tok) return fail("Failed to load tokenizer: " + tok.error().message);
  return EmbeddingModel{std::move(session), std::move(*tok)};
}

core::Result<EmbeddingModel> load_shared_model(const fs::path& model_path,
                                                             const fs::path& tokenizer_path) {
  if (!inference_library_available()) {
    return fail(fmt::format(
        "ONNX Runtime library not found, AI semantic indexing is unavailable. Please place {} next to the app "
        "executable, or set the ORT_DYLIB_PATH environment variable to point to the file.",
        kOrtLibraryFileName));
  }
  // Held through the whole load, so callers arriving together do not load the model twice: the
  // later ones wait and receive the first one's session.
  std::lock_guard lock(SHARED_MODEL.mutex);
  // Once the slot is filled the two path arguments have no effect; a different model needs
  // load_model or a new process.
  if (SHARED_MODEL.session) return EmbeddingModel{SHARED_MODEL.session, SHARED_MODEL.tokenizer};
  EmbeddingModel loaded = QV_TRY(load_model(model_path, tokenizer_path, default_intra_op_threads()));
  SHARED_MODEL.session = loaded.session;
  SHARED_MODEL.tokenizer = loaded.tokenizer;
  return loaded;
}

// With n = 3 and 1000 values the rows start at 0, 384 and 768, and the last adds only its 232
// values. The divisor stays 3, so columns missing from a row count as zero.
std::vector<float> mean_pool(std::span<const float> values, size_t n) {
  std::vector<float> out(VECTOR_DIM, 0.0f);
  if (n == 0) return out;
  for (size_t t = 0; t < n; ++t) {
    size_t row = t * VECTOR_DIM;
    if (row >= values.size()) break;
    size_t width = std::min(VECTOR_DIM, values.size() - row);
    for (size_t d = 0; d < width; ++d) out[d] += values[row + d];
  }
  for (auto& v : out) v /= static_cast<float>(n);
  return out;
}

std::vector<float> l2_normalize(std::vector<float> v) {
  // Summed in double so that adding many small squares loses less precision. For (3, 4) the norm
  // is 5 and the result (0.6, 0.8).
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  float norm = std::max(static_cast<float>(std::sqrt(sum)), 1e-8f);
  for (auto& x : v) x /= norm;
  return v;
}

core::Result<std::vector<float>> embed_query(const EmbeddingModel& model, std::string_view query) {
  // Passages get a different prefix in embed_passages, so the same text embeds differently as a
  // query and as a passage.
  std::string text = "query: ";
  text.append(query);
  auto enc = model.tokenizer->encode(text, true);
  if (!enc) return fail("Tokenizer encoding failed: " + enc.error().message);
  size_t n = enc->ids.size();
  std::vector<int64_t> ids(enc->ids.begin(), enc->ids.end());
  std::vector<int64_t> mask(enc->attention_mask.begin(), enc->attention_mask.end());
  std::vector<int64_t> types(enc->type_ids.begin(), enc->type_ids.end());
  std::vector<float> out = QV_TRY(model.session->run({&ids, &mask, &types}, 1, n, kQueryPanic, InferenceLane::query));
  // More than VECTOR_DIM values means one row per token: 7 tokens give 2688 values, averaged to
  // 384. An output of 384 or fewer is taken as already pooled, and for a single token the mean
  // would equal its row anyway.
  std::vector<float> pooled = out.size() > VECTOR_DIM ? mean_pool(out, n) : std::move(out);
  return l2_normalize(std::move(pooled));
}

// Gives one vector per text, in the order of `texts`. Any tokenizer or model error fails the whole
// batch, with no partial result.
core::Result<std::vector<std::vector<float>>> embed_passages(const EmbeddingModel& model,
                                                                          const std::vector<std::string>& texts) {
  std::vector<std::vector<float>> result;
  if (texts.empty()) return result;
  const size_t batch = texts.size();
  std::vector<Encoding> encodings;
  encodings.reserve(batch);
  for (const auto& t : texts) {
    auto enc = model.tokenizer->encode("passage: " + t, true);
    if (!enc) return fail("Tokenizer batch encoding failed: " + enc.error().message);
    encodings.push_back(std::move(*enc));
  }
  std::vector<size_t> lengths(batch);
  size_t max_seq = 0;
  for (size_t i = 0; i < batch; ++i) {
    // Only the first MAX_TOKENS entries are used: a text of 600 tokens counts as 512, here and
    // when its rows are averaged.
    lengths[i] = std::min(encodings[i].ids.size(), MAX_TOKENS);
    max_seq = std::max(max_seq, lengths[i]);
  }
  result.assign(batch, std::vector<float>(VECTOR_DIM, 0.0f));
  // Texts that encode to nothing have no rows to average; they get the zero vector instead of a
  // division by zero, and a batch of only such texts never reaches the model.
  if (max_seq == 0) return result;

  // Row-major, one row per text, with zeros as padding. Lengths 3 and 5 give max_seq 5 and 10
  // cells; the second text starts at index 5, and cells 3 and 4 keep mask 0.
  std::vector<int64_t> ids(batch * max_seq, 0), mask(batch * max_seq, 0), types(batch * max_seq, 0);
  for (size_t i = 0; i < batch; ++i) {
    for (size_t t = 0; t < lengths[i]; ++t) {
      ids[i * max_seq + t] = encodings[i].ids[t];
      mask[i * max_seq + t] = encodings[i].attention_mask[t];
      types[i * max_seq + t] = encodings[i].type_ids[t];
    }
  }
  const std::vector<float> out = QV_TRY(model.session->run({&ids, &mask, &types}, batch, max_seq, kBatchPanic));
  // Checked before slicing, which would otherwise read past the end. Two texts of max_seq 5 need
  // 3840 values; a model returning one pooled vector per text gives 768 and is refused.
  const size_t need = batch * max_seq * VECTOR_DIM;
  if (out.size() < need) {
    return fail(fmt::format("Model output size mismatch: {} < {} (batch={} max_seq={} dim={})", out.size(),
                                       need, batch, max_seq, VECTOR_DIM));
  }
  for (size_t i = 0; i < batch; ++i) {
    if (lengths[i] == 0) continue;
    // Spans the text's whole padded block, but mean_pool reads just the first lengths[i] rows, so
    // padding does not dilute the average.
    std::span<const float> slice(out.data() + i * max_seq * VECTOR_DIM, max_seq * VECTOR_DIM);
    result[i] = l2_normalize(mean_pool(slice, lengths[i]));
  }
  return result;
}

}  // namespace qv::index
