#include <cmath>
#include <cstdio>
#include <optional>
#include <algorithm>
#include <limits>
#include <mutex>
#include <atomic>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "index/index_search.hpp"
#include "index/testing.hpp"
#include "index/vector_scan.hpp"
#include "index/vector_store.hpp"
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
  auto fail = [&](core::AppErrorKind e) -> HitList {
    s.reset();
    return std::unexpected(std::move(e));
  };
  while ((rc = s.step()) == SQLITE_ROW) {
    if (s.type(0) != SQLITE_TEXT) return fail(core::AppErrorKind::other("invalid column type for file_path"));
    float score = 1.0f;
    if (rank_score) {
      int t = s.type(2);
      if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return fail(core::AppErrorKind::other("invalid column type for rank"));
      score = static_cast<float>(s.f64(2));
    }
    hits.push_back({std::string(s.text(0)), score});
  }
  if (rc != SQLITE_DONE) return fail(core::AppErrorKind::other(db.errmsg()));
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
  auto st = QV_TRY(db.cached(sql));
  if (!st->bind(1, text) || !st->bind(2, bound_limit(limit))) return std::unexpected(core::AppErrorKind::other(db.errmsg()));
  return read_hits(db, *st, rank_score);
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

// The ranked full-text list without ranking every matching row twice over. "ORDER BY rank"
// makes the full-text table sort all matches by bm25, which computes each row's score twice
// (sort key and column) and first counts every phrase's rows with a query of its own. One pass
// over the matches gathers what bm25 reads per row (the phrase instances and the row's token
// count) and counts the phrase rows on the way, since every row holding a phrase is a match of
// the expression; the scores then follow bm25's own arithmetic step by step, so they are the same
// doubles. The table's sort keeps equal ranks in the order the matches come, ascending rowid, so
// the top `limit` by (rank, rowid) is its list, and the rows are joined to the chunk table in
// that order as the join does, a missing chunk row passed over.
// Each on cache lines of its own: the sinks of the ranges gathered side by side lie next to each
// other, and every match grows its sink's lists.
struct alignas(64) RankSink {
  int phrases = -1;
  int columns = 0;
  sqlite3_int64 rows = 0, tokens = 0;
  std::vector<sqlite3_int64> rowid;
  std::vector<int> size;          // tokens of the row, all columns
  std::vector<double> freq;       // instances per phrase, `phrases` per row
  std::vector<sqlite3_int64> hit;  // rows holding each phrase
  // Once every range's phrase row counts are known: each row's rank, and the rows by (rank,
  // rowid), the first `sorted` of them in place.
  std::vector<double> rank;
  std::vector<std::uint32_t> order;
  std::size_t sorted = 0;
  bool numbers = true;  // no rank is NaN

  // Empty again, its buffers kept.
  void clear() {
    phrases = -1, columns = 0, rows = 0, tokens = 0;
    rowid.clear(), size.clear(), freq.clear(), hit.clear(), rank.clear(), order.clear();
    sorted = 0, numbers = true;
  }
};

// A split list's ranges per core, at most.
constexpr std::size_t kRangesPerCore = 4;

// Sinks kept between lists: the pages of buffers grown afresh by every list, faulted in one by
// one, cost about a fifth of a list over many matches. Only a few sinks of moderate size are kept.
class SpareSinks {
 public:
  std::vector<RankSink> take(std::size_t n) {
    std::vector<RankSink> out(n);
    std::lock_guard lock(mu_);
    for (auto& s : out) {
      if (spare_.empty()) break;
      kept_ -= sink_bytes(spare_.back());
      s = std::move(spare_.back());
      spare_.pop_back();
    }
    return out;
  }
  void give_back(std::vector<RankSink>& sinks) {
    // One split list's worth, each of at most 8 MiB and all of them together at most 8 MiB per
    // core: a million chunks cut over its ranges.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t keep = kRangesPerCore * cores + 1, most = (cores + 1) * (std::size_t{8} << 20);
    std::lock_guard lock(mu_);
    for (auto& s : sinks) {
      const std::size_t bytes = sink_bytes(s);
      if (spare_.size() >= keep || bytes > (std::size_t{8} << 20) || kept_ + bytes > most) continue;
      s.clear();
      kept_ += bytes;
      spare_.push_back(std::move(s));
    }
    sinks.clear();
  }

