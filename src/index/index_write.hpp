#pragma once
// Storing a batch of extracted file texts in one index.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "index/vector_store.hpp"

namespace qv::index {

inline constexpr std::size_t EMBED_GROUP = 32;
inline constexpr std::size_t COMMIT_EVERY = 500;

struct ExtractedFile {
  std::filesystem::path path;
  std::string text;
  std::string text_source;
};

// (files written, chunk rows written), or the error text of the failing step.
using BatchResult = core::Result<std::pair<std::uint64_t, std::uint64_t>>;

// Stores a batch: its embedding, then its writes.
BatchResult index_file_batch(VectorIndex& index, const std::vector<ExtractedFile>& batch);

// A batch planned and chunked, its writes decided, and the distinct chunk texts it needs
// embedded in groups of at most EMBED_GROUP, shortest first. Groups may be embedded in any order
// and on any thread (each on its own group); nothing is deleted before every group has its
// vectors, so a failed embedding leaves the stored rows as they were.
struct PlannedBatch {
  struct Work;
  std::unique_ptr<Work> work;
  PlannedBatch();
  ~PlannedBatch();
  PlannedBatch(PlannedBatch&&) noexcept;
  PlannedBatch& operator=(PlannedBatch&&) noexcept;

  std::size_t group_count() const;
  // The texts of group g, in the order their vectors are expected.
  std::vector<std::string> group_texts(std::size_t g) const;
  // Stores the vectors of group g; a wrong count is an error and stores nothing.
  core::Result<void> set_group_vectors(std::size_t g, std::vector<std::vector<float>> vectors);
};

// Reads what the index holds of the batch's files (on a reader connection) and plans the batch.
core::Result<PlannedBatch> plan_file_batch(VectorIndex& index, std::vector<ExtractedFile> batch);
// Embeds group g of the batch with the index's embedder.
core::Result<void> embed_group(VectorIndex& index, PlannedBatch& batch, std::size_t g);
// Plans the batch and embeds every group in order.
core::Result<PlannedBatch> embed_file_batch(VectorIndex& index, std::vector<ExtractedFile> batch);
// Writes every file of the batch under the write connection's lock; a file's rows and its
// file_meta row share one transaction, commits fall between files, and every error rolls back.
// A batch with a group not yet embedded is refused.
BatchResult write_embedded_batch(VectorIndex& index, PlannedBatch& batch);

}  // namespace qv::index
