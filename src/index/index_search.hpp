#pragma once
// Search in one index: keyword lists (full-text trigram or LIKE) and the fused semantic search.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "index/vector_store.hpp"

namespace qv::index {

struct ListHit {
  std::string file_path;
  float score = 0.0f;
};

struct SearchHit {
  std::string file_path;
  float score = 0.0f;
  float best_score = 0.0f;
};

inline constexpr float SIMILARITY_FLOOR = 0.45f;
inline constexpr float SIMILARITY_WINDOW = 0.25f;
inline constexpr std::uint64_t MAX_RESULT_LIMIT = 10000;

using HitList = core::Result<std::vector<ListHit>>;

HitList keyword_search(VectorIndex& index, std::string_view variant, std::uint64_t limit);
HitList fts_search(VectorIndex& index, std::string_view expression, std::uint64_t limit);
HitList like_search(VectorIndex& index, std::string_view text, std::uint64_t limit);

// The query cut at list separators: at most three distinct trimmed pieces.
std::vector<std::string> query_variants(std::string_view query);

// Brings the index's vector cache up to the last commit; the caller holds read_conn's lock.
DbResult refresh_vector_cache(VectorIndex& index);

// The vector list of one query embedding: best chunk per file, floor and window applied.
HitList vector_list(VectorIndex& index, const std::vector<float>& q, std::uint64_t length);

core::Result<std::vector<SearchHit>> semantic_search_root(VectorIndex& index, std::string_view query,
                                                                       std::uint64_t limit);

}  // namespace qv::index
