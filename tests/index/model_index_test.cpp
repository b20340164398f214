// The index on the tiny stand-in model, through the real inference library and tokenizer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include "index/chunking.hpp"
#include "index/embed_fixtures.hpp"
#include "index/index_search.hpp"
#include "index/index_write.hpp"
#include "index/vector_store.hpp"
#include "support/test_support.hpp"

using namespace qv;
using namespace qv::index;
using test::embed_fixture;

namespace {

// Runs indexing and search against a vector index in a temporary directory, using the fixture
// model and tokenizer. The tests write files with fixed modification times, hand the same paths
// and texts to index_file_batch, and then look at the outcome through semantic_search_root or with
// plain SQL. Hand-made changes go through conn and SQL checks through read_conn, each under that
// connection's own mutex. The directory member is declared before the index handle, so the handle
// is released first on destruction.
struct ModelIndex {
  test::TempDir root;
  IndexHandle idx;
  bool int8;

  explicit ModelIndex(bool use_int8 = true) : int8(use_int8) { reopen(); }
  // Drops the fixture's own handle before opening again, so the second open does not run while
  // this object still holds the first. The assertion leaves just this function, and after a failed
  // open idx stays empty.
  void reopen() {
    idx.reset();
    auto r = open_vector_index(index_db_path(root.path()), embed_fixture("model.onnx"), embed_fixture("tokenizer.json"),
                               int8);
    ASSERT_TRUE(r.has_value()) << r.error();
    idx = *r;
  }
  // Access and modification time are both set to the given whole second, so a test decides whether
  // a file looks newer and nothing depends on the clock.
  std::filesystem::path put(const std::string& name, const std::string& text, time_t mtime) {
    auto p = root / name;
    test::write_file(p, text);
    timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
    return p;
  }
  // Gives the first column of the first row, or "" when there is no row or the statement does not
  // prepare; the latter is also recorded as a failure. The text is copied out while the statement
  // is alive, and the statement is destroyed before the lock is released.
  std::string one(const std::string& q) {
    std::lock_guard lock(idx->read_conn.mu);
    auto st = idx->read_conn.value.prepare(q);
    EXPECT_TRUE(st.has_value()) << q;
    if (!st || st->step() != SQLITE_ROW) return "";
    return std::string(st->text(0));
  }
};

const char* kPenguins = "Emperor penguins huddle together through the long antarctic winter to keep warm.";
const char* kRecipe = "Whisk the eggs with sugar, fold in the flour and bake the sponge for twenty minutes.";
const char* kBudget = "\u4eca\u5e74\u7684\u9884\u7b97\u62a5\u544a\u5df2\u7ecf\u5b8c\u6210\uff0c\u8bf7\u67e5\u6536\u3002";

// An error or an empty result becomes "", which cannot equal a stored path, so callers can compare
// directly.
std::string first_hit(VectorIndex& idx, const std::string& query) {
  auto r = semantic_search_root(idx, query, 5);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r && !r->empty() ? r->front().file_path : "";
}

}  // namespace

TEST(ModelIndex, StoredFilesAreFoundByTheirTextKeywordAndSubstring) {
  // The stand-in model's vectors of different texts agree to about 1e-3, below the int8 form's
  // resolution; the float32 form keeps the differences that rank a text's own file first.
  ModelIndex m(false);
  auto a = m.put("penguins.txt", kPenguins, 1000);
  auto b = m.put("recipe.md", kRecipe, 1000);
  auto c = m.put("budget.txt", kBudget, 1000);
  auto w = index_file_batch(*m.idx, {{a, kPenguins, "plain"}, {b, kRecipe, "plain"}, {c, kBudget, "plain"}});
  ASSERT_TRUE(w.has_value()) << w.error();
  // The pair counts files and chunks: three short texts make one chunk each.
  EXPECT_EQ(*w, (std::pair<std::uint64_t, std::uint64_t>{3, 3}));

  // The embedding alone ranks each file first for a query over its own text.
  for (const auto& [path, text] : std::map<std::string, std::string>{{a.string(), kPenguins}, {b.string(), kRecipe}}) {
    auto q = m.idx->embedder->embed_query(text);
    ASSERT_TRUE(q.has_value()) << q.error().message;
    // Asking for the vector list directly keeps keyword matches from hiding a wrong embedding.
    auto list = vector_list(*m.idx, *q, 15);
    ASSERT_TRUE(list.has_value()) << list.error();
    ASSERT_FALSE(list->empty()) << text;
    EXPECT_EQ(list->front().file_path, path);
  }
  EXPECT_EQ(first_hit(*m.idx, kPenguins), a.string());
  EXPECT_EQ(first_hit(*m.idx, "flour"), b.string());
  // This query and the next are three and two characters from inside kBudget, with no spaces
  // around them there, so they need substring matching.
  EXPECT_EQ(first_hit(*m.idx, "\u9884\u7b97\u62a5"), c.string());
  EXPECT_EQ(first_hit(*m.idx, "\u9884\u7b97"), c.string());
}

