// Times semantic search in one index against a plain in-memory exact scan of the same stored
// vectors, at several index sizes, and checks that both give the same vector list.
//
//   semantic_search [--sizes 10000,100000,1000000] [--queries 25]
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_util.hpp"
#include "index/index_search.hpp"
#include "index/vector_scan.hpp"
#include "index/vector_store.hpp"

using namespace qv::index;
namespace fs = std::filesystem;
using qv::bench::Clock;
using qv::bench::ms;
using qv::bench::unit;
// Each size gets a fresh index in a temporary directory. Chunk vectors are drawn around shared
// random topics, encoded once, and written both to the index's table and to an in-memory
// reference. The same queries then go through the full search, the vector list alone and the
// reference scan, each timed apart. Scores are compared exactly, so one differing list ends the
// process with status 2 once that size has been reported and cleaned up, and later sizes don't
// run.
const auto p50 = qv::bench::median;

namespace {

constexpr std::size_t kChunksPerFile = 8;
constexpr std::size_t kTopics = 64;
constexpr std::uint64_t kLimit = 20;

// Answers each query text with the vector prepared for it.
struct FixedEmbedder : TextEmbedder {
  // Keyed by the exact query text; run must add a text here before searching for it, as an unknown
  // one is answered with an error.
  std::unordered_map<std::string, std::vector<float>> queries;
  qv::core::Result<std::vector<float>> embed_query(std::string_view t) override {
    auto it = queries.find(std::string(t));
    if (it == queries.end()) return std::unexpected(qv::core::AppErrorKind::other("unknown query"));
    return it->second;
  }
  qv::core::Result<std::vector<std::vector<float>>> embed_passages(const std::vector<std::string>&) override {
    return std::unexpected(qv::core::AppErrorKind::other("not used"));
  }
};

std::vector<float> gaussian(std::mt19937_64& rng, float scale) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(VECTOR_DIM);
  for (float& x : v) x = d(rng) * scale;
  return v;
}

std::vector<float> near(const std::vector<float>& topic, std::mt19937_64& rng, float noise) {
  auto v = unit(gaussian(rng, 1.0f));
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = topic[i] + v[i] * noise;
  return unit(v);
}

// The plain reference: row by row over the stored int8 vectors, float32 sums in index order,
// best chunk per file, then the floor, the window, the order and the cut of the vector list.
struct Reference {
  std::vector<std::int8_t> rows;  // row-major, VECTOR_DIM per row
  // One entry per row, an index into files.
  std::vector<std::uint32_t> file_of;
  std::vector<std::string> files;

  std::vector<std::pair<std::string, float>> scan(const std::vector<float>& q, std::size_t keep) const {
    // Minus infinity marks a file with no chunk at or above the floor; the final filter drops it.
    std::vector<float> best(files.size(), -INFINITY);
    const std::size_t n = rows.size() / VECTOR_DIM;
    for (std::size_t r = 0; r < n; ++r) {
      const std::int8_t* v = rows.data() + r * VECTOR_DIM;
      float s = 0.0f;
      // Float addition depends on order, so reordering or fusing these sums could change the last
      // bits and make same_list report a difference.
      for (std::size_t i = 0; i < VECTOR_DIM; ++i) s += static_cast<float>(v[i]) * q[i];
      // A stored 127 counts as 1.0.
      s /= 127.0f;
      if (s >= SIMILARITY_FLOOR && s > best[file_of[r]]) best[file_of[r]] = s;
    }
    float top = -INFINITY;
    for (float b : best) top = std::max(top, b);
    std::vector<std::pair<std::uint32_t, float>> hits;
    for (std::uint32_t f = 0; f < best.size(); ++f)
      if (best[f] >= SIMILARITY_FLOOR && best[f] >= top - SIMILARITY_WINDOW) hits.emplace_back(f, best[f]);
    // Keeps begin() + keep inside the vector when fewer files pass than were asked for.
    keep = std::min(keep, hits.size());
    // Files with equal scores come out in no defined order, which is why same_list accepts swapped
    // ties.
    std::partial_sort(hits.begin(), hits.begin() + keep, hits.end(),
                      [](auto& a, auto& b) { return a.second > b.second; });
    std::vector<std::pair<std::string, float>> out;
    for (std::size_t i = 0; i < keep; ++i) out.emplace_back(files[hits[i].first], hits[i].second);
    return out;
  }
};