 private:
  static std::size_t sink_bytes(const RankSink& s) {
    return s.rowid.capacity() * sizeof(sqlite3_int64) + s.size.capacity() * sizeof(int) +
           (s.freq.capacity() + s.rank.capacity()) * sizeof(double) + s.order.capacity() * sizeof(std::uint32_t);
  }
  std::mutex mu_;
  std::vector<RankSink> spare_;
  std::size_t kept_ = 0;  // the bytes the spare sinks hold
};
SpareSinks spare_sinks;
constexpr const char* kGatherFn = "qv_rank_gather";
// The sink of the gathering statement this thread steps; the function is called on the thread
// that steps the statement, in the step.
thread_local RankSink* gathering = nullptr;

void rank_gather(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  auto* sink = gathering;
  if (!sink) return sqlite3_result_error(ctx, "no rank sink", -1);
  int rc = SQLITE_OK;
  if (sink->phrases < 0) {
    sink->phrases = api->xPhraseCount(fts);
    sink->columns = api->xColumnCount(fts);
    sink->hit.assign(static_cast<std::size_t>(sink->phrases), 0);
    rc = api->xRowCount(fts, &sink->rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &sink->tokens);
  }
  int inst = 0;
  if (rc == SQLITE_OK) rc = api->xInstCount(fts, &inst);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  const std::size_t base = sink->freq.size();
  if (sink->phrases == 1) {
    sink->freq.push_back(static_cast<double>(inst));  // every instance is the one phrase's
  } else {
    sink->freq.resize(base + static_cast<std::size_t>(sink->phrases), 0.0);
    for (int i = 0; rc == SQLITE_OK && i < inst; ++i) {
      int ip = 0, ic = 0, io = 0;
      rc = api->xInst(fts, i, &ip, &ic, &io);
      if (rc == SQLITE_OK && ip >= 0 && ip < sink->phrases) sink->freq[base + static_cast<std::size_t>(ip)] += 1.0;
    }
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  }
  for (int p = 0; p < sink->phrases; ++p) sink->hit[static_cast<std::size_t>(p)] += sink->freq[base + static_cast<std::size_t>(p)] > 0.0;
  sink->rowid.push_back(api->xRowid(fts));
  sqlite3_result_null(ctx);
}

// The sum of a token count record's column sizes, read as the full-text table reads it: one
// varint per column, filling the record exactly, each kept to its low 31 bits and summed with
// wrap-around. None for a record it would call corrupt.
std::optional<int> record_tokens(std::string_view rec, int columns) {
  const auto* p = reinterpret_cast<const unsigned char*>(rec.data());
  std::size_t at = 0;
  std::uint32_t sum = 0;
  for (int c = 0; c < columns; ++c) {
    if (at >= rec.size()) return std::nullopt;
    std::uint64_t v = 0;
    bool whole = false;
    for (int i = 0; i < 9 && at < rec.size() && !whole; ++i) {
      const unsigned char b = p[at++];
      if (i == 8) v = (v << 8) | b, whole = true;  // the ninth byte gives all its bits
      else v = (v << 7) | (b & 0x7f), whole = !(b & 0x80);
    }
    if (!whole) return std::nullopt;
    sum += static_cast<std::uint32_t>(v) & 0x7fffffffu;
  }
  if (at != rec.size()) return std::nullopt;
  return static_cast<int>(sum);
}

// Where a walk over the count records also keeps every record's count, for the counts of a
// whole state: the ids [first, first + count) into `out`. `kept` stays true only when the walk
// covered them all and read every record there.
struct WholeSpan {
  std::int64_t first = 0;
  std::size_t count = 0;
  std::int64_t* out = nullptr;
  bool kept = false;
};

