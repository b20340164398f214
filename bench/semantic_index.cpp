// The semantic index at desktop scale, in one run:
//   1. per index size: the first search after start (the copy's first load), the steady-state
//      p50, and the first search after a commit of 500 files by the writer;
//   2. per index size: the whole one-index search by query kind against its vector part alone;
//   3. peak memory of a float32 index larger than the cache budget (streaming scan);
//   4. builds of generated text trees, first with the stand-in of real cost (the downloaded
//      model's shape; made by tools/make_bench_model.py on first use), then with the tiny model:
//      chunks per second against the embedding engine's own rate on the same chunks, timed right
//      before and right after the build; the CPU of the build's own thread (walk and writer) per
//      chunk, which with the tiny model is the build's capacity; searches issued every 100 ms
//      while the build runs, by query kind: with the stand-in of real cost, each one's time is
//      what a user waits for during a build, the query's embedding included.
//
//   bench_semantic_index [--sizes 100000,1000000] [--tree 20000] [--real-cost-tree 300]
//                        [--budget-mib 64] [--skip-build]
//                        [--skip-search] [--skip-memory] [--keep DIR (filled indexes kept there between runs)]
//                        [--load-only (with --keep: only the first search after start, five times)]
//                        [--check-keywords (also compare every keyword list with the plain queries)]
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_util.hpp"
#include "core/events.hpp"
#include "core/utf8.hpp"
#include "index/chunking.hpp"
#include "index/embedder.hpp"
#include "index/index_build.hpp"
#include "index/index_search.hpp"
#include "index/index_stages.hpp"
#include "index/index_state.hpp"
#include "index/index_write.hpp"
#include "index/model_embedder.hpp"
#include "index/model_files.hpp"
#include "index/testing.hpp"
#include "index/vector_scan.hpp"
#include "index/vector_store.hpp"
#include "support/plain_keyword_list.hpp"

using namespace qv::index;
namespace fs = std::filesystem;
using qv::bench::Clock;
using qv::bench::ms;
using qv::bench::unit;
const auto pct = qv::bench::percentile;