// Same files in the same order, allowing only exactly equal scores to trade places.
bool same_list(const std::vector<ListHit>& got, const std::vector<std::pair<std::string, float>>& want) {
  if (got.size() != want.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Scores must agree position by position. With a and b both at 0.8, the orders a, b and b, a
    // pass; a at 0.8 and b at 0.7 may not be swapped.
    if (got[i].score != want[i].second) return false;
    if (got[i].file_path != want[i].first) {
      bool tie = false;
      for (auto& w : want)
        if (w.first == got[i].file_path && w.second == got[i].score) tie = true;
      if (!tie) return false;
    }
  }
  return true;
}

void run(std::size_t chunks, std::size_t query_count) {
  // Seeding with the size gives the same data each time that size is run.
  std::mt19937_64 rng(chunks);
  auto dir = fs::temp_directory_path() / fmt::format("qv-bench-search-{}-{}", getpid(), chunks);
  fs::create_directories(dir);
  // Shared with the index, so queries added after opening are seen by its searches.
  auto embedder = std::make_shared<FixedEmbedder>();
  auto opened = open_vector_index(
      dir / kIndexDbName, [&]() -> qv::core::Result<std::shared_ptr<TextEmbedder>> { return embedder; },
      true);
  if (!opened) {
    fmt::print(stderr, "open failed: {}\n", opened.error().message);
    std::exit(1);
  }
  VectorIndex& idx = **opened;

  std::vector<std::vector<float>> topics;
  for (std::size_t t = 0; t < kTopics; ++t) topics.push_back(unit(gaussian(rng, 1.0f)));
  std::vector<std::string> words;
  // 7919 and 100003 share no factor, so the 4000 words are all distinct; w = 13 gives 102947 %
  // 100003 = 2944, hence "w2944x13".
  for (int w = 0; w < 4000; ++w) words.push_back(fmt::format("w{}x{}", w * 7919 % 100003, w % 17));

  Reference ref;
  auto t0 = Clock::now();
  {
    // The rows bypass the index's own calls, so its connection stays locked for the whole
    // transaction.
    std::lock_guard lock(idx.conn.mu);
    Db& db = idx.conn.value;
    (void)db.exec("BEGIN");
    auto st = db.prepare(
        "INSERT INTO file_chunks (file_path, chunk_index, vector, content_hash, modified_at, file_size, indexed_at,"
        " file_type, content_preview, chunk_text) VALUES (?1, ?2, ?3, 'h', 1, 1, 1, 'txt', '', ?4)");
    std::uniform_int_distribution<std::size_t> pick_word(0, words.size() - 1), pick_topic(0, kTopics - 1);
    std::uniform_real_distribution<float> pick_noise(0.9f, 2.0f);
    for (std::size_t r = 0; r < chunks; ++r) {
      // Rows 0 to 7 belong to file 0, row 8 starts file 1. Rows arrive file by file, so
      // files.back() below is the current one.
      const std::size_t file = r / kChunksPerFile;
      if (r % kChunksPerFile == 0) ref.files.push_back(fmt::format("/bench/root/folder{}/file{}.txt", file % 97, file));
      auto v = near(topics[pick_topic(rng)], rng, pick_noise(rng));
      // Encoded once for both sides, so rounding to int8 can't cause a difference between the
      // lists.
      auto blob = encode_vector(v, true);
      // scan finds row starts by multiplying with VECTOR_DIM, so each blob has to be VECTOR_DIM
      // bytes long.
      ref.rows.insert(ref.rows.end(), reinterpret_cast<const std::int8_t*>(blob.data()),
                      reinterpret_cast<const std::int8_t*>(blob.data()) + blob.size());
      ref.file_of.push_back(static_cast<std::uint32_t>(file));
      std::string text;
      for (int k = 0; k < 6; ++k) text += words[pick_word(rng)] + " ";
      st->bind(1, ref.files.back());
      st->bind(2, static_cast<std::int64_t>(r % kChunksPerFile));
      st->bind_blob(3, blob.data(), blob.size());
      st->bind(4, text);
      if (st->step() != SQLITE_DONE) {
        fmt::print(stderr, "insert failed: {}\n", db.errmsg());
        std::exit(1);
      }
      // SQLite refuses new bindings on a stepped statement until it is reset.
      st->reset();
    }
    (void)db.exec("COMMIT");
  }
  // Covers making and encoding the vectors as well as the inserts.
  const double fill_s = ms(Clock::now() - t0) / 1000;

  std::vector<std::string> queries;
  for (std::size_t i = 0; i < query_count; ++i) {
    // 131 and 4000 share no factor, so texts repeat only after 4000 queries; a repeat would
    // replace the earlier vector.
    std::string text = words[(i * 131) % words.size()];
    embedder->queries[text] = near(topics[i % kTopics], rng, 0.3f);
    queries.push_back(text);
  }

  // Read just around the first search, so the growth reported is mainly what loading adds.
  const long rss_before = qv::bench::status_kib("VmRSS:");
  t0 = Clock::now();
  (void)semantic_search_root(idx, queries[0], kLimit);  // loads the in-memory copy
  const double load_ms = ms(Clock::now() - t0);
  const long rss_after = qv::bench::status_kib("VmRSS:");

  std::vector<double> search_ms, vector_ms, ref_ms;
  std::size_t mismatches = 0, listed = 0;
  for (const auto& q : queries) {
    t0 = Clock::now();
    auto hits = semantic_search_root(idx, q, kLimit);
    search_ms.push_back(ms(Clock::now() - t0));
    if (!hits) {
      fmt::print(stderr, "search failed: {}\n", hits.error().message);
      std::exit(1);
    }
    const auto& qv = embedder->queries[q];
    t0 = Clock::now();
    // Both sides get the same cut of 3 * 20 = 60 files; different cuts would make the lists differ
    // in length.
    auto list = vector_list(idx, qv, 3 * kLimit);
    vector_ms.push_back(ms(Clock::now() - t0));
    t0 = Clock::now();
    auto want = ref.scan(qv, 3 * kLimit);
    ref_ms.push_back(ms(Clock::now() - t0));
    listed += want.size();
    // A failed vector list counts as a mismatch too.
    if (!list || !same_list(*list, want)) ++mismatches;
  }

  std::size_t cache_bytes = 0;
  {
    // The cache is read under the read connection's lock.
    std::lock_guard lock(idx.read_conn.mu);
    cache_bytes = idx.cache->memory_bytes();
  }
  fmt::print(
      "chunks {:>8}  fill {:6.1f} s  first search (load) {:8.1f} ms  p50 semantic_search_root {:7.2f} ms  "
      "p50 vector list {:7.2f} ms  p50 exact scan {:7.2f} ms  ratio {:4.2f}  cache {:6.1f} MiB  rss +{:6.1f} MiB  "
      "vector hits/query {:4.1f}  lists differing {}\n",
      chunks, fill_s, load_ms, p50(search_ms), p50(vector_ms), p50(ref_ms), p50(search_ms) / p50(ref_ms),
      cache_bytes / 1048576.0, (rss_after - rss_before) / 1024.0, double(listed) / queries.size(), mismatches);
  std::fflush(stdout);
  // Closes the index before its directory is deleted. This has to happen ahead of the exit below,
  // since std::exit doesn't destroy locals.
  opened->reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (mismatches) std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {10000, 100000, 1000000};
  std::size_t queries = 25;
  // Arguments are taken in pairs: a last flag without a value is ignored, and an unknown flag is
  // skipped along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--sizes")) {
      sizes.clear();
      // strtok cuts the argument up in place; std::stoul throws if a piece doesn't start with a
      // number.
      for (char* p = std::strtok(argv[i + 1], ","); p; p = std::strtok(nullptr, ",")) sizes.push_back(std::stoul(p));
    } else if (!std::strcmp(argv[i], "--queries")) {
      queries = std::stoul(argv[i + 1]);
    }
  }
  fmt::print("int8 index, {} chunks per file, limit {}, {} hardware threads\n", kChunksPerFile, kLimit,
             std::thread::hardware_concurrency());
  for (auto n : sizes) run(n, queries);
}
