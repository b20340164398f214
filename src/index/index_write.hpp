#pragma once
// Storing a batch of extracted file texts in one index.
#include <cstdint>
#include <expected>
#include <filesystem>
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

BatchResult index_file_batch(VectorIndex& index, const std::vector<ExtractedFile>& batch);

}  // namespace qv::index