namespace {

fs::path fixture(const char* name);
std::optional<fs::path> real_cost_model();

constexpr std::size_t kChunksPerFile = 8;
constexpr std::uint64_t kLimit = 50;

// Query and passage vectors drawn from a generator seeded by the text: stable per text, and
// spread around a few topics so that searches find something above the floor.
struct HashEmbedder : TextEmbedder {
  std::vector<std::vector<float>> topics;
  HashEmbedder() {
    std::mt19937_64 rng(1);
    std::normal_distribution<float> d;
    for (int t = 0; t < 64; ++t) {
      std::vector<float> v(VECTOR_DIM);
      for (float& x : v) x = d(rng);
      topics.push_back(unit(v));
    }
  }
  std::vector<float> vec(std::string_view text, float noise) const {
    std::mt19937_64 rng(std::hash<std::string_view>{}(text));
    std::normal_distribution<float> d;
    const auto& topic = topics[rng() % topics.size()];
    std::vector<float> v(VECTOR_DIM);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = topic[i] + d(rng) * noise / std::sqrt(float(VECTOR_DIM));
    return unit(v);
  }
  qv::core::Result<std::vector<float>> embed_query(std::string_view t) override { return vec(t, 0.3f); }
  qv::core::Result<std::vector<std::vector<float>>> embed_passages(const std::vector<std::string>& t) override {
    std::vector<std::vector<float>> out;
    for (const auto& s : t) out.push_back(vec(s, 1.5f));
    return out;
  }
};

// Generated text: Latin words of a Zipf-like vocabulary and, in one chunk of ten, Chinese.
struct TextGen {
  std::vector<std::string> words;
  std::vector<std::string> hanzi;
  std::mt19937_64 rng{7};
  TextGen() {
    const char* syll[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "pe", "da", "qu", "ze", "bo", "fi", "gu"};
    for (int w = 0; w < 30000; ++w) {
      std::string s;
      int n = 1 + w % 4, x = w;
      for (int k = 0; k < n + 1; ++k, x /= 15) s += syll[x % 15];
      words.push_back(s);
    }
    for (char32_t c = 0x4E00; c < 0x4E00 + 3000; ++c) {
      std::string u;
      u += char(0xE0 | (c >> 12));
      u += char(0x80 | ((c >> 6) & 0x3F));
      u += char(0x80 | (c & 0x3F));
      hanzi.push_back(u);
    }
  }
  std::size_t zipf(std::size_t n) {
    std::uniform_real_distribution<double> u(0, 1);
    return static_cast<std::size_t>(std::pow(u(rng), 3.0) * n) % n;
  }
  std::string chunk() {
    std::string t;
    if (rng() % 10 == 0) {
      for (int k = 0; k < 60; ++k) t += hanzi[zipf(hanzi.size())];
      return t;
    }
    for (int k = 0; k < 30; ++k) t += words[zipf(words.size())] + " ";
    return t;
  }
};

struct Fixture {
  fs::path dir;
  std::shared_ptr<HashEmbedder> embedder = std::make_shared<HashEmbedder>();
  IndexHandle idx;
};

IndexHandle open_at(const fs::path& dir, std::shared_ptr<TextEmbedder> e, bool int8) {
  auto r = open_vector_index(
      dir / kIndexDbName, [e]() -> qv::core::Result<std::shared_ptr<TextEmbedder>> { return e; }, int8);
  if (!r) {
    fmt::print(stderr, "open failed: {}\n", r.error().message);
    std::exit(1);
  }
  return *r;
}

void fill(VectorIndex& idx, HashEmbedder& emb, TextGen& gen, std::size_t chunks, bool int8) {
  std::lock_guard lock(idx.conn.mu);
  Db& db = idx.conn.value;
  (void)db.exec("BEGIN");
  auto st = db.prepare(
      "INSERT INTO file_chunks (file_path, chunk_index, vector, content_hash, modified_at, file_size, indexed_at,"
      " file_type, content_preview, chunk_text) VALUES (?1, ?2, ?3, 'h', 1, 1, 1, 'txt', '', ?4)");
  auto meta = db.prepare("INSERT INTO file_meta (file_path, content_hash, modified_at) VALUES (?1, 'h', 1)");
  std::string path;
  for (std::size_t r = 0; r < chunks; ++r) {
    const std::size_t file = r / kChunksPerFile;
    if (r % kChunksPerFile == 0) {
      path = fmt::format("/bench/root/folder{}/file{}.txt", file % 97, file);
      meta->bind(1, path);
      (void)meta->step();
      meta->reset();
    }
    std::string text = gen.chunk();
    auto blob = encode_vector(emb.vec(text, 1.5f), int8);
    st->bind(1, path);
    st->bind(2, static_cast<std::int64_t>(r % kChunksPerFile));
    st->bind_blob(3, blob.data(), blob.size());
    st->bind(4, text);
    if (st->step() != SQLITE_DONE) {
      fmt::print(stderr, "insert failed: {}\n", db.errmsg());
      std::exit(1);
    }
    st->reset();
    if (r % 100000 == 99999) (void)db.exec("COMMIT; BEGIN");
  }
  (void)db.exec("COMMIT");
}

double time_search(VectorIndex& idx, const std::string& q) {
  const auto t0 = Clock::now();
  auto r = semantic_search_root(idx, q, kLimit);
  const double took = ms(Clock::now() - t0);
  if (!r) {
    fmt::print(stderr, "search failed: {}\n", r.error().message);
    std::exit(1);
  }
  return took;
}

fs::path keep_dir;
bool load_only = false;
bool check_keywords = false;

void check_keyword_lists(VectorIndex& idx, const std::vector<std::string>& queries) {
  std::size_t same = 0, checked = 0;
  for (const auto& q : queries) {
    for (std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{7}, 3 * kLimit, std::uint64_t{3000}}) {
      auto got = keyword_search(idx, q, limit);
      auto want = qv::test::plain_keyword_list(idx, q, limit);
      ++checked;
      bool eq = got.has_value() == want.has_value() && (!got || got->size() == want->size());
      for (std::size_t i = 0; eq && got && i < got->size(); ++i)
        eq = (*got)[i].file_path == (*want)[i].file_path && (*got)[i].score == (*want)[i].score;
      if (eq) ++same;
      else
        fmt::print("  keyword list differs: \"{}\" limit {} ({} against {} hits)\n", q, limit,
                   got ? got->size() : 0, want ? want->size() : 0);
    }
  }
  fmt::print("  keyword lists equal to the plain queries: {} of {}\n", same, checked);
}

// The process's CPU time, all threads together, in milliseconds.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Cost {
  double wall = 0, cpu = 0;  // milliseconds; the CPU of every thread of the process
};

template <class Fn>
Cost cost_of(Fn&& fn) {
  const double c0 = cpu_ms();
  const auto t0 = Clock::now();
  fn();
  return {ms(Clock::now() - t0), cpu_ms() - c0};
}

