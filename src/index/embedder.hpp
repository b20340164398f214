#pragma once
// The embedding engine: one ONNX Runtime session and one tokenizer for the whole process
// (SHARED_MODEL), and the query and passage embeddings built on them.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "index/tokenizer.hpp"

namespace qv::index {

inline constexpr size_t VECTOR_DIM = 384;
inline constexpr size_t MAX_TOKENS = 512;

namespace ort {
struct OrtSession;
struct Runtime;
}  // namespace ort

// Who a run is for. Passage batches of builds take turns on the batch lane, one run at a time,
// so that one build's groups never share the cores with another's. A search's query runs on a
// lane of its own beside them: a group of passages holds the model for hundreds of milliseconds
// with a model of real size, and a query queued behind a build's groups waited for several. The
// runtime runs calls on one session at the same time; a query is small, so it takes little
// from the batch it runs beside.
enum class InferenceLane { batch, query };

// One loaded model. Runs of one lane are serialised; runs of the two lanes overlap.
class InferenceSession {
 public:
  // Loads the model with the session options the engine uses (optimisation level 3 and the given
  // intra-operation thread count). Library failures throw ort::LoadError.
  static core::Result<std::shared_ptr<InferenceSession>> create(
      const std::filesystem::path& model_path, int intra_op_threads);
  ~InferenceSession();

  // Declared input names, in declaration order.
  core::Result<std::vector<std::string>> input_names();

  // Runs with int64 tensors of the given shape bound to the first inputs by position, and returns
  // the first output as float32 values. `unexpected_text` is the error text for a failure that is
  // not the runtime's own error.
  core::Result<std::vector<float>> run(const std::vector<std::vector<int64_t>*>& inputs,
                                                     size_t rows, size_t cols, const char* unexpected_text,
                                                     InferenceLane lane = InferenceLane::batch);

  InferenceSession(const ort::Runtime* rt, ort::OrtSession* s) : rt_(rt), session_(s) {}

 private:
  std::mutex batch_mutex_, query_mutex_;
  const ort::Runtime* rt_;
  ort::OrtSession* session_;
};

struct EmbeddingModel {
  std::shared_ptr<InferenceSession> session;
  std::shared_ptr<const Tokenizer> tokenizer;
};

// Whether the inference library can be found: ORT_DYLIB_PATH names something that exists, or
// the search of inference_library.hpp finds the library.
bool inference_library_available();

// The model step of opening an index: checks for the library, then hands out the process-wide
// session and tokenizer, loading them on the first success. A failure leaves nothing behind, so
// the next call tries again.
core::Result<EmbeddingModel> load_shared_model(const std::filesystem::path& model_path,
                                                             const std::filesystem::path& tokenizer_path);

// Loads a model and tokenizer outside SHARED_MODEL (benchmarks use other thread counts).
core::Result<EmbeddingModel> load_model(const std::filesystem::path& model_path,
                                                      const std::filesystem::path& tokenizer_path,
                                                      int intra_op_threads);

// The intra-operation thread count of the shared session: min(8, available parallelism or 4).
int default_intra_op_threads();

core::Result<std::vector<float>> embed_query(const EmbeddingModel& model, std::string_view query);
core::Result<std::vector<std::vector<float>>> embed_passages(const EmbeddingModel& model,
                                                                          const std::vector<std::string>& texts);

// Column means over the first n rows of VECTOR_DIM values; values past the end count as absent.
std::vector<float> mean_pool(std::span<const float> values, size_t n);
// Divides by max(norm, 1e-8), so an all-zero vector stays zero.
std::vector<float> l2_normalize(std::vector<float> v);

}  // namespace qv::index
