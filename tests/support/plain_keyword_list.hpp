#pragma once
// The keyword list as first written, by the plain queries alone: full-text ranking of every
// match, LIKE after an empty full-text query, one LIKE scan for two letters or fewer. The fast
// list is held against it in tests and at scale in the bench.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"
#include "index/index_search.hpp"
#include "text/keywords.hpp"

namespace qv::test {

// The full-text expression the list asks for the trimmed variant t; empty when the list is a
// LIKE scan alone (two characters or fewer).
inline std::string plain_keyword_expression(const std::string& t) {
  const std::size_t n = core::count_chars(t);
  if (n <= 2) return {};
  auto phrase = [](std::string_view s) {
    std::string p = "\"";
    for (char c : s) p.push_back(c == '"' ? ' ' : c);
    return p + "\"";
  };
  std::string expr = phrase(t);
  if (n >= 13) {
    auto words = text::extract_keywords(t, 3);
    if (words.size() >= 2) {
      expr.clear();
      for (std::size_t i = 0; i < words.size(); ++i) expr += (i ? " OR " : "") + phrase(words[i]);
    }
  }
  return expr;
}

inline index::HitList plain_keyword_list(index::VectorIndex& idx, const std::string& variant, std::uint64_t limit) {
  const std::string t(core::trim_white_space(core::to_valid_utf8(variant)));
  if (t.empty()) return std::vector<index::ListHit>{};
  const std::string expr = plain_keyword_expression(t);
  if (expr.empty()) return index::like_search(idx, t, limit);
  auto hits = index::fts_search(idx, expr, limit);
  if (hits && !hits->empty()) return hits;
  return index::like_search(idx, t, limit);
}

}  // namespace qv::test