// What no exact ranked list can go below: counting the full-text matches of the list's
// expression, its rowid range cut over one connection per core, with nothing ranked, read or
// joined. Ranking by bm25 needs every match visited, to count each phrase's rows, and each row's
// phrase instances read: the second floor reads them through the table's own function interface,
// as bm25 does, and keeps nothing.
struct MatchFloor {
  std::vector<Db> conns;
  explicit MatchFloor(const fs::path& db) {
    for (unsigned k = 0; k < std::max(1u, std::thread::hardware_concurrency()); ++k)
      if (auto c = Db::open(db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX)) {
        register_fts5_function(*c, "qv_bench_instances",
                               [](const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int,
                                  sqlite3_value**) {
                                 int n = 0;
                                 if (int rc = api->xInstCount(fts, &n); rc != SQLITE_OK)
                                   return sqlite3_result_error_code(ctx, rc);
                                 sqlite3_result_int(ctx, n);
                               });
        conns.push_back(std::move(*c));
      }
  }
  std::optional<Cost> time(const std::string& query, bool instances = false) {
    const std::string expr = qv::test::plain_keyword_expression(std::string(qv::core::trim_white_space(query)));
    if (expr.empty() || conns.empty()) return std::nullopt;
    std::int64_t hi = 0;
    if (auto st = conns[0].prepare("SELECT max(id) FROM file_chunks"); st && st->step() == SQLITE_ROW) hi = st->i64(0);
    const auto ranges = id_ranges(1, hi, conns.size());
    const char* sql =
        instances ? "SELECT count(n) FROM (SELECT qv_bench_instances(file_chunks_fts) AS n FROM file_chunks_fts "
                    "WHERE file_chunks_fts MATCH ?1 AND rowid >= ?2 AND rowid <= ?3 LIMIT -1)"
                  : "SELECT count(*) FROM file_chunks_fts WHERE file_chunks_fts MATCH ?1 AND rowid >= ?2 AND rowid <= ?3";
    std::atomic<bool> ok{true};  // set false by any of the threads
    const Cost c = cost_of([&] {
      std::vector<std::thread> threads;
      for (std::size_t k = 0; k < ranges.size(); ++k)
        threads.emplace_back([&, k] {
          auto st = conns[k].cached(sql);
          if (!st) return void(ok = false);
          (*st)->bind(1, expr);
          (*st)->bind(2, ranges[k].first);
          (*st)->bind(3, ranges[k].second);
          if ((*st)->step() != SQLITE_ROW) ok = false;
          (*st)->reset();
        });
      for (auto& t : threads) t.join();
    });
    if (!ok) return std::nullopt;
    return c;
  }
};

