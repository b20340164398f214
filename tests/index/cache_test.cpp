#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <map>
#include <random>

#include "index/index_maintenance.hpp"
#include "index/index_search.hpp"
#include "index/index_write.hpp"
#include "index/testing.hpp"
#include "index/vector_scan.hpp"
#include "index_fixture.hpp"

using namespace qv;
using namespace qv::test;

namespace {

// Sets the cache budget for one scope.
struct Budget {
  std::size_t before = index::vector_cache_budget();
  explicit Budget(std::size_t bytes) { index::set_vector_cache_budget(bytes); }
  ~Budget() { index::set_vector_cache_budget(before); }
};

using Snapshot = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The rows a cache loaded from nothing holds now, on a connection of its own.
Snapshot fresh_snapshot(const std::filesystem::path& db) {
  auto conn = index::Db::open(db, SQLITE_OPEN_READONLY);
  if (!conn) throw std::runtime_error(conn.error().message);
  index::VectorCache fresh;
  auto r = fresh.refresh(*conn, true);
  if (!r) throw std::runtime_error(r.error().message);
  return fresh.snapshot();
}

// Through the search's own road (what changed read on the writer's connection when that is free),
// or on the read connection alone.
Snapshot refreshed_snapshot(index::VectorIndex& idx, bool warm = true) {
  std::lock_guard lock(idx.read_conn.mu);
  auto r = warm ? index::refresh_vector_cache(idx) : idx.cache->refresh(idx.read_conn.value, idx.use_int8);
  if (!r) throw std::runtime_error(r.error().message);
  return idx.cache->snapshot();
}

std::vector<std::tuple<std::string, float, float>> results(index::VectorIndex& idx, const std::string& query) {
  auto r = index::semantic_search_root(idx, query, 10);
  if (!r) throw std::runtime_error(r.error().message);
  std::vector<std::tuple<std::string, float, float>> out;
  for (auto& h : *r) out.emplace_back(h.file_path, h.score, h.best_score);
  return out;
}

// (path, stored vector) of chunk rows, in the order of their ids.
using VectorRows = std::vector<std::pair<std::string, std::string>>;

// Stores the rows in one transaction, each file's chunks numbered from 0 in that order.
void put_vector_rows(IndexFixture& f, const VectorRows& rows) {
  std::lock_guard lock(f.idx->conn.mu);
  auto& db = f.idx->conn.value;
  ASSERT_TRUE(db.exec("BEGIN").has_value());
  auto st = db.prepare(
      "INSERT INTO file_chunks (file_path, chunk_index, vector, content_hash, modified_at, file_size,"
      " indexed_at, chunk_text) VALUES (?1, ?2, ?3, 'h', 1, 1, 1, 'x')");
  ASSERT_TRUE(st.has_value());
  std::map<std::string, std::int64_t> chunks;
  for (const auto& [path, blob] : rows) {
    st->bind(1, path);
    st->bind(2, chunks[path]++);
    st->bind_blob(3, blob.data(), blob.size());
    ASSERT_EQ(st->step(), SQLITE_DONE);
    st->reset();
  }
  ASSERT_TRUE(db.exec("COMMIT").has_value());
}

void set_mtime(const std::filesystem::path& p, time_t secs) {
  timespec ts[2] = {{secs, 0}, {secs, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

const char* kWords[] = {"orbit", "budget", "river", "lantern", "copper", "meadow", "signal", "harbor",
                        "quartz", "ember",  "violet", "summit", "thread", "canyon", "falcon", "marble"};

// A text of one to three chunks made of the vocabulary above.
std::string random_text(std::mt19937& rng) {
  std::uniform_int_distribution<int> word(0, 15), lines(1, 12);
  std::string t;
  const int n = lines(rng) * 4;
  for (int l = 0; l < n; ++l) {
    for (int w = 0; w < 8; ++w) t += std::string(kWords[word(rng)]) + " ";
    t += "\n";
  }
  return t;
}

}  // namespace

// Random writes, re-writes, touches, deletes, bare row deletes and metadata rows, some from a
// second process: after each step the long-lived cache, brought up to date, holds exactly what a
// cache loaded from nothing holds, and searches through it give the same results. Only the first
// refresh reads every row.
TEST(VectorCache, FollowsWritesOfThisAndAnotherProcess) {
  IndexFixture f;
  std::mt19937 rng(20);
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < 24; ++i) paths.push_back(f.root.path() / ("doc" + std::to_string(i) + ".txt"));
  time_t clock = 1'700'000'000;

  auto write_some = [&](index::VectorIndex& idx, int n) {
    std::vector<index::ExtractedFile> batch;
    for (int k = 0; k < n; ++k) {
      const auto& p = paths[rng() % paths.size()];
      auto text = random_text(rng);
      write_file(p, text);
      set_mtime(p, ++clock);
      batch.push_back({p, text, "plain"});
    }
    auto r = index::index_file_batch(idx, batch);
    if (!r) throw std::runtime_error(r.error().message);
  };

  write_some(*f.idx, 10);
  ASSERT_EQ(refreshed_snapshot(*f.idx), fresh_snapshot(f.db_path()));

  for (int step = 0; step < 40; ++step) {
    const int op = static_cast<int>(rng() % 8);
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
    switch (op) {
      case 0:
      case 1:
        write_some(*f.idx, 1 + static_cast<int>(rng() % 4));
        break;
      case 2: {  // the same text again under a new time: only file_meta changes
        const auto& p = paths[rng() % paths.size()];
        if (!std::filesystem::exists(p)) break;
        set_mtime(p, ++clock);
        ASSERT_TRUE(index::index_file_batch(*f.idx, {{p, read_file(p), "plain"}}).has_value());
        break;
      }
      case 3:
        ASSERT_TRUE(index::delete_file_from_index(*f.idx, paths[rng() % paths.size()]).has_value());
        break;
      case 4:  // a row deleted with nothing else to show for it
        f.sql("DELETE FROM file_chunks WHERE id = (SELECT id FROM file_chunks WHERE chunk_index >= 0 "
              "ORDER BY id DESC LIMIT 1 OFFSET " + std::to_string(rng() % 5) + ")");
        break;
      case 5:
        f.put_chunk("/meta/" + std::to_string(step) + ".pdf", -1, std::string(index::VECTOR_DIM, '\0'), "title");
        break;
      case 6: {  // another process writes and deletes
        const unsigned seed = rng();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          auto other = index::open_vector_index(f.db_path(), step_of(std::make_shared<WordEmbedder>()), true);
          if (!other) _exit(2);
          rng.seed(seed);
          try {
            write_some(**other, 3);
            if (!index::delete_file_from_index(**other, paths[rng() % paths.size()])) _exit(3);
          } catch (...) {
            _exit(4);
          }
          _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        clock += 10;
        break;
      }
      case 7:  // a row added to a file whose earlier rows stay: the file is read whole
        f.put_chunk(paths[rng() % paths.size()].string(), 100 + step, std::string(index::VECTOR_DIM, '\x05'), "extra");
        break;
    }
    ASSERT_EQ(refreshed_snapshot(*f.idx, step % 2 == 0), fresh_snapshot(f.db_path()));
    if (step % 8 == 7) {
      auto again = index::open_vector_index(f.db_path(), step_of(f.embedder), true);
      ASSERT_TRUE(again.has_value());
      for (const char* q : {"orbit budget river", "copper,meadow", "falcon"})
        EXPECT_EQ(results(*f.idx, q), results(**again, q)) << q;
    }
  }
  std::lock_guard lock(f.idx->read_conn.mu);
  EXPECT_EQ(f.idx->cache->stats().full_loads, 1u);
  EXPECT_GE(f.idx->cache->stats().updates, 30u);
}

// Rows can go from files that show no other sign of change in the very commit that adds or
// rewrites others; each commit below mixes the two, and the refreshed copy must still hold what
// a fresh load holds, without reading everything again.
TEST(VectorCache, RowsGoneFromQuietFilesInTheCommitThatWritesOthers) {
  IndexFixture f;
  std::vector<index::ExtractedFile> batch;
  for (int i = 0; i < 6; ++i) {
    const std::string text = std::string(kWords[i]) + " " + kWords[i + 1] + " " + kWords[i + 2];
    batch.push_back({f.file("q" + std::to_string(i) + ".txt", text), text, "plain"});
  }
  ASSERT_TRUE(index::index_file_batch(*f.idx, batch).has_value());
  for (int k = 0; k < 3; ++k) f.put_chunk(f.root.path().string() + "/q0.txt", 10 + k, std::string(index::VECTOR_DIM, '\x03'), "more");
  ASSERT_EQ(refreshed_snapshot(*f.idx), fresh_snapshot(f.db_path()));
  const std::string q = f.root.path().string() + "/q";
  struct Case {
    const char* what;
    std::vector<std::string> statements;
  };
  const std::vector<Case> cases = {
      {"a new file and a row gone from another",
       {"INSERT INTO file_chunks (file_path, chunk_index, vector, content_hash, modified_at, file_size, indexed_at, "
        "chunk_text) VALUES ('" + q + "new1.txt', 0, zeroblob(384), 'h', 1, 1, 1, 'new')",
        "DELETE FROM file_chunks WHERE file_path = '" + q + "0.txt' AND chunk_index = 11"}},
      {"as many rows added to one file as another loses",
       {"INSERT INTO file_chunks (file_path, chunk_index, vector, content_hash, modified_at, file_size, indexed_at, "
        "chunk_text) VALUES ('" + q + "1.txt', 7, zeroblob(384), 'h', 1, 1, 1, 'added')",
        "DELETE FROM file_chunks WHERE file_path = '" + q + "0.txt' AND chunk_index = 12"}},
      {"a file rewritten while another goes whole",
       {"DELETE FROM file_chunks WHERE file_path = '" + q + "2.txt'",
        "INSERT INTO file_chunks (file_path, chunk_index, vector, content_hash, modified_at, file_size, indexed_at, "
        "chunk_text) VALUES ('" + q + "2.txt', 0, zeroblob(384), 'h', 2, 1, 1, 'rewritten')",
        "DELETE FROM file_chunks WHERE file_path = '" + q + "3.txt'", "DELETE FROM file_meta WHERE file_path = '" + q + "3.txt'"}},
      {"only a metadata row written while a row goes elsewhere",
       {"INSERT OR REPLACE INTO file_meta (file_path, content_hash, modified_at) VALUES ('" + q + "4.txt', 'x', 9)",
        "DELETE FROM file_chunks WHERE file_path = '" + q + "0.txt' AND chunk_index = 10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    f.sql("BEGIN");
    for (const auto& st : c.statements) f.sql(st);
    f.sql("COMMIT");
    ASSERT_EQ(refreshed_snapshot(*f.idx), fresh_snapshot(f.db_path()));
  }
  std::lock_guard lock(f.idx->read_conn.mu);
  EXPECT_EQ(f.idx->cache->stats().full_loads, 1u);
  EXPECT_EQ(f.idx->cache->stats().updates, cases.size());
}

// The writer's commits are taken into a copy already held before any search asks: the copy then
// holds what a fresh load gives, and the next search reads nothing. A copy not yet loaded stays so.
TEST(VectorCache, TheWritersCommitIsTakenInBeforeTheNextSearch) {
  IndexFixture f;
  auto batch_of = [&](std::initializer_list<std::pair<const char*, int>> files) {
    std::vector<index::ExtractedFile> batch;
    for (const auto& [name, w] : files) {
      const std::string text = std::string(kWords[w]) + " " + kWords[w + 1] + " " + kWords[w + 2];
      batch.push_back({f.file(name, text), text, "plain"});
    }
    return batch;
  };
  ASSERT_TRUE(index::index_file_batch(*f.idx, batch_of({{"a.txt", 0}, {"b.txt", 1}})).has_value());
  {
    std::lock_guard lock(f.idx->read_conn.mu);
    EXPECT_EQ(f.idx->cache->stats().full_loads + f.idx->cache->stats().updates, 0u);
  }
  ASSERT_EQ(refreshed_snapshot(*f.idx), fresh_snapshot(f.db_path()));
  // New files and a rewritten one.
  ASSERT_TRUE(index::index_file_batch(*f.idx, batch_of({{"c.txt", 2}, {"d.txt", 3}, {"a.txt", 4}})).has_value());
  {
    std::lock_guard lock(f.idx->read_conn.mu);
    EXPECT_EQ(f.idx->cache->stats().updates, 1u);
    EXPECT_EQ(f.idx->cache->snapshot(), fresh_snapshot(f.db_path()));
  }
  ASSERT_EQ(refreshed_snapshot(*f.idx), fresh_snapshot(f.db_path()));
  std::lock_guard lock(f.idx->read_conn.mu);
  EXPECT_EQ(f.idx->cache->stats().full_loads, 1u);
  EXPECT_EQ(f.idx->cache->stats().updates, 1u);
}

// A commit of more files than an update takes in, rows of new files among them, is loaded again
// whole; the copy is then what a fresh load gives.
TEST(VectorCache, ACommitOfManyFilesLoadsTheCopyAgain) {
  IndexFixture f;
  f.put_chunk("/many/first.txt", 0, std::string(index::VECTOR_DIM, '\x02'), "first");
  ASSERT_EQ(refreshed_snapshot(*f.idx), fresh_snapshot(f.db_path()));
  f.sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 599) "
        "INSERT INTO file_chunks (file_path, chunk_index, vector, content_hash, modified_at, file_size, indexed_at, "
        "chunk_text) SELECT '/many/f' || (i / 2) || '.txt', i % 2, randomblob(384), 'h', 1, 1, 1, 'text ' || i FROM n");
  ASSERT_EQ(refreshed_snapshot(*f.idx), fresh_snapshot(f.db_path()));
  std::lock_guard lock(f.idx->read_conn.mu);
  EXPECT_EQ(f.idx->cache->stats().full_loads, 2u);
  EXPECT_EQ(f.idx->cache->stats().updates, 0u);
}

// What the writer's connection holds in a transaction not yet committed is not taken in, though
// the cache reads changes through that connection when it is free; once rolled back and followed
// by a commit, the copy is again what a fresh load gives.
TEST(VectorCache, RowsOfAnOpenTransactionOnTheWriterAreNotTaken) {
  IndexFixture f;
  const std::string text = "orbit budget river";
  ASSERT_TRUE(index::index_file_batch(*f.idx, {{f.file("a.txt", text), text, "plain"}}).has_value());
  ASSERT_EQ(refreshed_snapshot(*f.idx), fresh_snapshot(f.db_path()));
  f.sql("BEGIN");
  f.put_chunk(f.root.path().string() + "/pending.txt", 0, std::string(index::VECTOR_DIM, '\x07'), "pending");
  f.sql("COMMIT");  // one commit, so the read connection notices a change
  f.sql("BEGIN");
  f.put_chunk(f.root.path().string() + "/uncommitted.txt", 0, std::string(index::VECTOR_DIM, '\x09'), "uncommitted");
  const Snapshot mid = refreshed_snapshot(*f.idx);
  EXPECT_EQ(mid, fresh_snapshot(f.db_path()));
  for (const auto& [path, rows] : mid) EXPECT_EQ(path.find("uncommitted"), std::string::npos);
  f.sql("ROLLBACK");
  const std::string more = "copper meadow";
  ASSERT_TRUE(index::index_file_batch(*f.idx, {{f.file("b.txt", more), more, "plain"}}).has_value());
  EXPECT_EQ(refreshed_snapshot(*f.idx), fresh_snapshot(f.db_path()));
  std::lock_guard lock(f.idx->read_conn.mu);
  EXPECT_EQ(f.idx->cache->stats().full_loads, 1u);
}

// An index over the budget is scanned from the database: the lists are those of the in-memory
// copy, bit for bit, for both stored forms, rows of odd length and NaN rows; enough rows to
// spread the load and the scan over several connections.
TEST(VectorCache, OverBudgetIndexIsScannedWithTheSameLists) {
  for (bool int8 : {true, false}) {
    SCOPED_TRACE(int8 ? "int8" : "float32");
    IndexFixture f(int8);
    std::mt19937 rng(3);
    std::normal_distribution<float> g;
    const std::size_t rows = int8 ? 45'000 : 5'000;
    VectorRows stored;
    for (std::size_t r = 0; r < rows; ++r) {
      std::vector<float> v(r % 997 == 5 ? 100 : index::VECTOR_DIM);
      float n = 0;
      for (float& x : v) {
        x = g(rng);
        n += x * x;
      }
      for (float& x : v) x /= std::sqrt(n);
      if (r % 1009 == 7) v[3] = NAN;
      stored.emplace_back("/r/f" + std::to_string(r / 3), index::encode_vector(v, int8));
    }
    put_vector_rows(f, stored);
    std::vector<std::vector<float>> queries;
    for (int k = 0; k < 4; ++k) {
      std::vector<float> q(index::VECTOR_DIM);
      for (float& x : q) x = g(rng);
      queries.push_back(q);
    }
    auto lists = [&] {
      std::vector<std::vector<std::pair<std::string, float>>> out;
      for (const auto& q : queries) {
        auto l = index::vector_list(*f.idx, q, 200);
        EXPECT_TRUE(l.has_value());
        std::vector<std::pair<std::string, float>> one;
        for (auto& h : *l) one.emplace_back(h.file_path, h.score);
        out.push_back(one);
      }
      return out;
    };
    // A low floor would keep nothing of random vectors; scoring every row shows more.
    auto all_rows = [&] {
      std::lock_guard lock(f.idx->read_conn.mu);
      auto b = f.idx->cache->best_per_file(f.idx->read_conn.value, queries[0], -2.0f);
      EXPECT_TRUE(b.has_value());
      std::sort(b->begin(), b->end());
      return *b;
    };
    auto in_memory = lists();
    auto in_memory_rows = all_rows();
    {
      std::lock_guard lock(f.idx->read_conn.mu);
      ASSERT_FALSE(f.idx->cache->streaming());
      f.idx->cache->clear();
    }
    Budget tiny(1 << 20);
    EXPECT_EQ(lists(), in_memory);
    EXPECT_EQ(all_rows(), in_memory_rows);
    std::lock_guard lock(f.idx->read_conn.mu);
    EXPECT_TRUE(f.idx->cache->streaming());
    EXPECT_EQ(f.idx->cache->memory_bytes() < (1 << 20), true);
  }
}

// Each file's best is the plain best of its rows, taken over rows scored side by side: a file
// whose rows run over many blocks (and so over several parallel tasks), files whose rows
// alternate, NaN rows and rows of odd length. The window and the count kept pick what the plain
// list picks, from the copy and from the streaming scan alike.
TEST(VectorCache, BestPerFileIsThePlainBestOfEachFile) {
  for (bool int8 : {true, false}) {
    SCOPED_TRACE(int8 ? "int8" : "float32");
    IndexFixture f(int8);
    std::mt19937 rng(5);
    std::normal_distribution<float> g;
    VectorRows rows;
    auto add = [&](const std::string& path, std::size_t dim, bool nan) {
      std::vector<float> v(dim);
      for (float& x : v) x = g(rng) / std::sqrt(float(dim));
      if (nan) v[5] = NAN;
      rows.emplace_back(path, index::encode_vector(v, int8));
    };
    for (int r = 0; r < 300; ++r) add("/r/a" + std::to_string(r % 2), index::VECTOR_DIM, false);
    for (int r = 0; r < 6000; ++r) add("/r/long", r == 2500 ? 100 : index::VECTOR_DIM, r % 700 == 3);
    for (int k = 0; k < 400; ++k)
      for (int r = 0; r <= k % 9; ++r) add("/r/s" + std::to_string(k), index::VECTOR_DIM, k % 50 == 1);
    std::vector<float> q(index::VECTOR_DIM);
    for (float& x : q) x = g(rng) / std::sqrt(float(index::VECTOR_DIM));
    // Copies of one file, the best of all: equal similarities, kept by path whatever their order.
    for (const char* name : {"/r/dup4", "/r/dup1", "/r/dup3", "/r/dup0", "/r/dup2"})
      rows.emplace_back(name, index::encode_vector(q, int8));
    put_vector_rows(f, rows);

    using List = std::vector<std::pair<std::string, float>>;
    auto by_similarity = [](List l) {
      std::sort(l.begin(), l.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
      });
      return l;
    };
    auto plain = [&](float floor, std::optional<float> window, std::size_t keep) {
      std::map<std::string, float> best;
      for (const auto& [path, blob] : rows) {
        const float s = index::stored_similarity(q, blob, int8);
        if (!(s >= floor)) continue;
        auto [it, fresh] = best.try_emplace(path, s);
        if (!fresh && s > it->second) it->second = s;
      }
      float top = -INFINITY;
      for (const auto& [_, s] : best) top = std::max(top, s);
      List l;
      for (const auto& [p, s] : best)
        if (!window || s >= top - *window) l.emplace_back(p, s);
      l = by_similarity(l);
      if (l.size() > keep) l.resize(keep);
      return l;
    };
    struct Case {
      float floor;
      std::optional<float> window;
      std::size_t keep;
    };
    const Case cases[] = {{-2.0f, std::nullopt, SIZE_MAX}, {0.05f, std::nullopt, SIZE_MAX}, {-2.0f, 0.1f, SIZE_MAX},
                          {-2.0f, std::nullopt, 25}, {0.0f, 0.15f, 7}, {-2.0f, 0.1f, 0}, {0.0f, 0.1f, 3}};
    auto check = [&] {
      for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "floor " << c.floor << ", keep " << c.keep);
        std::lock_guard lock(f.idx->read_conn.mu);
        ASSERT_TRUE(f.idx->cache->refresh(f.idx->read_conn.value, int8).has_value());
        auto got = f.idx->cache->best_per_file(f.idx->read_conn.value, q, c.floor, c.window, c.keep);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(by_similarity(*got), plain(c.floor, c.window, c.keep));
      }
    };
    check();
    {
      std::lock_guard lock(f.idx->read_conn.mu);
      ASSERT_FALSE(f.idx->cache->streaming());
      f.idx->cache->clear();
    }
    Budget tiny(0);
    check();
    std::lock_guard lock(f.idx->read_conn.mu);
    EXPECT_TRUE(f.idx->cache->streaming());
  }
}