// The token counts of the rows gathered from `from` on, read from the table's count records.
// Where the rows lie dense, one walk over the records of their id span costs less than looking
// each up, which is what asking the table row by row does. False on any failure, a missing or
// corrupt record included: the plain query then meets the same and reports it its own way.
bool read_sizes(Db& db, RankSink& sink, std::size_t from, WholeSpan* whole = nullptr) {
  const std::size_t end = sink.rowid.size();
  sink.size.resize(end);
  if (from == end) return true;
  sqlite3_int64 first = sink.rowid[from], last = sink.rowid.back();
  const bool walk = static_cast<double>(end - from) * 8 >= static_cast<double>(last) - static_cast<double>(first) + 1;
  const bool keep = whole && walk && whole->count > 0;
  if (keep) {
    first = std::min<sqlite3_int64>(first, whole->first);
    last = std::max<sqlite3_int64>(last, whole->first + static_cast<std::int64_t>(whole->count) - 1);
    std::fill(whole->out, whole->out + whole->count, TokenCounts::kNone);
    whole->kept = true;
  }
  auto st = db.cached(walk ? "SELECT id, sz FROM file_chunks_fts_docsize WHERE id >= ?1 AND id <= ?2 ORDER BY id"
                           : "SELECT id, sz FROM file_chunks_fts_docsize WHERE id = ?1");
  if (!st) return false;
  Stmt& s = **st;
  std::size_t r = from;
  int last_step = SQLITE_DONE;
  if (walk) {
    if (s.bind(1, static_cast<std::int64_t>(first)) && s.bind(2, static_cast<std::int64_t>(last)))
      while ((keep || r < end) && (last_step = s.step()) == SQLITE_ROW) {
        const std::int64_t id = s.i64(0);
        const bool wanted = r < end && id == sink.rowid[r];
        const std::uint64_t at = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(keep ? whole->first : 0);
        const bool kept = keep && id >= whole->first && at < whole->count;
        if (!wanted && !kept) continue;
        const auto tok = record_tokens(s.blob(1), sink.columns);
        if (kept) {
          if (tok) whole->out[at] = *tok;
          else whole->kept = false;
        }
        if (wanted) {
          if (!tok) break;  // the plain query calls it corrupt
          sink.size[r++] = *tok;
        }
      }
  } else {
    // The current record is row r's: its count taken, r moves on; false for a corrupt record.
    auto take = [&] {
      const auto tok = record_tokens(s.blob(1), sink.columns);
      if (tok) sink.size[r++] = *tok;
      return tok.has_value();
    };
    while (r < end && s.bind(1, static_cast<std::int64_t>(sink.rowid[r])) && s.step() == SQLITE_ROW && take())
      s.reset();
  }
  s.reset();
  if (whole && (!keep || r != end || last_step != SQLITE_DONE)) whole->kept = false;
  return r == end;
}

// The token counts of the rows gathered from `from` on, from the counts of the state the rows
// were read in; false when one is not there.
bool sizes_from(const TokenCounts& counts, RankSink& sink, std::size_t from) {
  const std::size_t end = sink.rowid.size();
  sink.size.resize(end);
  for (std::size_t r = from; r < end; ++r) {
    const std::uint64_t at = static_cast<std::uint64_t>(sink.rowid[r]) - static_cast<std::uint64_t>(counts.first);
    if (sink.rowid[r] < counts.first || at >= counts.count || counts.size[at] == TokenCounts::kNone) return false;
    sink.size[r] = static_cast<int>(counts.size[at]);
  }
  return true;
}


// The smallest and largest chunk id (1 and 0 when there is none). Asked apart, since a query
// asking both at once walks the whole table instead of looking at its two ends.
std::pair<std::int64_t, std::int64_t> chunk_id_bounds(Db& db) {
  auto st = db.cached(
      "SELECT (SELECT coalesce(min(id), 1) FROM file_chunks), (SELECT coalesce(max(id), 0) FROM file_chunks)");
  std::pair<std::int64_t, std::int64_t> out{0, -1};
  if (st && (*st)->step() == SQLITE_ROW) out = {(*st)->i64(0), (*st)->i64(1)};
  if (st) (*st)->reset();
  return out;
}

// How many id ranges of about `per_range` ids [lo, hi] is cut into: one at least, one per core at most.
std::size_t range_count(std::int64_t lo, std::int64_t hi, std::int64_t per_range) {
  return static_cast<std::size_t>(
      std::clamp<std::int64_t>((hi - lo + 1) / per_range, 1, std::max(1u, std::thread::hardware_concurrency())));
}