void search_sizes(std::size_t chunks) {
  Fixture f;
  f.dir = fs::temp_directory_path() / fmt::format("qv-bench-index-{}-{}", getpid(), chunks);
  fs::create_directories(f.dir);
  TextGen gen;
  // With --keep the filled index is kept and copied for the next run (the generator is seeded,
  // so the copy holds what a fresh fill would).
  const fs::path kept = keep_dir.empty() ? fs::path() : keep_dir / fmt::format("int8-{}", chunks);
  if (kept.empty() || !fs::exists(kept / kIndexDbName)) {
    const fs::path at = kept.empty() ? f.dir : kept;
    fs::create_directories(at);
    auto idx = open_at(at, f.embedder, true);
    const auto t0 = Clock::now();
    fill(*idx, *f.embedder, gen, chunks, true);
    fmt::print("\n== {} chunks (int8, {} per file): fill {:.1f} s\n", chunks, kChunksPerFile,
               ms(Clock::now() - t0) / 1000);
  } else {
    fmt::print("\n== {} chunks (int8, {} per file): kept index\n", chunks, kChunksPerFile);
    if (!load_only)
      for (std::size_t r = 0; r < chunks; ++r) (void)gen.chunk();  // the generator where the fill left it
  }
  if (!kept.empty()) fs::copy_file(kept / kIndexDbName, f.dir / kIndexDbName, fs::copy_options::overwrite_existing);
  // The file written back first: a program starts on an index at rest, not on one being flushed.
  ::sync();
  if (load_only) {
    // The first search after start only, several times from a fresh handle each.
    std::vector<double> loads;
    for (int run = 0; run < 5; ++run) {
      f.idx = open_at(f.dir, f.embedder, true);
      auto v = f.embedder->embed_query(gen.words[run]);
      const auto t0 = Clock::now();
      (void)vector_list(*f.idx, *v, 3 * kLimit);
      loads.push_back(ms(Clock::now() - t0));
      f.idx.reset();
    }
    fmt::print("vector part: first search after start (load) {:.1f} ms median of 5 ({:.1f} .. {:.1f}; first {:.1f})\n",
               pct(loads, 0.5), pct(loads, 0), pct(loads, 1), loads[0]);
    std::error_code ec;
    fs::remove_all(f.dir, ec);
    return;
  }
  // A fresh handle stands for a fresh start of the program.
  f.idx = open_at(f.dir, f.embedder, true);
  std::vector<std::string> queries;
  for (int i = 0; i < 20; ++i) queries.push_back(gen.words[(i * 131) % 2000] + " " + gen.words[(i * 17) % 500]);
  // The vector part alone shows the copy's load and updates; the whole search adds the keyword lists.
  auto time_vector = [&](const std::string& q) {
    auto v = f.embedder->embed_query(q);
    const auto t0 = Clock::now();
    (void)vector_list(*f.idx, *v, 3 * kLimit);
    return ms(Clock::now() - t0);
  };
  const double first = time_vector(queries[0]);
  std::vector<double> steady, steady_whole;
  for (const auto& q : queries) steady.push_back(time_vector(q));
  for (const auto& q : queries) steady_whole.push_back(time_search(*f.idx, q));

  // Commits of 500 files by the writer (8 chunks each), each followed by one search.
  std::vector<double> after_commit, after_commit_whole;
  const fs::path files = f.dir / "files";
  fs::create_directories(files);
  for (int round = 0; round < 6; ++round) {
    std::vector<ExtractedFile> batch;
    for (int k = 0; k < 500; ++k) {
      std::string text;
      for (std::size_t c = 0; c < kChunksPerFile; ++c) text += gen.chunk() + "\n\n";
      auto p = files / fmt::format("r{}-{}.txt", round, k);
      std::ofstream(p) << text;
      batch.push_back({p, text, "plain"});
    }
    auto w = index_file_batch(*f.idx, batch);
    if (!w) {
      fmt::print(stderr, "write failed: {}\n", w.error().message);
      std::exit(1);
    }
    if (round % 2 == 0) after_commit.push_back(time_vector(queries[round + 1]));
    else after_commit_whole.push_back(time_search(*f.idx, queries[round + 1]));
  }
  {
    std::lock_guard lock(f.idx->read_conn.mu);
    fmt::print("vector part: first search after start (load) {:.1f} ms; steady p50 {:.1f} ms; first search after a "
               "500-file commit {:.1f} / {:.1f} / {:.1f} ms (full loads {}, updates {})\n",
               first, pct(steady, 0.5), after_commit[0], after_commit[1], after_commit[2],
               f.idx->cache->stats().full_loads, f.idx->cache->stats().updates);
    fmt::print("whole search: steady p50 {:.1f} ms; first after a 500-file commit {:.1f} / {:.1f} / {:.1f} ms\n",
               pct(steady_whole, 0.5), after_commit_whole[0], after_commit_whole[1], after_commit_whole[2]);
  }

  // The whole search by query kind against its vector part alone (one variant each).
  struct Kind {
    const char* name;
    std::vector<std::string> queries;
  };
  std::vector<Kind> kinds = {{"multi-word Latin", {}}, {"four CJK", {}}, {"two CJK", {}}, {"absent words", {}},
                             {"one short word", {}}};
  for (int i = 0; i < 15; ++i) {
    kinds[0].queries.push_back(gen.words[(i * 37) % 300] + " " + gen.words[(i * 53) % 3000] + " " +
                               gen.words[(i * 11) % 30000]);
    kinds[1].queries.push_back(gen.hanzi[(i * 7) % 40] + gen.hanzi[(i * 13) % 400] + gen.hanzi[(i * 3) % 30] +
                               gen.hanzi[(i * 29) % 2000]);
    kinds[2].queries.push_back(gen.hanzi[(i * 7) % 100] + gen.hanzi[(i * 13) % 1000]);
    kinds[3].queries.push_back(fmt::format("xylophone{} quixotic{} zephyr", i, i));
    kinds[4].queries.push_back(gen.words[(i * 41) % 60].substr(0, 4));
  }
  const auto& vector_part = steady;
  MatchFloor floor(f.dir / kIndexDbName);
  // What a user waits for also holds the query's own embedding, timed with the stand-in of real
  // cost (the index's vectors come from the hashing embedder, so only its time is taken).
  static const std::optional<EmbeddingModel> query_model = []() -> std::optional<EmbeddingModel> {
    auto file = real_cost_model();
    if (!file) return std::nullopt;
    auto m = load_model(*file, fixture("tokenizer.json"), default_intra_op_threads());
    if (!m) return std::nullopt;
    return std::move(*m);
  }();
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (const auto& k : kinds) {
    std::vector<double> t, bare, wait, inst, cpu_whole, cpu_vector, cpu_inst, least;
    for (const auto& q : k.queries) {
      Cost whole = cost_of([&] { (void)time_search(*f.idx, q); });
      t.push_back(whole.wall);
      cpu_whole.push_back(whole.cpu);
      auto v = f.embedder->embed_query(q);
      const Cost vec = cost_of([&] { (void)vector_list(*f.idx, *v, 3 * kLimit); });
      cpu_vector.push_back(vec.cpu);
      if (auto b = floor.time(q)) bare.push_back(b->wall);
      if (auto n = floor.time(q, true)) {
        inst.push_back(n->wall);
        cpu_inst.push_back(n->cpu);
        // Both halves of a whole search run side by side on the same cores.
        least.push_back((n->cpu + vec.cpu) / cores);
      }
      if (query_model) {
        const auto e0 = Clock::now();
        (void)embed_query(*query_model, q);
        wait.push_back(whole.wall + ms(Clock::now() - e0));
      }
    }
    fmt::print("  {:<18} p50 {:7.1f} ms  p95 {:7.1f} ms  ({:.1f}x the vector part)", k.name, pct(t, 0.5),
               pct(t, 0.95), pct(t, 0.5) / pct(vector_part, 0.5));
    if (!bare.empty())
      fmt::print("; matching alone on {} connections p50 {:.1f} ms ({:.1f}x); whole / matching alone {:.2f}x",
                 floor.conns.size(), pct(bare, 0.5), pct(bare, 0.5) / pct(vector_part, 0.5),
                 pct(t, 0.5) / pct(bare, 0.5));
    if (!inst.empty())
      fmt::print("; with each row's instances read p50 {:.1f} ms; CPU per search p50: whole {:.0f}, vector part "
                 "{:.0f}, instances read {:.0f} core-ms; least a whole can take on {} cores (instances read + "
                 "vector part) p50 {:.1f} ms, whole / that {:.2f}x",
                 pct(inst, 0.5), pct(cpu_whole, 0.5), pct(cpu_vector, 0.5), pct(cpu_inst, 0.5), cores,
                 pct(least, 0.5), pct(t, 0.5) / pct(least, 0.5));
    if (!wait.empty()) fmt::print("; a user's wait with the query's embedding p95 {:.1f} ms", pct(wait, 0.95));
    fmt::print("\n");
  }
  if (check_keywords) {
    std::vector<std::string> all = queries;
    for (const auto& k : kinds) all.insert(all.end(), k.queries.begin(), k.queries.end());
    for (int i = 0; i < 10; ++i) all.push_back(gen.words[i] + " " + gen.words[i + 1]);  // the commonest words
    check_keyword_lists(*f.idx, all);
  }
  std::fflush(stdout);
  f.idx.reset();
  std::error_code ec;
  fs::remove_all(f.dir, ec);
}