TEST(ModelIndex, ChangedFilesAreRechunkedAndUnchangedSkipped) {
  ModelIndex m;
  auto a = m.put("a.txt", kPenguins, 1000);
  auto b = m.put("b.txt", kRecipe, 1000);
  ASSERT_TRUE(index_file_batch(*m.idx, {{a, kPenguins, "plain"}, {b, kRecipe, "plain"}}).has_value());
  // Hex turns the blob into text that can be compared after the second build.
  const std::string old_vector = m.one("SELECT hex(vector) FROM file_chunks WHERE file_path = '" + b.string() + "'");

  std::string longer;
  for (int i = 0; i < 12; ++i) longer += std::string(kPenguins) + " Part " + std::to_string(i) + ".\n";
  m.put("a.txt", longer, 2000);
  auto w = index_file_batch(*m.idx, {{a, longer, "plain"}, {b, kRecipe, "plain"}});
  ASSERT_TRUE(w.has_value()) << w.error();
  // The expected count comes from the chunker itself, so the test does not depend on a particular
  // chunk size.
  const auto chunks = chunk_text(longer).size();
  ASSERT_GT(chunks, 1u);
  EXPECT_EQ(*w, (std::pair<std::uint64_t, std::uint64_t>{1, chunks}));
  EXPECT_EQ(m.one("SELECT count(*) FROM file_chunks WHERE file_path = '" + a.string() + "'"), std::to_string(chunks));
  EXPECT_EQ(m.one("SELECT hex(vector) FROM file_chunks WHERE file_path = '" + b.string() + "'"), old_vector);
  // "Part 11" occurs just in the last of the twelve lines, so this hit shows that the end of the
  // new text was indexed.
  EXPECT_EQ(first_hit(*m.idx, "Part 11"), a.string());
}

TEST(ModelIndex, ChangedModelVersionEmptiesTheIndex) {
  ModelIndex m;
  auto a = m.put("a.txt", kPenguins, 1000);
  ASSERT_TRUE(index_file_batch(*m.idx, {{a, kPenguins, "plain"}}).has_value());
  {
    // The guard must end before reopen(), because the mutex lives in the object that reopen() lets
    // go of.
    std::lock_guard lock(m.idx->conn.mu);
    ASSERT_TRUE(m.idx->conn.value.exec("UPDATE index_meta SET value = 'multilingual-e5-small-v2' WHERE key = 'model_version'"));
  }
  testing::internal::CaptureStderr();
  m.reopen();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Model version changed multilingual-e5-small-v2"),
            std::string::npos);
  EXPECT_EQ(m.one("SELECT count(*) FROM file_chunks"), "0");
  EXPECT_EQ(m.one("SELECT count(*) FROM file_meta"), "0");
  EXPECT_TRUE(semantic_search_root(*m.idx, "penguins", 5)->empty());
  // The next build stores the file again.
  EXPECT_EQ(index_file_batch(*m.idx, {{a, kPenguins, "plain"}}).value_or(std::pair<std::uint64_t, std::uint64_t>{}),
            (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
}

TEST(ModelIndex, WriterEndingEarlyLeavesNoPartlyStoredFileCurrent) {
  ModelIndex m;
  std::map<std::string, std::string> texts;
  std::vector<ExtractedFile> batch;
  for (int f = 0; f < 20; ++f) {
    std::string text;
    for (int l = 0; l < 40; ++l) {
      std::string line = "file " + std::to_string(f) + " line " + std::to_string(l) + " ";
      while (line.size() < 199) line += std::string(kPenguins).substr(0, 30) + " ";
      // With its newline each line is 200 bytes, so every file has 40 * 200 = 8000 bytes.
      line.resize(199);
      text += line + "\n";
    }
    auto p = m.put("f" + std::to_string(f) + ".txt", text, 1000);
    texts[p.string()] = text;
    batch.push_back({p, text, "plain"});
  }
  {
    std::lock_guard lock(m.idx->conn.mu);
    // Once 549 rows exist, the next insert aborts. A temporary trigger belongs to its connection,
    // so it has to be created, and later dropped, on the one that writes.
    ASSERT_TRUE(m.idx->conn.value.exec(
        "CREATE TEMP TRIGGER stop BEFORE INSERT ON main.file_chunks WHEN (SELECT count(*) FROM main.file_chunks) >= 549"
        " BEGIN SELECT RAISE(ABORT, 'writer stopped'); END"));
  }
  ASSERT_FALSE(index_file_batch(*m.idx, batch).has_value());
  for (const auto& [path, text] : texts) {
    const std::string stage = m.one("SELECT stage FROM file_meta WHERE file_path = '" + path + "'");
    // No file_meta row means the file is not current, so its chunks are not checked.
    if (stage.empty()) continue;
    EXPECT_EQ(m.one("SELECT count(*) FROM file_chunks WHERE file_path = '" + path + "'"),
              std::to_string(chunk_text(text).size()))
        << path;
  }
  // Keeps the loop above from passing with nothing checked.
  EXPECT_EQ(m.one("SELECT count(*) FROM file_meta"), "16");
  {
    std::lock_guard lock(m.idx->conn.mu);
    ASSERT_TRUE(m.idx->conn.value.exec("DROP TRIGGER temp.stop"));
  }
  auto again = index_file_batch(*m.idx, batch);
  ASSERT_TRUE(again.has_value()) << again.error();
  // The 16 current files are skipped, leaving 20 - 16 = 4 to store.
  EXPECT_EQ(again->first, 4u);
}
