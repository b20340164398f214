/*
 * These tests run index_file_batch against a real database and real files, then read the tables
 * back through SQL. A batch entry carries a path, its text and a text source, while the
 * modification time comes from disk, so tests set that time by hand to steer what is skipped,
 * touched or rewritten. The result is a pair, files written and chunks written. The failure tests
 * lean on batches large enough to span two commits, then check that each file is stored whole or
 * not at all and that a second run supplies the rest.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/digest.hpp"
#include "index/chunking.hpp"
#include "index/index_write.hpp"
#include "core/utf8.hpp"
#include "index_fixture.hpp"

using namespace qv;
using namespace qv::test;
using index::ExtractedFile;
using index::index_file_batch;

namespace {

// Sets access and modification time to a whole second. Writing a file moves its time to now, so
// call this after write_file, not before. A failed ASSERT in here leaves only this helper and the
// calling test runs on.
void set_mtime(const std::filesystem::path& p, time_t secs) {
  timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Unwraps a result that should have succeeded. On failure it records the error and returns {99,
// 99}, a pair no test expects, so the caller's comparison fails too instead of reading a missing
// value.
std::pair<std::uint64_t, std::uint64_t> ok(index::BatchResult r) {
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or(std::pair<std::uint64_t, std::uint64_t>{99, 99});
}

// A text of 40 distinct lines of 199 characters: 32 chunks.
std::string long_text(int file) {
  std::string t;
  for (int i = 0; i < 40; ++i) {
    std::string l = "file" + std::to_string(file) + " line" + std::to_string(i) + " ";
    while (l.size() < 199) l += "w" + std::to_string(file * 100 + i) + " ";
    // The filling loop can overshoot, as it adds whole words; cutting back to 199 keeps the
    // lengths equal and so the chunk count of 32.
    l.resize(199);
    t += l + "\n";
  }
  return t;
}

// 20 files of 32 chunks each: 640 rows, more than one commit's worth.
std::vector<ExtractedFile> twenty_long_files(IndexFixture& f, std::map<std::string, std::string>& texts) {
  // The map takes the same text under the path string that the index stores, so a check can later
  // recompute the expected chunks and hash for a row from its path alone.
  std::vector<ExtractedFile> batch;
  for (int i = 0; i < 20; ++i) {
    auto text = long_text(i);
    auto p = f.file("f" + std::to_string(i) + ".txt", text);
    texts[p.string()] = text;
    batch.push_back({p, text, "plain"});
  }
  return batch;
}

// Every file marked current has exactly the chunks its text gives, with its hash.
void expect_only_whole_files(IndexFixture& f, const std::map<std::string, std::string>& texts) {
  // The walk starts from the rows in the database, so files that never got in are no failure here.
  // An empty table would pass as well, which is why callers also check how many file rows there
  // are.
  for (const auto& path : f.sql("SELECT file_path FROM file_meta WHERE stage = 'fulltext'")) {
    ASSERT_TRUE(texts.count(path)) << path;
    const auto& text = texts.at(path);
    auto want = index::chunk_text(text).size();
    // Rows with a negative chunk_index hold metadata and are not counted. Matching on the hash as
    // well means that rows left from an earlier text of the same path lower the count and fail the
    // check.
    EXPECT_EQ(f.one("SELECT count(*) FROM file_chunks WHERE chunk_index >= 0 AND file_path = '" + path +
                    "' AND content_hash = '" + qv::core::sha256_hex(text) + "'"),
              std::to_string(want))
        << path;
  }
  // With a rank of 1 the check also compares the index with the chunk rows themselves.
  f.sql("INSERT INTO file_chunks_fts(file_chunks_fts, rank) VALUES ('integrity-check', 1)");
}

}  // namespace

TEST(IndexWrite, StoresSkipsTouchesAndRechunks) {
  IndexFixture f;
  auto a = f.file("a.txt", "quarterly budget report for the north office");
  auto b = f.file("b.md", long_text(1));
  set_mtime(a, 1000);
  set_mtime(b, 1000);
  EXPECT_EQ(ok(index_file_batch(*f.idx, {})), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  std::vector<ExtractedFile> batch = {{a, read_file(a), "plain"}, {b, read_file(b), "plain"}};
  // Two files and 33 chunks: the 44-character text of a.txt fits in one chunk and the long text
  // gives 32.
  EXPECT_EQ(ok(index_file_batch(*f.idx, batch)), (std::pair<std::uint64_t, std::uint64_t>{2, 33}));

  const std::string pa = a.string();
  EXPECT_EQ(f.sql("SELECT stage || ',' || text_source || ',' || modified_at || ',' || content_hash FROM file_meta WHERE file_path = '" + pa + "'"),
            (std::vector<std::string>{"fulltext,plain,1000," + qv::core::sha256_hex(read_file(a))}));
  EXPECT_EQ(f.one("SELECT chunk_index || ',' || file_size || ',' || file_type || ',' || length(vector) || ',' || chunk_text FROM file_chunks WHERE file_path = '" + pa + "'"),
            "0,44,txt,384,quarterly budget report for the north office");
  EXPECT_EQ(f.one("SELECT count(*) FROM file_chunks_fts WHERE file_chunks_fts MATCH '\"budget\"'"), "1");

  // Unchanged: nothing embedded or written, even with a different text at the same time.
  f.embedder->passage_calls.clear();
  // The time on disk still equals the stored 1000, so the entry is passed over before its text
  // matters. This shows the time is the first test and the hash only the second.
  batch[0].text = "something else entirely";
  EXPECT_EQ(ok(index_file_batch(*f.idx, batch)), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_TRUE(f.embedder->passage_calls.empty());

  // Time moved, text the same: only the stored time follows.
  batch[0].text = read_file(a);
  set_mtime(a, 2000);
  // Remembers both times of the chunk row. When only the file's time moves, file_meta follows but
  // the chunk rows must keep their values, so this string has to come back unchanged.
  auto indexed_before = f.one("SELECT indexed_at || modified_at FROM file_chunks WHERE file_path = '" + pa + "'");
  EXPECT_EQ(ok(index_file_batch(*f.idx, batch)), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_TRUE(f.embedder->passage_calls.empty());
  EXPECT_EQ(f.one("SELECT modified_at FROM file_meta WHERE file_path = '" + pa + "'"), "2000");
  EXPECT_EQ(f.one("SELECT indexed_at || modified_at FROM file_chunks WHERE file_path = '" + pa + "'"), indexed_before);

  // Changed: re-chunked, old rows and their full-text entries gone.
  write_file(b, "a short new text about penguins");
  set_mtime(b, 3000);
  batch[1].text = read_file(b);
  // Only b counts. The entry for a is still in the batch, but its time of 2000 was stored by the
  // run before, so it is skipped.
  EXPECT_EQ(ok(index_file_batch(*f.idx, batch)), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
  EXPECT_EQ(f.one("SELECT count(*) FROM file_chunks WHERE file_path = '" + b.string() + "'"), "1");
  // The word line39 stood in the last line of the old text of b. Finding it no longer proves that
  // the full-text entries were deleted along with the chunk rows.
  EXPECT_EQ(f.one("SELECT count(*) FROM file_chunks_fts WHERE file_chunks_fts MATCH '\"line39\"'"), "0");
  EXPECT_EQ(f.one("SELECT count(*) FROM file_chunks_fts WHERE file_chunks_fts MATCH 'penguins'"), "1");

  // A blank text leaves stored rows alone; a missing file is left out; a text whose first
  // 8000 characters are blank loses its old rows but keeps its file row.
  set_mtime(a, 4000);
  // This path is never created, so there is no file on disk to take a time from.
  auto gone = f.root / "gone.txt";
  auto late = f.file("late.txt", "early words");
  // Gives late.txt a stored row first; without one the next call would have nothing to remove. The
  // time is then moved on so that the file is not skipped as unchanged.
  ok(index_file_batch(*f.idx, {{late, "early words", "plain"}}));
  set_mtime(late, 5000);
  EXPECT_EQ(ok(index_file_batch(*f.idx, {{a, " \n ", "plain"},
                                         {gone, "ghost text", "plain"},
                                         {late, std::string(8000, ' ') + "late words", "plain"}})),
            (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(f.one("SELECT count(*) FROM file_chunks WHERE file_path = '" + pa + "'"), "1");
  EXPECT_EQ(f.one("SELECT count(*) FROM file_meta WHERE file_path LIKE '%gone.txt'"), "0");
  EXPECT_EQ(f.one("SELECT count(*) FROM file_chunks WHERE file_path = '" + late.string() + "'"), "0");
  // The condition on modified_at is part of the check: the file row must still be there with its
  // old time, not the 5000 now on disk.
  EXPECT_EQ(f.sql("SELECT stage FROM file_meta WHERE file_path = '" + late.string() + "' AND modified_at <> 5000"),
            (std::vector<std::string>{"fulltext"}));
}

TEST(IndexWrite, MetadataRowsOfPdfs) {
  IndexFixture f;
  auto keep = f.file("keep.pdf", "x");
  auto drop = f.file("drop.pdf", "x");
  set_mtime(keep, 100);
  set_mtime(drop, 100);
  for (const auto& p : {keep, drop}) {
    // Both files start with a metadata stage row and a chunk at index -1, stored under time 100.
    // The hash is that of the text indexed later, so only the stage can make the file due for
    // writing.
    f.sql("INSERT INTO file_meta (file_path, content_hash, modified_at, stage) VALUES ('" + p.string() + "', '" +
          qv::core::sha256_hex("pdf text") + "', 100, 'metadata')");
    f.sql("INSERT INTO file_chunks (file_path, chunk_index, vector, content_hash, modified_at, file_size, indexed_at, chunk_text) VALUES ('" +
          p.string() + "', -1, x'00', 'm', 100, 1, 1, 'title author')");
  }
  // Now drop.pdf is newer than its stored metadata while keep.pdf still agrees with it. That
  // difference decides the fate of the -1 row: kept beside the new chunk 0 for keep.pdf, removed
  // for drop.pdf.
  set_mtime(drop, 200);
  // Equal hash but stage 'metadata': rewritten, not touched.
  EXPECT_EQ(ok(index_file_batch(*f.idx, {{keep, "pdf text", "pdf"}, {drop, "pdf text", "pdf"}})),
            (std::pair<std::uint64_t, std::uint64_t>{2, 2}));
  EXPECT_EQ(f.sql("SELECT chunk_index FROM file_chunks WHERE file_path = '" + keep.string() + "' ORDER BY chunk_index"),
            (std::vector<std::string>{"-1", "0"}));
  EXPECT_EQ(f.sql("SELECT chunk_index FROM file_chunks WHERE file_path = '" + drop.string() + "' ORDER BY chunk_index"),
            (std::vector<std::string>{"0"}));
  EXPECT_EQ(f.sql("SELECT DISTINCT stage FROM file_meta"), (std::vector<std::string>{"fulltext"}));
}

TEST(IndexWrite, EmbedsEachDistinctTextOnceShortestFirst) {
  IndexFixture f;
  // 33 distinct chunk texts over two files, plus a third file repeating the first.
  std::string t1, t3;
  // Each line opens with its own letter, a to t here and A to M below, and has its own length. The
  // longest are 334 and 393 characters, both under the 500 limit.
  for (int i = 0; i < 20; ++i) t1 += std::string(1, 'a' + i) + std::string(10 + i * 17, 'x') + "\n";
  for (int i = 0; i < 13; ++i) t3 += std::string(1, 'A' + i) + std::string(20 + i * 31, 'y') + "\n";
  // Lines over 500 are cut into pieces: each line here stays below, so every line is packed.
  std::vector<ExtractedFile> batch = {{f.file("1.txt", t1), t1, "plain"},
                                      {f.file("2.txt", t1), t1, "plain"},
                                      {f.file("3.txt", t3), t3, "plain"}};
  auto c1 = index::chunk_text(t1), c3 = index::chunk_text(t3);
  // The expected passages come from chunk_text itself, put in a set, so the repeated file adds
  // nothing and the test doesn't depend on how lines are packed into chunks.
  std::set<std::string> distinct(c1.begin(), c1.end());
  distinct.insert(c3.begin(), c3.end());
  ok(index_file_batch(*f.idx, batch));
  // Size and content are both needed: comparing sets alone would hide a passage that was embedded
  // twice.
  ASSERT_EQ(f.embedder->passages_seen.size(), distinct.size());
  EXPECT_EQ(std::set<std::string>(f.embedder->passages_seen.begin(), f.embedder->passages_seen.end()), distinct);
  std::vector<std::size_t> want_calls;
  // Splits the count into full groups of 32 and a remainder, so 70 would give 32, 32, 6. Taking
  // the minimum also keeps the unsigned counter from going below zero.
  for (std::size_t n = distinct.size(); n > 0; n -= std::min<std::size_t>(n, 32)) want_calls.push_back(std::min<std::size_t>(n, 32));
  EXPECT_EQ(f.embedder->passage_calls, want_calls);
  auto lens = f.embedder->passages_seen;
  // Length is counted in characters, not bytes. Passages of equal length may come in either order.
  EXPECT_TRUE(std::is_sorted(lens.begin(), lens.end(), [](auto& a, auto& b) {
    return core::count_chars(a) < core::count_chars(b);
  }));
  // Although the shared text is embedded once, both files need the vector. The join pairs their
  // chunks by index and counts the pairs with equal vectors, which must be one for each chunk.
  EXPECT_EQ(f.one("SELECT count(*) FROM (SELECT a.vector FROM file_chunks a JOIN file_chunks b ON a.chunk_index = b.chunk_index"
                  " WHERE a.file_path LIKE '%1.txt' AND b.file_path LIKE '%2.txt' AND a.vector = b.vector)"),
            std::to_string(c1.size()));
}

TEST(IndexWrite, ManyDistinctChunksGoInGroupsOf32) {
  IndexFixture f;
  std::vector<ExtractedFile> batch;
  for (int i = 0; i < 33; ++i) {
    // Each text is longer than the one before, from 22 characters at 0 to 55 at 32. Shortest first
    // therefore leaves the last text alone in the second group.
    std::string text = "distinct text number " + std::to_string(i) + std::string(i, '!');
    batch.push_back({f.file("d" + std::to_string(i) + ".txt", text), text, "plain"});
  }
  EXPECT_EQ(ok(index_file_batch(*f.idx, batch)), (std::pair<std::uint64_t, std::uint64_t>{33, 33}));
  EXPECT_EQ(f.embedder->passage_calls, (std::vector<std::size_t>{32, 1}));
  EXPECT_EQ(f.embedder->passages_seen.back(), batch.back().text);
}

TEST(IndexWrite, FailedEmbeddingKeepsTheOldRows) {
  IndexFixture f;
  auto a = f.file("a.txt", "old budget text");
  set_mtime(a, 100);
  ok(index_file_batch(*f.idx, {{a, "old budget text", "plain"}}));
  write_file(a, "new budget text");
  set_mtime(a, 200);
  // Zero makes the very next passage call fail; -1 further down switches the failure off again.
  f.embedder->fail_passages_after = 0;
  auto r = index_file_batch(*f.idx, {{a, "new budget text", "plain"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "passage model down");
  // The old text and the old time must survive together. Had the time moved to 200, the retry
  // below would skip the file and the new text would never be stored.
  EXPECT_EQ(f.one("SELECT chunk_text FROM file_chunks WHERE file_path = '" + a.string() + "'"), "old budget text");
  EXPECT_EQ(f.one("SELECT modified_at FROM file_meta"), "100");
  EXPECT_FALSE(f.idx->conn.value.in_transaction());
  f.embedder->fail_passages_after = -1;
  EXPECT_EQ(ok(index_file_batch(*f.idx, {{a, "new budget text", "plain"}})), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
}

TEST(IndexWrite, FailedStatementLeavesOnlyWholeFilesAndNoOpenTransaction) {
  IndexFixture f;
  std::map<std::string, std::string> texts;
  auto batch = twenty_long_files(f, texts);
  // The row numbers below rest on 32 chunks a file, so the test stops here if chunking ever
  // changes.
  ASSERT_EQ(index::chunk_text(texts.begin()->second).size(), 32u);
  // The 550th chunk row fails, after the commit that follows the 16th file (512 rows).
  f.sql("CREATE TEMP TRIGGER boom BEFORE INSERT ON main.file_chunks WHEN (SELECT count(*) FROM main.file_chunks) >= 549"
        " BEGIN SELECT RAISE(ABORT, 'disk gone'); END");
  auto r = index_file_batch(*f.idx, batch);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("disk gone"), std::string::npos);
  EXPECT_FALSE(f.idx->conn.value.in_transaction());
  // Row 550 is the sixth row of the 18th file. The 17th file was already complete, with rows 513
  // to 544, but belongs to the same open transaction and is rolled back too, leaving 16.
  EXPECT_EQ(f.one("SELECT count(*) FROM file_meta"), "16");
  expect_only_whole_files(f, texts);

  f.sql("DROP TRIGGER temp.boom");
  // The 16 committed files are skipped as unchanged, and the other 4 bring 4 * 32 = 128 chunks.
  EXPECT_EQ(ok(index_file_batch(*f.idx, batch)), (std::pair<std::uint64_t, std::uint64_t>{4, 128}));
  expect_only_whole_files(f, texts);
}

TEST(IndexWrite, WriterEndingMidBatchLeavesOnlyWholeFiles) {
  IndexFixture f;
  std::map<std::string, std::string> texts;
  auto batch = twenty_long_files(f, texts);
  // The files and their texts are made before the fork, so parent and child agree on them. The
  // child opens a connection of its own, since an SQLite connection must not be carried across a
  // fork.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The writer process dies between two rows, without any rollback or clean-up.
    auto idx = index::open_vector_index(f.db_path(), step_of(std::make_shared<WordEmbedder>()), true);
    if (!idx) _exit(2);
    sqlite3* db = (*idx)->conn.value.get();
    // Calling _exit from inside an SQL function ends the process in the middle of an insert. No
    // destructor runs, so nothing gets the chance to roll back or close the database.
    sqlite3_create_function(db, "die_now", 0, SQLITE_UTF8, nullptr,
                            [](sqlite3_context*, int, sqlite3_value**) { _exit(0); }, nullptr, nullptr);
    sqlite3_exec(db,
                 "CREATE TEMP TRIGGER die BEFORE INSERT ON main.file_chunks WHEN (SELECT count(*) FROM main.file_chunks) >= 549"
                 " BEGIN SELECT die_now(); END",
                 nullptr, nullptr, nullptr);
    index_file_batch(**idx, batch);
    // Exit codes tell the parent what happened: 0 is the planned death, 2 means the index did not
    // open, and 3 that the batch returned without the trigger ending the process.
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  auto again = index::open_vector_index(f.db_path(), step_of(std::make_shared<WordEmbedder>()), true);
  ASSERT_TRUE(again.has_value()) << again.error();
  // The checks below query through f.idx, so it is replaced by the connection opened after the
  // crash.
  f.idx = *again;
  EXPECT_EQ(f.one("SELECT count(*) FROM file_meta"), "16");
  expect_only_whole_files(f, texts);
  EXPECT_EQ(ok(index_file_batch(*f.idx, batch)), (std::pair<std::uint64_t, std::uint64_t>{4, 128}));
  expect_only_whole_files(f, texts);
}

// The chunk rows of a commit reach the full-text table in one statement; what a search finds,
// and how it ranks it, must be what rows written one at a time through the triggers give.
TEST(IndexWrite, FullTextMatchesAndRanksEqualRowsWrittenOneByOne) {
  IndexFixture f;
  std::map<std::string, std::string> texts;
  auto batch = twenty_long_files(f, texts);
  const std::string cjk = "北京大学的图书馆藏书丰富，北京的冬天很冷。\n东京大学也有很多图书。";
  batch.push_back({f.file("cjk.md", cjk), cjk, "plain"});
  const std::string budget = "quarterly budget report, budget for the north office";
  batch.push_back({f.file("budget.txt", budget), budget, "plain"});
  texts[batch[20].path.string()] = cjk;
  texts[batch[21].path.string()] = budget;
  ok(index_file_batch(*f.idx, batch));
  // A second run rewrites a few files: their old rows and full-text rows go first.
  for (int i : {3, 11}) {
    // The new text has words from file number i + 50, so file 3 loses w305 and gains w5300 and up.
    // The new time makes only these two files due in the second run.
    auto& e = batch[static_cast<std::size_t>(i)];
    e.text = "rewritten budget " + std::to_string(i) + "\n" + long_text(i + 50);
    write_file(e.path, e.text);
    set_mtime(e.path, 5000);
    texts[e.path.string()] = e.text;
  }
  ok(index_file_batch(*f.idx, batch));
  f.sql("INSERT INTO file_chunks_fts(file_chunks_fts, rank) VALUES ('integrity-check', 1)");

  // The reference index: its chunk rows are inserted singly, so its full-text table is filled by
  // the triggers alone.
  IndexFixture plain;
  {
    // Takes both mutexes in one step, which cannot deadlock whatever order other code locks them
    // in.
    std::scoped_lock lock(f.idx->conn.mu, plain.idx->conn.mu);
    auto from = f.idx->conn.value.prepare(
        "SELECT id, file_path, chunk_index, vector, content_hash, chunk_text FROM file_chunks ORDER BY id");
    // The ids are copied as they are, because they tie chunk rows to full-text rows and break ties
    // between equal ranks. The three constant columns play no part in the comparison.
    auto to = plain.idx->conn.value.prepare(
        "INSERT INTO file_chunks (id, file_path, chunk_index, vector, content_hash, modified_at, file_size, "
        "indexed_at, chunk_text) VALUES (?1, ?2, ?3, ?4, ?5, 1, 1, 1, ?6)");
    ASSERT_TRUE(from && to);
    while (from->step() == SQLITE_ROW) {
      to->bind(1, from->i64(0));
      to->bind(2, from->text(1));
      to->bind(3, from->i64(2));
      to->bind_blob(4, from->blob(3).data(), from->blob(3).size());
      to->bind(5, from->text(4));
      to->bind(6, from->text(5));
      ASSERT_EQ(to->step(), SQLITE_DONE) << plain.idx->conn.value.errmsg();
      // A finished statement must be reset before it can be bound and run for the next row.
      to->reset();
    }
  }
  auto ranked = [](IndexFixture& x, const std::string& query) {
    // Seventeen significant digits identify a double exactly, so even the smallest difference in
    // rank shows up.
    return x.sql("SELECT f.file_path || ' ' || f.chunk_index || ' ' || printf('%.17g', rank) FROM file_chunks_fts "
                 "JOIN file_chunks f ON f.id = file_chunks_fts.rowid WHERE file_chunks_fts MATCH '" + query +
                 "' ORDER BY rank, f.id");
  };
  for (const std::string q : {"\"budget\"", "\"line3\" AND \"w1\"", "\"北京大\"", "\"图书\"", "\"f1.txt\"",
                              "\"rewritten\"", "\"w305\"", "\"w1105\"", "\"absent words\""}) {
    SCOPED_TRACE(q);
    // Ranks depend on the number and length of all indexed rows, so an entry left over from the
    // old texts would shift them even for queries it does not match.
    EXPECT_EQ(ranked(f, q), ranked(plain, q));
  }
  // Two empty lists are equal too, so this makes sure that at least one of the comparisons was
  // about real hits.
  EXPECT_FALSE(ranked(f, "\"budget\"").empty());
  EXPECT_TRUE(ranked(f, "\"w305\"").empty());  // only in the text file 3 had before its rewrite
  expect_only_whole_files(f, texts);
}

// The later entry's rows replace the earlier one's, also when it has fewer chunks; the replaced
// rows take their full-text rows with them.
TEST(IndexWrite, SamePathTwiceInOneBatchKeepsOneSetOfRows) {
  struct Case {
    const char* name;
    std::string second;
    const char* rows;
    const char* line39;
  };
  // The same text twice must give 32 rows, not 64. In the second case one row replaces 32, and
  // line39 must vanish from the full-text table with them.
  for (const Case& c : {Case{"same text", long_text(7), "32", "1"},
                        Case{"fewer chunks", "a short second version", "1", "0"}}) {
    SCOPED_TRACE(c.name);
    IndexFixture f;
    auto a = f.file("a.txt", long_text(7));
    ok(index_file_batch(*f.idx, {{a, long_text(7), "plain"}, {a, c.second, "plain"}}));
    EXPECT_EQ(f.one("SELECT count(*) FROM file_chunks"), c.rows);
    EXPECT_EQ(f.one("SELECT count(*) FROM file_chunks_fts WHERE file_chunks_fts MATCH '\"line39\"'"), c.line39);
    f.sql("INSERT INTO file_chunks_fts(file_chunks_fts, rank) VALUES ('integrity-check', 1)");
  }
}
