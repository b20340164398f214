#pragma once
// Small operations on one index: recording its root, dropping files, and the reads that AI
// organisation uses.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "index/vector_store.hpp"

namespace qv::index {

inline constexpr std::size_t IN_LIST_LIMIT = 400;

DbResult save_indexed_root(VectorIndex& index, const std::string& root);
DbResult delete_file_from_index(VectorIndex& index, const std::filesystem::path& path);
core::Result<std::uint64_t> purge_non_documents(VectorIndex& index);

std::optional<std::string> load_chunk_texts(VectorIndex& index, const std::filesystem::path& path,
                                            std::size_t max_chars);
std::unordered_map<std::string, std::vector<float>> load_file_vectors(VectorIndex& index,
                                                                      const std::vector<std::string>& paths);

}  // namespace qv::index