// Gathers every match with a rowid in [lo, hi] into `sink`; false on any failure.
// With `counts` (of the state this transaction reads) the token counts come from there; with
// `whole` a walk keeps every count of its span.
bool gather(Db& db, std::string_view expression, RankSink& sink, std::int64_t lo = std::numeric_limits<std::int64_t>::min(),
            std::int64_t hi = std::numeric_limits<std::int64_t>::max(), const TokenCounts* counts = nullptr,
            WholeSpan* whole = nullptr) {
  // One row in all, so the matches are visited without coming back here for each: counted
  // outside a subquery that the limit keeps whole, since the function cannot be called from
  // inside an aggregate. The statement prepares once the function is there; it is registered
  // once per connection, since every registration stays until the connection closes.
  const std::string sql =
      "SELECT count(g) FROM (SELECT qv_rank_gather(file_chunks_fts) AS g FROM file_chunks_fts "
      "WHERE file_chunks_fts MATCH ?1 AND rowid >= ?2 AND rowid <= ?3 LIMIT -1)";
  auto st = db.cached(sql);
  if (!st && register_fts5_function(db, kGatherFn, &rank_gather)) st = db.cached(sql);
  if (!st) return false;
  Stmt& s = **st;
  const std::size_t from = sink.rowid.size();
  int rc = SQLITE_ERROR;
  gathering = &sink;
  if (s.bind(1, expression) && s.bind(2, lo) && s.bind(3, hi))
    while ((rc = s.step()) == SQLITE_ROW) {
    }
  gathering = nullptr;
  s.reset();
  if (rc != SQLITE_DONE) return false;
  if (counts && sizes_from(*counts, sink, from)) return true;
  return read_sizes(db, sink, from, whole);
}

// bm25's weight of each phrase and the mean token count, from the phrase row counts of every
// part. The parts read one state, so they agree on the table's totals; none when they do not.
struct Bm25 {
  std::vector<double> idf;
  double avgdl = 0.0;
};

std::optional<Bm25> bm25_over(const std::vector<RankSink>& parts) {
  const RankSink* first = nullptr;
  std::vector<sqlite3_int64> hit;
  for (const auto& p : parts) {
    if (p.phrases < 0) continue;  // no match in this part
    if (!first) first = &p, hit.assign(p.hit.size(), 0);
    if (p.phrases != first->phrases || p.rows != first->rows || p.tokens != first->tokens) return std::nullopt;
    for (std::size_t i = 0; i < p.hit.size(); ++i) hit[i] += p.hit[i];
  }
  Bm25 m;
  if (!first) return m;
  // bm25 with k1 1.2 and b 0.75, term for term as the full-text table computes it.
  m.avgdl = static_cast<double>(first->tokens) / static_cast<double>(first->rows);
  for (const sqlite3_int64 nhit : hit) {
    double x = std::log((first->rows - nhit + 0.5) / (nhit + 0.5));
    if (x <= 0.0) x = 1e-6;
    m.idf.push_back(x);
  }
  return m;
}

// Each row's rank, as the table's bm25 works it out; false when one is NaN.
bool rank_rows(RankSink& s, const Bm25& m) {
  const double k1 = 1.2, b = 0.75;
  const std::size_t n = s.rowid.size(), np = m.idf.size();
  s.rank.resize(n);
  for (std::size_t r = 0; r < n && s.numbers; ++r) {
    const double D = static_cast<double>(s.size[r]);
    double score = 0.0;
    for (std::size_t p = 0; p < np; ++p) {
      const double f = s.freq[r * np + p];
      score += m.idf[p] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / m.avgdl)));
    }
    s.rank[r] = -1.0 * score;
    s.numbers = !std::isnan(s.rank[r]);  // the table stores no NaN: let it say what it gives
  }
  s.order.resize(n);
  for (std::size_t r = 0; r < n; ++r) s.order[r] = static_cast<std::uint32_t>(r);
  s.sorted = 0;
  return s.numbers;
}

// Puts the part's first k rows by (rank, rowid) in place; the rows already placed stay.
void sort_rows(RankSink& s, std::size_t k) {
  k = std::min(k, s.order.size());
  if (k <= s.sorted) return;
  auto before = [&](std::uint32_t a, std::uint32_t c) {
    if (s.rank[a] < s.rank[c]) return true;
    if (s.rank[c] < s.rank[a]) return false;
    return s.rowid[a] < s.rowid[c];
  };
  std::partial_sort(s.order.begin() + static_cast<std::ptrdiff_t>(s.sorted), s.order.begin() + static_cast<std::ptrdiff_t>(k),
                    s.order.end(), before);
  s.sorted = k;
}

