#include <algorithm>
#include <cmath>
#include <future>
#include <unordered_map>

#include "core/text_case.hpp"
#include "index/index_search.hpp"
#include "core/utf8.hpp"
#include "index/vector_scan.hpp"
#include "core/file_entry.hpp"
#include "text/keywords.hpp"

namespace qv::index {

namespace {

constexpr char32_t kSeparators[] = {U',', U';', U'|', U'\u3001', U'\uFF0C', U'\uFF1B'};

// Greatest first, with every NaN after every number: a strict weak order whatever the values.
int order_desc(float a, float b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return a > b ? -1 : (a < b ? 1 : 0);
}

}  // namespace

std::vector<std::string> query_variants(std::string_view query) {
  const std::u32string q = core::utf8_to_u32(query);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= q.size(); ++i) {
    if (i < q.size() && std::find(std::begin(kSeparators), std::end(kSeparators), q[i]) == std::end(kSeparators))
      continue;
    auto piece = core::u32_to_utf8(core::trim_white_space(std::u32string_view(q).substr(start, i - start)));
    start = i + 1;
    if (piece.empty() || std::find(out.begin(), out.end(), piece) != out.end()) continue;
    out.push_back(std::move(piece));
  }
  if (out.empty()) out.push_back(core::u32_to_utf8(core::trim_white_space(std::u32string_view(q))));
  if (out.size() > 3) out.resize(3);
  return out;
}

DbResult refresh_vector_cache(VectorIndex& index) {
  // The writer's connection, when it is free, still holds in its page cache what it has just
  // committed; read through it, the rows of a commit cost no read from the file. Never waited
  // for: a writer busy with its next batch leaves the reading to the read connection.
  std::unique_lock warm(index.conn.mu, std::try_to_lock);
  return index.cache->refresh(index.read_conn.value, index.use_int8, warm ? &index.conn.value : nullptr);
}

HitList vector_list(VectorIndex& index, const std::vector<float>& q, std::uint64_t length) {
  std::lock_guard lock(index.read_conn.mu);
  QV_TRY(refresh_vector_cache(index));
  auto best = QV_TRY(index.cache->best_per_file(index.read_conn.value, q, SIMILARITY_FLOOR, SIMILARITY_WINDOW,
                                                          static_cast<std::size_t>(std::min<std::uint64_t>(length, SIZE_MAX))));
  std::vector<ListHit> hits;
  if (best.empty() || length == 0) return hits;
  // Equal similarities go by path, so the list does not depend on where the rows were read from.
  auto by_sim = [](const auto& a, const auto& b) {
    if (int c = order_desc(a.second, b.second)) return c < 0;
    return a.first < b.first;
  };
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(length, best.size()));
  std::partial_sort(best.begin(), best.begin() + keep, best.end(), by_sim);
  for (std::size_t i = 0; i < keep; ++i) hits.push_back({std::move(best[i].first), best[i].second});
  return hits;
}

core::Result<std::vector<SearchHit>> semantic_search_root(VectorIndex& index, std::string_view query,
                                                                       std::uint64_t limit) {
  // An unbounded limit would overflow 3 x L and cannot be bound as a LIMIT.
  const std::uint64_t L = std::min(limit, MAX_RESULT_LIMIT);
  const std::uint64_t length = 3 * L;

  // The keyword lists run on connections of their own while this thread embeds and scans; the
  // lists are then taken in the fixed order (each variant's vector list, then its keyword list).
  const auto variants = query_variants(query);
  std::vector<std::future<HitList>> keyword_lists;
  for (const auto& variant : variants)
    keyword_lists.push_back(std::async(std::launch::async, [&index, variant, length] {
      return keyword_search(index, variant, length);
    }));
  std::vector<std::vector<ListHit>> lists;
  std::vector<std::string> errors;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const auto& variant = variants[i];
    auto q = index.embedder->embed_query(variant);
    if (!q) {
      errors.push_back("vector[" + variant + "]: " + q.error().message);
    } else if (auto v = vector_list(index, *q, length); !v) {
      errors.push_back("vector[" + variant + "]: " + v.error().message);
    } else {
      lists.push_back(std::move(*v));
    }
    if (auto k = keyword_lists[i].get(); !k) errors.push_back("FTS[" + variant + "]: " + k.error().message);
    else lists.push_back(std::move(*k));
  }
  if (lists.empty() && !errors.empty()) {
    std::string msg = "Search failed: ";
    for (std::size_t i = 0; i < errors.size(); ++i) msg += (i ? "; " : "") + errors[i];
    return std::unexpected(core::AppErrorKind::other(msg));
  }

  std::vector<SearchHit> fused;
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& list : lists) {
    for (std::size_t r = 0; r < list.size(); ++r) {
      const ListHit& h = list[r];
      auto [it, fresh] = at.try_emplace(h.file_path, fused.size());
      if (fresh) fused.push_back({h.file_path, 0.0f, h.score});
      SearchHit& e = fused[it->second];
      e.score += 1.0f / ((static_cast<float>(r) + 60.0f) + 1.0f);
      if (h.score > e.best_score) e.best_score = h.score;
    }
  }

  std::sort(fused.begin(), fused.end(), [](const SearchHit& a, const SearchHit& b) {
    if (int c = order_desc(a.score, b.score)) return c < 0;
    if (int c = order_desc(a.best_score, b.best_score)) return c < 0;
    return a.file_path < b.file_path;
  });
  if (fused.size() > L) fused.resize(static_cast<std::size_t>(L));

  auto keywords = text::extract_keywords(query, 2);
  if (!keywords.empty()) {
    for (auto& k : keywords) k = core::lower_utf8(k);
    for (auto& e : fused) {
      auto slash = e.file_path.find_last_of("/\\");
      std::string name = core::lower_utf8(slash == std::string::npos ? e.file_path : e.file_path.substr(slash + 1));
      int c = 0;
      for (const auto& k : keywords) c += name.find(k) != std::string::npos;
      if (c > 0) e.score += std::min(0.008f * static_cast<float>(c), 0.02f);
    }
  }
  std::stable_sort(fused.begin(), fused.end(),
                   [](const SearchHit& a, const SearchHit& b) { return order_desc(a.score, b.score) < 0; });
  return fused;
}

}  // namespace qv::index