// A scan split over id ranges reads one state of the index. A file rewritten after the scan has
// read its id bounds (an incremental build, or another instance, committing) is listed as it
// was or as it is now, never lost between the two: the LIKE scan, the full load of the copy and
// the streaming scan over the budget alike.
TEST(SplitScans, AFileRewrittenWhileTheRangesAreReadIsListed) {
  IndexFixture f;
  std::mt19937 rng(11);
  std::normal_distribution<float> g;
  auto unit = [&] {
    std::vector<float> v(index::VECTOR_DIM);
    float n = 0;
    for (float& x : v) {
      x = g(rng);
      n += x * x;
    }
    for (float& x : v) x /= std::sqrt(n);
    return v;
  };
  const std::vector<float> q = unit();
  const std::string target = "/r/target.txt", target_blob = index::encode_vector(q, true), target_text = "a zq b";
  // Every row holds the two letters, so that their search scans the rows and lists them all.
  constexpr std::uint64_t kAll = 100'000;
  {
    std::lock_guard lock(f.idx->conn.mu);
    auto& db = f.idx->conn.value;
    ASSERT_TRUE(db.exec("BEGIN").has_value());
    auto st = db.prepare(
        "INSERT INTO file_chunks (file_path, chunk_index, vector, content_hash, modified_at, file_size,"
        " indexed_at, chunk_text) VALUES (?1, ?2, ?3, 'h', 1, 1, 1, ?4)");
    ASSERT_TRUE(st.has_value());
    auto put = [&](const std::string& path, std::int64_t chunk, const std::string& blob, const std::string& text) {
      st->bind(1, path);
      st->bind(2, chunk);
      st->bind_blob(3, blob.data(), blob.size());
      st->bind(4, text);
      ASSERT_EQ(st->step(), SQLITE_DONE);
      st->reset();
    };
    // Enough rows for every scan to be split over several ranges; the file in the middle.
    for (int r = 0; r < 60'000; ++r) {
      if (r == 30'000)
        for (int c = 0; c < 3; ++c) put(target, c, target_blob, target_text);
      put("/r/f" + std::to_string(r / 3), r % 3, index::encode_vector(unit(), true), "plain zq row");
    }
    ASSERT_TRUE(db.exec("COMMIT").has_value());
  }
  // The rewrite as a build of another instance does it, on a connection of its own: the old
  // rows go, new rows (with new ids) come, in one commit.
  auto other = index::Db::open(f.db_path().string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other.has_value());
  int hooked = 0;
  index::range_split_hook = [&] {
    if (hooked++ > 0) return;
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").has_value());
    auto del = other->prepare("DELETE FROM file_chunks WHERE file_path = ?1");
    del->bind(1, target);
    ASSERT_EQ(del->step(), SQLITE_DONE);
    auto ins = other->prepare(
        "INSERT INTO file_chunks (file_path, chunk_index, vector, content_hash, modified_at, file_size,"
        " indexed_at, chunk_text) VALUES (?1, ?2, ?3, 'h', 1, 1, 1, ?4)");
    for (int c = 0; c < 3; ++c) {
      ins->bind(1, target);
      ins->bind(2, static_cast<std::int64_t>(c));
      ins->bind_blob(3, target_blob.data(), target_blob.size());
      ins->bind(4, target_text);
      ASSERT_EQ(ins->step(), SQLITE_DONE);
      ins->reset();
    }
    ASSERT_TRUE(other->exec("COMMIT").has_value());
  };
  struct Unhook {
    ~Unhook() { index::range_split_hook = nullptr; }
  } unhook;
  auto paths = [](const index::HitList& l) {
    std::vector<std::string> out;
    if (l) for (const auto& h : *l) out.push_back(h.file_path);
    return out;
  };
  auto clear_copy = [&] {
    std::lock_guard lock(f.idx->read_conn.mu);
    f.idx->cache->clear();
  };
  auto expect_listed = [&](const char* scan, const std::function<index::HitList()>& list,
                           const std::function<index::HitList()>& single) {
    SCOPED_TRACE(scan);
    const auto before = paths(single());
    ASSERT_FALSE(before.empty());
    hooked = 0;
    clear_copy();
    const auto got = paths(list());
    EXPECT_EQ(hooked, 1);
    const auto after = paths(single());
    EXPECT_TRUE(got == before || got == after) << "the rewritten file is lost: " << testing::PrintToString(got);
    EXPECT_NE(std::find(got.begin(), got.end(), target), got.end());
  };
  expect_listed(
      "LIKE", [&] { return index::keyword_search(*f.idx, "zq", kAll); },
      [&] { return index::like_search(*f.idx, "zq", kAll); });
  expect_listed(
      "full load", [&] { return index::vector_list(*f.idx, q, 20); },
      [&] {
        clear_copy();
        hooked = 1;  // not again while the copy is loaded for the single list
        return index::vector_list(*f.idx, q, 20);
      });
  Budget tiny(0);
  expect_listed(
      "streaming", [&] { return index::vector_list(*f.idx, q, 20); },
      [&] {
        hooked = 1;
        return index::vector_list(*f.idx, q, 20);
      });
}
