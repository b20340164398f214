#include <cstdio>
#include <algorithm>
#include <limits>
#include <atomic>
#include <thread>

#include "index/index_search.hpp"
#include "core/utf8.hpp"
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

constexpr const char* kFtsSql =
    "SELECT f.file_path, f.chunk_index, rank, f.content_preview\n"
    "             FROM file_chunks_fts\n"
    "             JOIN file_chunks f ON f.id = file_chunks_fts.rowid\n"
    "             WHERE file_chunks_fts MATCH ?1\n"
    "             ORDER BY rank\n"
    "             LIMIT ?2";
constexpr const char* kLikeSql =
    "SELECT file_path, chunk_index, content_preview\n"
    "             FROM file_chunks\n"
    "             WHERE chunk_index >= 0 AND (chunk_text LIKE ?1 OR file_path LIKE ?1)\n"
    "             LIMIT ?2";

// Runs one keyword statement (?1 the text, ?2 the limit) on a connection the caller holds.
HitList run_hits(Db& db, const char* sql, std::string_view text, std::uint64_t limit, bool rank_score) {
  auto st = db.cached(sql);
  if (!st) return std::unexpected(st.error());
  if (!(*st)->bind(1, text) || !(*st)->bind(2, bound_limit(limit))) return std::unexpected(db.errmsg());
  return read_hits(db, **st, rank_score);
}

std::string like_pattern(std::string_view text) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%') continue;
    pattern.push_back(c == '_' ? ' ' : c);
  }
  pattern.push_back('%');
  return pattern;
}

HitList fts_on(Db& db, std::string_view expression, std::uint64_t limit) {
  return run_hits(db, kFtsSql, expression, limit, true);
}

HitList like_on(Db& db, std::string_view text, std::uint64_t limit) {
  return run_hits(db, kLikeSql, like_pattern(text), limit, false);
}

// The LIKE scan over consecutive id ranges side by side, each on a connection of the pool and
// each stopping at `limit` hits; the ranges' hits joined in id order and cut to `limit` are
// the rows the single scan (which walks the table in id order) returns. Small tables, or no
// connections to spare, take the single scan.
HitList like_scan(VectorIndex& index, Db& db, std::string_view text, std::uint64_t limit) {
  constexpr std::int64_t kRowsPerWorker = 25000;
  std::int64_t lo = 0, hi = -1;
  {
    auto st = db.cached("SELECT coalesce(min(id), 1), coalesce(max(id), 0) FROM file_chunks");
    if (st && (*st)->step() == SQLITE_ROW) lo = (*st)->i64(0), hi = (*st)->i64(1);
    if (st) (*st)->reset();
  }
  const std::int64_t span = hi - lo + 1;
  const std::size_t workers = static_cast<std::size_t>(std::clamp<std::int64_t>(
      span / kRowsPerWorker, 1, std::max(1u, std::thread::hardware_concurrency())));
  if (workers <= 1 || limit == 0) return like_on(db, text, limit);
  const std::string pattern = like_pattern(text);
  std::vector<HitList> parts(workers, std::vector<ListHit>{});
  // A range is needed only while the finished ranges before it hold fewer than `limit` hits
  // between them; once they hold that many, the joined list is cut before it and its scan stops.
  struct Range {
    std::atomic<std::int64_t> hits{-1};  // -1 while it runs
    const std::vector<Range>* all = nullptr;
    std::size_t k = 0;
    std::uint64_t limit = 0;
    bool covered() const {
      std::uint64_t before = 0;
      for (std::size_t j = 0; j < k; ++j) {
        const std::int64_t h = (*all)[j].hits.load();
        if (h < 0) return false;
        if ((before += static_cast<std::uint64_t>(h)) >= limit) return true;
      }
      return false;
    }
  };
  std::vector<Range> ranges(workers);
  for (std::size_t k = 0; k < workers; ++k) ranges[k].all = &ranges, ranges[k].k = k, ranges[k].limit = limit;
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < workers; ++k) {
    const std::int64_t a = lo + span * std::int64_t(k) / std::int64_t(workers);
    const std::int64_t b = lo + span * std::int64_t(k + 1) / std::int64_t(workers) - 1;
    threads.emplace_back([&, k, a, b] {
      auto lease = index.readers.acquire();
      if (!lease) {
        parts[k] = std::unexpected(lease.error());
        return;
      }
      Db& conn = **lease;
      auto st = conn.cached(
          "SELECT file_path, chunk_index, content_preview\n"
          "             FROM file_chunks\n"
          "             WHERE id >= ?3 AND id <= ?4 AND chunk_index >= 0 AND (chunk_text LIKE ?1 OR file_path LIKE ?1)\n"
          "             LIMIT ?2");
      if (!st) {
        parts[k] = std::unexpected(st.error());
        return;
      }
      Stmt& s = **st;
      Range& me = ranges[k];
      if (!s.bind(1, pattern) || !s.bind(2, bound_limit(limit)) || !s.bind(3, a) || !s.bind(4, b)) {
        parts[k] = std::unexpected(conn.errmsg());
        s.reset();
        me.hits = 0;
        return;
      }
      sqlite3_progress_handler(
          conn.get(), 2000,
          [](void* p) -> int { return static_cast<const Range*>(p)->covered() ? 1 : 0; },
          &me);
      parts[k] = read_hits(conn, s, false);
      sqlite3_progress_handler(conn.get(), 0, nullptr, nullptr);
      me.hits = parts[k] ? static_cast<std::int64_t>(parts[k]->size()) : 0;
    });
  }
  for (auto& t : threads) t.join();
  std::vector<ListHit> hits;
  for (std::size_t k = 0; k < workers; ++k) {
    auto& p = parts[k];
    if (hits.size() >= limit) break;  // every stopped range lies past this point
    if (!p) return like_on(db, text, limit);  // the single scan gives the error, if any, its own way
    for (auto& h : *p) {
      if (hits.size() >= limit) break;
      hits.push_back(std::move(h));
    }
  }
  return hits;
}