void memory_over_budget(std::size_t budget_mib) {
  Fixture f;
  f.dir = fs::temp_directory_path() / fmt::format("qv-bench-index-mem-{}", getpid());
  fs::create_directories(f.dir);
  TextGen gen;
  const std::size_t budget = budget_mib << 20;
  // Four times the budget in float32 vectors.
  const std::size_t chunks = 4 * budget / (VECTOR_DIM * 4);
  {
    auto idx = open_at(f.dir, f.embedder, false);
    fill(*idx, *f.embedder, gen, chunks, false);
  }
  set_vector_cache_budget(budget);
  f.idx = open_at(f.dir, f.embedder, false);
  const long before = qv::bench::status_kib("VmRSS:");
  qv::bench::reset_peak_rss();
  std::vector<double> t;
  for (int i = 0; i < 10; ++i) t.push_back(time_search(*f.idx, gen.words[i * 7] + " " + gen.words[i * 3]));
  const long peak = qv::bench::status_kib("VmHWM:");
  bool streaming;
  {
    std::lock_guard lock(f.idx->read_conn.mu);
    streaming = f.idx->cache->streaming();
  }
  fmt::print("\n== float32 index of {} chunks ({:.0f} MiB of vectors), budget {} MiB: streaming {}, search p50 "
             "{:.1f} ms, peak memory growth {:.1f} MiB ({:.0f}% of the budget)\n",
             chunks, chunks * VECTOR_DIM * 4 / 1048576.0, budget_mib, streaming, pct(t, 0.5),
             (peak - before) / 1024.0, 100.0 * (peak - before) * 1024.0 / budget);
  std::fflush(stdout);
  f.idx.reset();
  std::error_code ec;
  fs::remove_all(f.dir, ec);
}

