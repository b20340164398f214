#pragma once
// What both semantic classifications share: prototype vectors per category, scoring a file
// against them, the confidence of a ranking, the short text that stands for a file, and the
// walk over the queue of files that need a vector.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/text_embedder.hpp"
#include "index/vector_store.hpp"
#include "organize/categories.hpp"
#include "organize/classify.hpp"
#include "organize/plan.hpp"
#include "organize/scheme.hpp"

namespace qv::organize {

inline constexpr std::size_t kClassifyTextChars = 1200;
inline constexpr std::size_t kVectorBatch = 64;

struct SemanticQueueEntry {
  std::string path;
  std::string name;
};

struct CategoryPrototype {
  std::string id;
  std::string name;
  std::vector<std::vector<float>> vectors;
  std::vector<std::string> keywords;
};

struct CategoryScore {
  std::string id;
  std::string name;
  float score = 0;
  bool keyword_hit = false;  // scheme categories only
};

// The embedding model and, when there is one, the index whose stored vectors and chunk texts
// stand in for fresh work. Without an index every file is read and embedded.
struct EmbedSource {
  std::shared_ptr<index::TextEmbedder> embedder;
  index::IndexHandle index;
};

// The 75 texts of the 25 built-in categories embedded in one call; empty (with a line on
// standard error) when the call fails or returns another count.
std::vector<CategoryPrototype> build_builtin_prototypes(const CategoryTable& table, index::TextEmbedder& embedder);
std::vector<CategoryPrototype> build_category_prototypes(const std::vector<PrototypeSource>& sources,
                                                         const std::vector<std::vector<float>>& vectors);

// Cosine over the common length, each norm over its whole vector; 0 when a norm is below 1e-8.
float cosine(const std::vector<float>& a, const std::vector<float>& b);
// The greatest cosine over the prototype's vectors; NaN never wins.
float best_similarity(const CategoryPrototype& p, const std::vector<float>& file_vector);

std::vector<CategoryScore> score_builtin_categories(const std::vector<CategoryPrototype>& prototypes,
                                                    const std::vector<float>& file_vector, std::string_view lower_name);
// Highest first; equal scores keep their order.
void rank_scores(std::vector<CategoryScore>& scores);
// How far the best of ranked scores stands out, 0 to 1.
float ranking_confidence(const std::vector<CategoryScore>& ranked);
// "Match 87%" (half to even).
std::string match_text(float confidence);

std::vector<std::string> batch_file_paths(const std::vector<SemanticQueueEntry>& batch);
std::vector<std::optional<std::vector<float>>> lookup_file_vectors(
    const std::vector<SemanticQueueEntry>& batch, const std::unordered_map<std::string, std::vector<float>>& stored);
std::vector<std::size_t> missing_vector_positions(const std::vector<std::optional<std::vector<float>>>& looked_up);
ClassifyItem encoding_failed_item(std::string file_path, std::string file_name);

bool is_pdf_path(std::string_view path);
// Up to 1200 characters of the file's content: stored chunk texts, else extracted text, else
// (for PDF files) metadata; empty at worst.
std::string classification_text(const std::string& path, index::VectorIndex* index);

struct ExtractContext {
  index::VectorIndex* index = nullptr;
  std::atomic<std::uint64_t> processed{0};
  std::uint64_t total = 0;
  const ClassifyProgressFn* progress = nullptr;
};
// "<name> <content>"; reports "extract" progress at every 50th file and at the last.
std::string extract_classification_text(const SemanticQueueEntry& entry, ExtractContext& ctx);

// The texts of the whole queue (in parallel), then its vectors batch by batch: stored ones
// first, the rest embedded in one call per batch. `place` gets each file in queue order with
// its text and its vector, or null when it has none.
using PlaceFn = std::function<void(std::size_t pos, const std::string& text, const std::vector<float>* vector)>;
void run_semantic_queue(const std::vector<SemanticQueueEntry>& queue, const EmbedSource& source,
                                            const ClassifyProgressFn* progress, const PlaceFn& place);

}  // namespace qv::organize