// The gathering over consecutive rowid ranges side by side, each on a connection of the pool in
// a read transaction of its own; the ranges' parts in rowid order hold what the single pass's
// sink holds. Once every range is gathered, each ranks its own rows and places its first `keep`,
// so that only those meet in the caller. Used only when every range read the very index state
// `db`'s transaction reads; otherwise (a commit came between, no connection to spare, any
// failure) none, and the caller gathers alone.
std::optional<std::vector<RankSink>> gather_split(VectorIndex& index, Db& db, std::string_view expression,
                                                  std::size_t keep) {
  const auto [lo, hi] = chunk_id_bounds(db);
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  if (range_count(lo, hi, 10000) <= 1) return std::nullopt;
  // Several ranges per core: the vector part runs on the same pool beside this list, and while it
  // holds some of the threads, ranges of a core's whole share would leave the others idle at the
  // end waiting for the last ones, which had to start late.
  const std::size_t workers = std::clamp<std::size_t>(static_cast<std::size_t>((hi - lo + 1) / 10000), 2, kRangesPerCore * cores);
  const auto state = fts_state(db);
  if (!state) return std::nullopt;
  if (rank_split_hook) rank_split_hook();
  const auto bounds = id_ranges(lo, hi, workers);
  auto ranges = bounds;
  // The first range starts at the smallest rowid there is, the last ends at the largest: rows of
  // the full-text table outside the chunk table's ids are gathered as the single pass would.
  ranges.front().first = std::numeric_limits<std::int64_t>::min();
  ranges.back().second = std::numeric_limits<std::int64_t>::max();
  std::vector<RankSink> parts = spare_sinks.take(ranges.size());
  std::vector<char> ok(ranges.size(), 0);
  std::optional<Bm25> model;
  // The token counts of this state when a list before read them; else, where the chunk ids lie
  // close enough together, every range's walk keeps the counts of its ids for the lists after.
  std::shared_ptr<const TokenCounts> counts;
  {
    std::lock_guard lock(index.token_counts.mu);
    counts = index.token_counts.value;
  }
  if (counts && counts->state != *state) counts.reset();
  std::shared_ptr<TokenCounts> fresh;
  std::vector<WholeSpan> spans;
  // Only touched where a range walks its records, which it does where matches lie dense.
  if (!counts && hi - lo < (std::int64_t{1} << 26)) {
    fresh = std::make_shared<TokenCounts>();
    fresh->state = *state;
    fresh->first = lo;
    fresh->count = static_cast<std::size_t>(hi - lo + 1);
    fresh->size.reset(new std::int64_t[fresh->count]);
    for (const auto& [a, b] : bounds) {
      WholeSpan w;
      w.first = a;
      w.count = static_cast<std::size_t>(b - a + 1);
      w.out = fresh->size.get() + (a - lo);
      spans.push_back(w);
    }
  }
  // One connection per thread that can run a range, each reading this state once; a range takes
  // whichever is free. A range that finds none free (more threads came than there are cores) or
  // whose connection cannot read the state fails, and the caller gathers alone.
  std::vector<std::optional<ReaderPool::Lease>> leases(std::min(ranges.size(), cores));
  for (auto& l : leases)
    if (auto lease = index.readers.acquire()) l.emplace(std::move(*lease));
  std::vector<signed char> reading(leases.size(), -1);  // -1 not yet asked, 0 no, 1 yes
  std::vector<std::size_t> free_conns;
  for (std::size_t c = leases.size(); c-- > 0;)
    if (leases[c]) free_conns.push_back(c);
  std::mutex free_mu;
  // On the shared pool's threads: starting and ending threads of its own would cost a list over
  // few matches more than its reading.
  auto each_range = [&](auto&& fn) {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ranges.size(), 1),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t k = r.begin(); k != r.end(); ++k) fn(k);
                        },
                        tbb::simple_partitioner());
    });
  };
  each_range([&](std::size_t k) {
    std::size_t c;
    {
      std::lock_guard lock(free_mu);
      if (free_conns.empty()) return;
      c = free_conns.back();
      free_conns.pop_back();
    }
    Db& conn = **leases[c];
    if (reading[c] < 0) reading[c] = begin_reading(conn, state) ? 1 : 0;
    ok[k] = reading[c] > 0 && gather(conn, expression, parts[k], ranges[k].first, ranges[k].second, counts.get(),
                                     fresh ? &spans[k] : nullptr);
    std::lock_guard lock(free_mu);
    free_conns.push_back(c);
  });
  for (std::size_t c = 0; c < leases.size(); ++c)
    if (leases[c] && reading[c] >= 0) (void)(**leases[c]).exec("COMMIT");
  if (std::find(ok.begin(), ok.end(), 0) == ok.end()) model = bm25_over(parts);
  if (model) each_range([&](std::size_t k) {
      if (rank_rows(parts[k], *model)) sort_rows(parts[k], keep);
    });
  for (std::size_t k = leases.size(); k-- > 0;) leases[k].reset();
  if (!model) {
    spare_sinks.give_back(parts);
    return std::nullopt;
  }
  if (fresh && std::all_of(spans.begin(), spans.end(), [](const WholeSpan& w) { return w.kept; })) {
    std::lock_guard lock(index.token_counts.mu);
    index.token_counts.value = std::move(fresh);
  }
  return parts;
}