// ---- build of a generated tree with the tiny model --------------------------------------

struct CountingSink : qv::core::EventSink {
  std::atomic<bool> finished{false};
  void emit_raw(std::string_view event, std::string payload) noexcept override {
    if (event == "index-progress" && payload.find("\"finished\":true") != std::string::npos) finished = true;
  }
};

fs::path fixture(const char* name) { return fs::path(QV_BINARY_DIR) / "fixtures" / "embed" / name; }

// The stand-in of real cost (the downloaded model's shape, random weights), made by tools/ on
// first use: about 100 MB, so it is kept out of the build and the repository.
std::optional<fs::path> real_cost_model() {
  const fs::path dir = fs::path(QV_BINARY_DIR) / "fixtures" / "bench_model";
  if (!fs::exists(dir / "model.onnx")) {
    const std::string cmd = fmt::format("/usr/bin/python3 '{}/tools/make_bench_model.py' --tokenizer '{}' --out '{}'",
                                        QV_SOURCE_DIR, fixture("tokenizer.json").string(), dir.string());
    fmt::print("making the stand-in of real cost: {}\n", cmd);
    std::fflush(stdout);
    if (std::system(cmd.c_str()) != 0 || !fs::exists(dir / "model.onnx")) return std::nullopt;
  }
  return dir / "model.onnx";
}

// CPU seconds of each live thread named `name`, by thread id, from /proc. Threads that have
// ended are gone from there, so the caller samples while they run and keeps the last figure.
void sample_thread_cpu(const char* name, std::unordered_map<long, double>& cpu) {
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    std::ifstream st(e.path() / "stat");
    std::string line;
    std::getline(st, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    // Fields after the name: state is field 3; utime and stime are 14 and 15.
    for (int f = 3; f <= 15 && rest >> field; ++f) {
      if (f == 14) utime = std::stod(field);
      if (f == 15) stime = std::stod(field);
    }
    cpu[std::stol(e.path().filename().string())] = (utime + stime) / tick;
  }
}

struct TreeBuild {
  std::size_t chunks = 0;
  double build_s = 0, engine_before_s = 0, engine_after_s = 0, build_thread_cpu_s = 0;
  std::vector<double> searches_ms;
  // The same searches by query kind: what a user waits for, the query's embedding included.
  std::vector<std::pair<std::string, std::vector<double>>> by_kind;
};

// Queries of each kind cut from the tree's own lines, so that the words and characters are there.
std::vector<std::pair<std::string, std::vector<std::string>>> build_queries(const std::vector<std::string>& lines) {
  std::vector<std::pair<std::string, std::vector<std::string>>> kinds = {
      {"multi-word Latin", {}}, {"four CJK", {}}, {"two CJK", {}}, {"absent words", {}}, {"one short word", {}}};
  for (std::size_t i = 0; i < lines.size() && (kinds[0].second.size() < 15 || kinds[1].second.size() < 15); ++i) {
    const std::u32string l = qv::core::utf8_to_u32(lines[(i * 97) % lines.size()]);
    std::vector<std::u32string> words;
    std::u32string cjk;
    for (std::size_t k = 0, start = 0; k <= l.size(); ++k) {
      const bool latin = k < l.size() && l[k] < 0x80 && std::isalpha(static_cast<int>(l[k]));
      if (k < l.size() && l[k] >= 0x4E00 && l[k] < 0xA000 && cjk.size() < 4) cjk += l[k];
      else if (cjk.size() < 4) cjk.clear();
      if (latin) continue;
      if (k - start >= 4) words.push_back(l.substr(start, k - start));
      start = k + 1;
    }
    if (words.size() >= 3 && kinds[0].second.size() < 15) {
      kinds[0].second.push_back(qv::core::u32_to_utf8(words[0] + U' ' + words[1] + U' ' + words[2]));
      kinds[4].second.push_back(qv::core::u32_to_utf8(words[1].substr(0, 4)));
    }
    if (cjk.size() == 4 && kinds[1].second.size() < 15) {
      kinds[1].second.push_back(qv::core::u32_to_utf8(cjk));
      kinds[2].second.push_back(qv::core::u32_to_utf8(cjk.substr(1, 2)));
    }
  }
  for (int i = 0; i < 15; ++i) kinds[3].second.push_back(fmt::format("xylophone{} quixotic{} zephyr", i, i));
  std::erase_if(kinds, [](const auto& k) { return k.second.empty(); });
  return kinds;
}

