#include <cstdio>
#include <limits>

#include "index/index_search.hpp"
#include "index/unicode_text.hpp"
#include "text/keywords.hpp"

namespace qv::index {

namespace {

std::int64_t bound_limit(std::uint64_t limit) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

std::string phrase(std::string_view s) {
  std::string p = "\"";
  for (char c : s) p.push_back(c == '"' ? ' ' : c);
  p.push_back('"');
  return p;
}

HitList read_hits(Db& db, Stmt& s, bool rank_score) {
  std::vector<ListHit> hits;
  int rc;
  auto fail = [&](std::string e) -> HitList {
    s.reset();
    return std::unexpected(std::move(e));
  };
  while ((rc = s.step()) == SQLITE_ROW) {
    if (s.type(0) != SQLITE_TEXT) return fail("invalid column type for file_path");
    float score = 1.0f;
    if (rank_score) {
      int t = s.type(2);
      if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return fail("invalid column type for rank");
      score = static_cast<float>(s.f64(2));
    }
    hits.push_back({std::string(s.text(0)), score});
  }
  if (rc != SQLITE_DONE) return fail(db.errmsg());
  s.reset();
  return hits;
}

// Runs one keyword statement (?1 the text, ?2 the limit) on the read-only connection.
HitList run_hits(VectorIndex& index, const std::string& sql, std::string_view text, std::uint64_t limit,
                 bool rank_score) {
  std::lock_guard lock(index.read_conn.mu);
  Db& db = index.read_conn.value;
  auto st = db.cached(sql);
  if (!st) return std::unexpected(st.error());
  if (!(*st)->bind(1, text) || !(*st)->bind(2, bound_limit(limit))) return std::unexpected(db.errmsg());
  return read_hits(db, **st, rank_score);
}

}  // namespace

HitList fts_search(VectorIndex& index, std::string_view expression, std::uint64_t limit) {
  return run_hits(index,
                  "SELECT f.file_path, f.chunk_index, rank, f.content_preview\n"
                  "             FROM file_chunks_fts\n"
                  "             JOIN file_chunks f ON f.id = file_chunks_fts.rowid\n"
                  "             WHERE file_chunks_fts MATCH ?1\n"
                  "             ORDER BY rank\n"
                  "             LIMIT ?2",
                  expression, limit, true);
}

HitList like_search(VectorIndex& index, std::string_view text, std::uint64_t limit) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%') continue;
    pattern.push_back(c == '_' ? ' ' : c);
  }
  pattern.push_back('%');
  return run_hits(index,
                  "SELECT file_path, chunk_index, content_preview\n"
                  "             FROM file_chunks\n"
                  "             WHERE chunk_index >= 0 AND (chunk_text LIKE ?1 OR file_path LIKE ?1)\n"
                  "             LIMIT ?2",
                  pattern, limit, false);
}

HitList keyword_search(VectorIndex& index, std::string_view variant, std::uint64_t limit) {
  const std::string t = trim_ws(variant);
  if (t.empty()) return std::vector<ListHit>{};
  const std::size_t n = char_count(t);
  if (n <= 2) return like_search(index, t, limit);

  if (n >= 13) {
    auto words = text::extract_keywords(t, 3);
    if (words.size() >= 2) {
      std::string expr;
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) expr += " OR ";
        expr += phrase(words[i]);
      }
      auto hits = fts_search(index, expr, limit);
      if (!hits) {
        std::fprintf(stderr, "FTS keyword MATCH failed, falling back to LIKE: %s\n", hits.error().c_str());
        return like_search(index, t, limit);
      }
      if (!hits->empty()) return hits;
      return like_search(index, t, limit);
    }
  }
  auto hits = fts_search(index, phrase(t), limit);
  if (!hits) {
    std::fprintf(stderr, "FTS MATCH failed, falling back to LIKE: %s\n", hits.error().c_str());
    return like_search(index, t, limit);
  }
  if (!hits->empty()) return hits;
  return like_search(index, t, limit);
}

}  // namespace qv::index