std::optional<std::vector<ListHit>> ranked_top(VectorIndex& index, Db& db, std::string_view expression,
                                               std::uint64_t limit) {
  if (limit == 0 || !db.exec("BEGIN")) return std::nullopt;
  // One read transaction for the gathering and the join, as the single statement has.
  struct End {
    Db& db;
    ~End() { (void)db.exec("COMMIT"); }
  } end{db};
  const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::uint32_t>::max()));
  std::vector<RankSink> parts;
  struct Spare {
    std::vector<RankSink>& parts;
    ~Spare() { spare_sinks.give_back(parts); }
  } spare{parts};
  if (auto split = gather_split(index, db, expression, first)) {
    parts = std::move(*split);
  } else {
    parts = spare_sinks.take(1);
    if (!gather(db, expression, parts[0])) return std::nullopt;
    auto m = bm25_over(parts);
    if (!m) return std::nullopt;
    rank_rows(parts[0], *m);
  }
  std::size_t n = 0;
  for (const auto& p : parts) {
    if (!p.numbers) return std::nullopt;
    n += p.rowid.size();
  }
  if (n == 0) {
    if (ranked_list_answered_hook) ranked_list_answered_hook();
    return std::vector<ListHit>{};
  }
  // The table's sort keeps equal ranks in the order the matches come, ascending rowid, so the
  // list is the rows by (rank, rowid). Its first k rows lie among each part's first k.
  struct Pick {
    std::uint32_t part, row;
  };
  auto before = [&](const Pick& a, const Pick& c) {
    const double ra = parts[a.part].rank[a.row], rc = parts[c.part].rank[c.row];
    if (ra < rc) return true;
    if (rc < ra) return false;
    return parts[a.part].rowid[a.row] < parts[c.part].rowid[c.row];
  };
  std::vector<Pick> top;
  auto pick = [&](std::size_t k) {
    k = std::min(k, n);
    top.clear();
    for (std::size_t j = 0; j < parts.size(); ++j) {
      sort_rows(parts[j], k);
      for (std::size_t i = 0; i < std::min(k, parts[j].sorted); ++i)
        top.push_back({static_cast<std::uint32_t>(j), parts[j].order[i]});
    }
    std::sort(top.begin(), top.end(), before);
    top.resize(k);
  };
  pick(first);
  auto st = db.cached("SELECT file_path FROM file_chunks WHERE id = ?1");
  if (!st) return std::nullopt;
  Stmt& s = **st;
  std::vector<ListHit> hits;
  bool failed = false;
  // A chunk row missing from the join is rare; the next rows are picked when one is.
  for (std::size_t i = 0; i < n && hits.size() < limit && !failed; ++i) {
    if (i >= top.size()) pick(std::max<std::size_t>(2 * top.size(), top.size() + 16));
    const RankSink& p = parts[top[i].part];
    const std::uint32_t r = top[i].row;
    const int rc = s.bind(1, static_cast<std::int64_t>(p.rowid[r])) ? s.step() : SQLITE_ERROR;
    if (rc == SQLITE_ROW && s.type(0) == SQLITE_TEXT)
      hits.push_back({std::string(s.text(0)), static_cast<float>(p.rank[r])});
    else if (rc != SQLITE_DONE)
      failed = true;  // the plain query meets the same fault and reports it its own way
    s.reset();
  }
  if (failed) return std::nullopt;
  if (ranked_list_answered_hook) ranked_list_answered_hook();
  return hits;
}

HitList like_on(Db& db, std::string_view text, std::uint64_t limit) {
  return run_hits(db, kLikeSql, like_pattern(text), limit, false);
}