// Builds the index of a generated text tree with the given model and times the embedding engine
// alone on the same chunks, grouped as the build groups them, right before and right after.
std::optional<TreeBuild> build_tree(std::size_t files, const fs::path& model_file) {
  auto home = fs::temp_directory_path() / fmt::format("qv-bench-build-{}", getpid());
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  auto mdir = model_dir();
  fs::create_directories(*mdir);
  fs::create_symlink(model_file, *mdir / kModelFileName);
  fs::create_symlink(fixture("tokenizer.json"), *mdir / kTokenizerFileName);

  // Text files of one to twelve paragraphs cut from the tokenizer's test lines.
  std::vector<std::string> lines;
  {
    std::ifstream in(fixture("tokenizer_lines.txt"));
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) lines.push_back(l);
  }
  const fs::path root = home / "tree";
  std::mt19937_64 rng(5);
  std::vector<std::pair<fs::path, std::string>> written;
  for (std::size_t i = 0; i < files; ++i) {
    auto dir = root / fmt::format("d{}", i % 200);
    if (i < 200) fs::create_directories(dir);
    std::string text;
    const std::size_t paras = 1 + rng() % 12;
    for (std::size_t p = 0; p < paras; ++p) {
      for (int k = 0; k < 4; ++k) text += lines[rng() % lines.size()] + " ";
      text += fmt::format("item {} part {}\n\n", i, p);
    }
    auto path = dir / fmt::format("f{}.txt", i);
    std::ofstream(path) << text;
    written.emplace_back(path, std::move(text));
  }

  // The build's grouping: batches of files in walk order, each batch's distinct chunk texts
  // sorted by length and sent in groups.
  std::sort(written.begin(), written.end());
  std::vector<std::vector<std::string>> groups;
  std::size_t chunk_count = 0;
  for (std::size_t b = 0; b < written.size(); b += FULLTEXT_BATCH) {
    std::vector<std::string> distinct;
    std::unordered_map<std::string, bool> seen;
    for (std::size_t f = b; f < std::min(written.size(), b + FULLTEXT_BATCH); ++f) {
      auto prepared = prepare_file_chunks(written[f].first, written[f].first.string(), written[f].second, "text", 0);
      if (!prepared) continue;
      chunk_count += prepared->chunks.size();
      for (auto& c : prepared->chunks)
        if (seen.emplace(c, true).second) distinct.push_back(c);
    }
    std::stable_sort(distinct.begin(), distinct.end(), [](const std::string& a, const std::string& c) {
      return qv::core::count_chars(a) < qv::core::count_chars(c);
    });
    for (std::size_t g = 0; g < distinct.size(); g += EMBED_GROUP)
      groups.emplace_back(distinct.begin() + g, distinct.begin() + std::min(distinct.size(), g + EMBED_GROUP));
  }
  auto model = load_shared_model(*mdir / kModelFileName, *mdir / kTokenizerFileName);
  if (!model) {
    fmt::print(stderr, "model refused: {}\n", model.error().message);
    return std::nullopt;
  }
  auto time_engine = [&] {
    ::sync();  // write-back of the tree or the index does not count against the engine
    const auto e0 = Clock::now();
    for (const auto& g : groups) (void)embed_passages(*model, g);
    return ms(Clock::now() - e0) / 1000;
  };
  TreeBuild out;
  out.engine_before_s = time_engine();

  auto state = std::make_shared<VectorIndexState>();
  CountingSink sink;
  std::unordered_map<long, double> build_cpu;
  const auto t0 = Clock::now();
  auto started = build_vector_index(sink, state, root.string(), true);
  if (!started) {
    fmt::print(stderr, "build refused: {}\n", started.error().message);
    return std::nullopt;
  }
  IndexHandle idx;
  {
    std::lock_guard lock(state->mu);
    idx = get_or_open_index(state->record, root.string(), true).value_or(nullptr);
  }
  // Searches of every kind in turn; each one's time is a user's whole wait, embedding included.
  const auto queries = build_queries(lines);
  for (const auto& [name, _] : queries) out.by_kind.push_back({name, {}});
  for (std::size_t n = 0; !sink.finished; ++n) {
    const auto s0 = Clock::now();
    if (idx) {
      const auto& [name, list] = queries[n % queries.size()];
      auto r = semantic_search_root(*idx, list[(n / queries.size()) % list.size()], kLimit);
      if (r) {
        out.searches_ms.push_back(ms(Clock::now() - s0));
        out.by_kind[n % queries.size()].second.push_back(out.searches_ms.back());
      }
    }
    sample_thread_cpu("index-build", build_cpu);
    std::this_thread::sleep_until(s0 + std::chrono::milliseconds(100));
  }
  wait_for_index_builds();
  out.build_s = ms(Clock::now() - t0) / 1000;
  for (auto& [tid, s] : build_cpu) out.build_thread_cpu_s += s;
  {
    std::lock_guard lock(idx->read_conn.mu);
    auto st = idx->read_conn.value.prepare("SELECT count(*) FROM file_chunks WHERE chunk_index >= 0");
    if (st->step() == SQLITE_ROW) out.chunks = static_cast<std::size_t>(st->i64(0));
  }
  if (out.chunks != chunk_count)
    fmt::print("   note: the build stored {} chunks, the bench cut {}\n", out.chunks, chunk_count);
  out.engine_after_s = time_engine();
  idx.reset();
  state.reset();
  std::error_code ec;
  fs::remove_all(home, ec);
  return out;
}