// Whether LIKE with t can be left out after the phrase query of t found nothing. The phrase
// matches wherever t occurs in either column, case folded at least as widely as LIKE folds
// (A to Z); LIKE's pattern equals t exactly when t holds no "%" or "_", and the phrase equals t
// when t holds no double quote. Then every LIKE hit would have been a phrase hit.
bool like_cannot_add(std::string_view t) { return t.find_first_of("%_\"") == std::string_view::npos; }

HitList keyword_on(VectorIndex& index, Db& db, std::string_view variant, std::uint64_t limit) {
  auto like = [&](std::string_view t) { return like_scan(index, db, t, limit); };
  const std::string t(core::trim_white_space(core::to_valid_utf8(variant)));
  if (t.empty()) return std::vector<ListHit>{};
  const std::size_t n = core::count_chars(t);
  if (n <= 2) return like(t);

  // A phrase query of the whole of t that found nothing proves LIKE finds nothing either.
  auto like_unless_phrase_empty = [&](bool phrase_ran_empty) -> HitList {
    if (like_cannot_add(t) && limit > 0) {
      if (phrase_ran_empty) return std::vector<ListHit>{};
      auto probe = fts_on(db, phrase(t), 1);
      if (probe && probe->empty()) return std::vector<ListHit>{};
    }
    return like(t);
  };

  if (n >= 13) {
    auto words = text::extract_keywords(t, 3);
    if (words.size() >= 2) {
      std::string expr;
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) expr += " OR ";
        expr += phrase(words[i]);
      }
      auto hits = fts_on(db, expr, limit);
      if (!hits) {
        std::fprintf(stderr, "FTS keyword MATCH failed, falling back to LIKE: %s\n", hits.error().c_str());
        return like(t);
      }
      if (!hits->empty()) return hits;
      return like_unless_phrase_empty(false);
    }
  }
  auto hits = fts_on(db, phrase(t), limit);
  if (!hits) {
    std::fprintf(stderr, "FTS MATCH failed, falling back to LIKE: %s\n", hits.error().c_str());
    return like(t);
  }
  if (!hits->empty()) return hits;
  return like_unless_phrase_empty(true);
}

}  // namespace

HitList fts_search(VectorIndex& index, std::string_view expression, std::uint64_t limit) {
  std::lock_guard lock(index.read_conn.mu);
  return fts_on(index.read_conn.value, expression, limit);
}

HitList like_search(VectorIndex& index, std::string_view text, std::uint64_t limit) {
  std::lock_guard lock(index.read_conn.mu);
  return like_on(index.read_conn.value, text, limit);
}

HitList keyword_search(VectorIndex& index, std::string_view variant, std::uint64_t limit) {
  // On a connection of its own, so the lists of several variants and the vector scan run side
  // by side; `read_conn` serves when no further connection can be opened.
  if (auto lease = index.readers.acquire()) return keyword_on(index, **lease, variant, limit);
  std::lock_guard lock(index.read_conn.mu);
  return keyword_on(index, index.read_conn.value, variant, limit);
}

}  // namespace qv::index