// The LIKE scan over consecutive id ranges side by side, each on a connection of the pool and
// each stopping at `limit` hits; the ranges' hits joined in id order and cut to `limit` are
// the rows the single scan (which walks the table in id order) returns. Every range reads the
// state `db`'s transaction reads, in which the bounds were read; when one cannot (a commit came
// between), as with small tables or no connections to spare, the single scan runs on `db`.
HitList like_scan(VectorIndex& index, Db& db, std::string_view text, std::uint64_t limit) {
  if (!db.exec("BEGIN")) return like_on(db, text, limit);
  struct End {
    Db& db;
    ~End() { (void)db.exec("COMMIT"); }
  } end{db};
  const auto [lo, hi] = chunk_id_bounds(db);
  const std::size_t workers = range_count(lo, hi, 25000);
  if (workers <= 1 || limit == 0) return like_on(db, text, limit);
  const auto state = fts_state(db);
  if (!state) return like_on(db, text, limit);
  if (range_split_hook) range_split_hook();
  const std::string pattern = like_pattern(text);
  std::atomic<bool> stale{false};
  std::vector<HitList> parts(workers, std::vector<ListHit>{});
  // A range is needed only while the finished ranges before it hold fewer than `limit` hits
  // between them; once they hold that many, the joined list is cut before it and its scan stops.
  struct Range {
    std::atomic<std::int64_t> hits{-1};  // -1 while it runs
    const std::vector<Range>* all = nullptr;
    const std::atomic<bool>* stale = nullptr;  // set once a range reads another state
    std::size_t k = 0;
    std::uint64_t limit = 0;
    // Whether the scan of this range can stop: not needed, or not to be used.
    bool covered() const {
      if (stale->load()) return true;
      std::uint64_t before = 0;
      for (std::size_t j = 0; j < k; ++j) {
        const std::int64_t h = (*all)[j].hits.load();
        if (h < 0) return false;
        if ((before += static_cast<std::uint64_t>(h)) >= limit) return true;
      }
      return false;
    }
  };
  const auto bounds = id_ranges(lo, hi, workers);
  std::vector<Range> ranges(workers);
  for (std::size_t k = 0; k < workers; ++k)
    ranges[k].all = &ranges, ranges[k].stale = &stale, ranges[k].k = k, ranges[k].limit = limit;
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < workers; ++k) {
    const auto [a, b] = bounds[k];
    threads.emplace_back([&, k, a, b] {
      auto lease = index.readers.acquire();
      if (!lease) {
        parts[k] = std::unexpected(lease.error());
        return;
      }
      Db& conn = **lease;
      Range& me = ranges[k];
      struct Commit {
        Db& db;
        ~Commit() { (void)db.exec("COMMIT"); }
      } commit{conn};
      if (!begin_reading(conn, state)) {
        stale = true;
        me.hits = 0;
        return;
      }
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
      if (!s.bind(1, pattern) || !s.bind(2, bound_limit(limit)) || !s.bind(3, a) || !s.bind(4, b)) {
        parts[k] = std::unexpected(core::AppErrorKind::other(conn.errmsg()));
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
  if (stale) return like_on(db, text, limit);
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

// The rows a search for one or two characters may find, without reading every text: those where
// a trigram starts with them (the full-text table's own vocabulary of instances, folded as the
// tokenizer folds, which folds at least what LIKE folds) and those whose column ends in them, where
// no trigram starts (the table of last characters). The plain LIKE statement then decides on those
// rows alone, in id order up to the limit, as the scan would meet them. All of it reads one state,
// in one transaction. None when the tails are not all there, or the rows are so many that the scan
// finds its hits sooner; the caller then scans.
std::optional<HitList> short_string_hits(Db& db, std::string_view t, std::uint64_t limit) {
  const std::string pattern = like_pattern(t);
  const std::string s = pattern.substr(1, pattern.size() - 2);
  if (s.empty() || limit == 0 || db.in_transaction()) return std::nullopt;
  if (!db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.qv_chunk_terms USING fts5vocab(main, file_chunks_fts, instance)"))
    return std::nullopt;
  const auto folded = trigram_folded(db, s);
  if (!folded || !db.exec("BEGIN")) return std::nullopt;
  struct End {
    Db& db;
    ~End() { db.rollback_if_open(); }  // a read transaction: nothing to keep
  } end{db};
  if (!chunk_tails_complete(db)) return std::nullopt;
  const auto [lo, hi] = chunk_id_bounds(db);
  const auto dense = static_cast<std::size_t>(std::max<std::int64_t>(2048, (hi - lo + 1) / 16));
  std::vector<std::int64_t> ids;
  {
    auto st = db.cached("SELECT doc FROM temp.qv_chunk_terms WHERE term >= ?1 AND term < ?2");
    if (!st) return std::nullopt;
    Stmt& q = **st;
    // No byte of UTF-8 text is 0xFF: every term that starts with the folded text sorts below it.
    if (!q.bind(1, std::string_view(*folded)) || !q.bind(2, std::string_view(*folded + "\xFF"))) {
      q.reset();
      return std::nullopt;
    }
    int rc;
    while ((rc = q.step()) == SQLITE_ROW && ids.size() <= dense) ids.push_back(q.i64(0));
    q.reset();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::nullopt;
    if (ids.size() > dense) return std::nullopt;
  }
  {
    auto st = db.cached("SELECT id FROM file_chunks_tails WHERE term = lower(?1)");
    if (!st) return std::nullopt;
    Stmt& q = **st;
    if (!q.bind(1, std::string_view(s))) {
      q.reset();
      return std::nullopt;
    }
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) ids.push_back(q.i64(0));
    q.reset();
    if (rc != SQLITE_DONE) return std::nullopt;
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) {
    if (short_string_answered_hook) short_string_answered_hook();
    return HitList(std::vector<ListHit>{});
  }
  std::string list = "[";
  for (auto id : ids) list += std::to_string(id) + ",";
  list.back() = ']';
  auto st = db.cached(
      "SELECT file_path, chunk_index, content_preview\n"
      "             FROM file_chunks\n"
      "             WHERE id IN (SELECT value FROM json_each(?3)) AND chunk_index >= 0 AND (chunk_text LIKE ?1 OR file_path LIKE ?1)\n"
      "             ORDER BY id\n"
      "             LIMIT ?2");
  if (!st) return std::nullopt;
  Stmt& q = **st;
  if (!q.bind(1, std::string_view(pattern)) || !q.bind(2, bound_limit(limit)) || !q.bind(3, std::string_view(list))) {
    q.reset();
    return std::nullopt;
  }
  auto hits = read_hits(db, q, false);
  if (!hits) return std::nullopt;
  if (short_string_answered_hook) short_string_answered_hook();
  return hits;
}

// Whether LIKE with t can be left out after the phrase query of t found nothing. The phrase
// matches wherever t occurs in either column, case folded at least as widely as LIKE folds
// (A to Z); LIKE's pattern equals t exactly when t holds no "%" or "_", and the phrase equals t
// when t holds no double quote. Then every LIKE hit would have been a phrase hit.
bool like_cannot_add(std::string_view t) { return t.find_first_of("%_\"") == std::string_view::npos; }

// The ranked list as the plain query gives it, through the single pass where that can run.
HitList ranked_on(VectorIndex& index, Db& db, std::string_view expression, std::uint64_t limit) {
  if (auto hits = ranked_top(index, db, expression, limit)) return std::move(*hits);
  return fts_on(db, expression, limit);
}

// Whether the full-text table holds any row matching the expression.
bool fts_any(Db& db, std::string_view expression) {
  auto st = db.cached("SELECT 1 FROM file_chunks_fts WHERE file_chunks_fts MATCH ?1 LIMIT 1");
  if (!st) return true;
  Stmt& s = **st;
  const int rc = s.bind(1, expression) ? s.step() : SQLITE_ERROR;
  s.reset();
  return rc != SQLITE_DONE;
}

HitList keyword_on(VectorIndex& index, Db& db, std::string_view variant, std::uint64_t limit) {
  auto like = [&](std::string_view t) { return like_scan(index, db, t, limit); };
  const std::string t(core::trim_white_space(core::to_valid_utf8(variant)));
  if (t.empty()) return std::vector<ListHit>{};
  const std::size_t n = core::count_chars(t);
  if (n <= 2) {
    if (auto hits = short_string_hits(db, t, limit)) return std::move(*hits);
    return like(t);
  }

  // A phrase query of the whole of t that found nothing proves LIKE finds nothing either.
  auto like_unless_phrase_empty = [&](bool phrase_ran_empty) -> HitList {
    if (like_cannot_add(t) && limit > 0) {
      if (phrase_ran_empty) return std::vector<ListHit>{};
      // Without the join the probe can only find more, never less, than the phrase query.
      if (!fts_any(db, phrase(t))) return std::vector<ListHit>{};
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
      auto hits = ranked_on(index, db, expr, limit);
      if (!hits) {
        std::fprintf(stderr, "FTS keyword MATCH failed, falling back to LIKE: %s\n", hits.error().message.c_str());
        return like(t);
      }
      if (!hits->empty()) return hits;
      return like_unless_phrase_empty(false);
    }
  }
  auto hits = ranked_on(index, db, phrase(t), limit);
  if (!hits) {
    std::fprintf(stderr, "FTS MATCH failed, falling back to LIKE: %s\n", hits.error().message.c_str());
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