void print_build(const char* what, std::size_t files, const TreeBuild& b) {
  const double rate = b.chunks / b.build_s, before = b.chunks / b.engine_before_s, after = b.chunks / b.engine_after_s;
  fmt::print("\n== build of {} generated text files with {}: {} chunks in {:.1f} s = {:.1f} chunks/s\n", files, what,
             b.chunks, b.build_s, rate);
  fmt::print("   engine alone on the same chunks, grouped as the build groups them: {:.1f} passages/s before, "
             "{:.1f} after; build / engine = {:.3f} (of the mean), {:.3f} (of the faster)\n",
             before, after, rate / ((before + after) / 2), rate / std::max(before, after));
  fmt::print("   the build thread (walk and writer): {:.1f} s of CPU = {:.0f} us per chunk = {:.0f} s per 1M chunks\n",
             b.build_thread_cpu_s, b.build_thread_cpu_s * 1e6 / b.chunks, b.build_thread_cpu_s * 1e6 / b.chunks);
  fmt::print("   searches every 100 ms during the build: {} searches, p50 {:.1f} ms, p95 {:.1f} ms\n",
             b.searches_ms.size(), pct(b.searches_ms, 0.5), pct(b.searches_ms, 0.95));
  for (const auto& [name, t] : b.by_kind)
    if (!t.empty())
      fmt::print("     {:<18} a user's wait during the build: {} searches, p50 {:.1f} ms, p95 {:.1f} ms\n", name,
                 t.size(), pct(t, 0.5), pct(t, 0.95));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {100000, 1000000};
  std::size_t tree = 20000, real_tree = 300, budget_mib = 64;
  bool skip_build = false, skip_search = false, skip_memory = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--sizes") && i + 1 < argc) {
      sizes.clear();
      for (char* p = std::strtok(argv[++i], ","); p; p = std::strtok(nullptr, ",")) sizes.push_back(std::stoul(p));
    } else if (!std::strcmp(argv[i], "--tree") && i + 1 < argc) {
      tree = std::stoul(argv[++i]);
    } else if (!std::strcmp(argv[i], "--real-cost-tree") && i + 1 < argc) {
      real_tree = std::stoul(argv[++i]);
    } else if (!std::strcmp(argv[i], "--budget-mib") && i + 1 < argc) {
      budget_mib = std::stoul(argv[++i]);
    } else if (!std::strcmp(argv[i], "--keep") && i + 1 < argc) {
      keep_dir = argv[++i];
    } else if (!std::strcmp(argv[i], "--load-only")) {
      load_only = skip_build = true;
    } else if (!std::strcmp(argv[i], "--skip-build")) {
      skip_build = true;
    } else if (!std::strcmp(argv[i], "--check-keywords")) {
      check_keywords = true;
    } else if (!std::strcmp(argv[i], "--skip-search")) {
      skip_search = true;
    } else if (!std::strcmp(argv[i], "--skip-memory")) {
      skip_memory = true;
    }
  }
  fmt::print("{} hardware threads, result limit {}\n", std::thread::hardware_concurrency(), kLimit);
  if (!skip_search)
    for (auto n : sizes) search_sizes(n);
  if (load_only) return 0;
  if (!skip_memory) memory_over_budget(budget_mib);
  if (skip_build) return 0;
  if (real_tree > 0) {
    if (auto model = real_cost_model())
      if (auto b = build_tree(real_tree, *model)) print_build("the stand-in of real cost", real_tree, *b);
  }
  // The tiny model costs about what the writer does per chunk: this build shows the writer's
  // capacity, not the model's.
  if (tree > 0)
    if (auto b = build_tree(tree, fixture("model.onnx"))) print_build("the tiny model", tree, *b);
}
