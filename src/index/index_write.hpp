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
using BatchResult = std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string>;

// Stores a batch: its embedding, then its writes.
BatchResult index_file_batch(VectorIndex& index, const std::vector<ExtractedFile>& batch);

// A batch chunked and embedded, not yet written. The two steps let a build embed one batch
// while the previous one is written; nothing is deleted before the embedding has succeeded.
struct EmbeddedBatch {
  struct Work;
  std::unique_ptr<Work> work;
  EmbeddedBatch();
  ~EmbeddedBatch();
  EmbeddedBatch(EmbeddedBatch&&) noexcept;
  EmbeddedBatch& operator=(EmbeddedBatch&&) noexcept;
};
std::expected<EmbeddedBatch, std::string> embed_file_batch(VectorIndex& index, std::vector<ExtractedFile> batch);
// Writes every file of the batch under the write connection's lock; a file's rows and its
// file_meta row share one transaction, commits fall between files, and every error rolls back.
BatchResult write_embedded_batch(VectorIndex& index, EmbeddedBatch& batch);

}  // namespace qv::index
