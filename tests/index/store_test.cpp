/*
 * Checks how a vector index database is created, opened, migrated and kept in step with its
 * full-text table, against real SQLite files in temporary folders. A test that needs a particular
 * earlier state writes it with plain SQL first, then opens the index on the same path and reads
 * the outcome back with a second connection. Tests of a fresh index go through the fixture
 * instead. The remaining ones cover the byte form of vectors, the renaming of an older database
 * file, and how a failed bind travels through the statement wrapper.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "index/vector_store.hpp"
#include "index_fixture.hpp"

using namespace qv;
using namespace qv::test;
using index::Db;

namespace {

// The open flags create the file when it is absent, so a test can lay down an old schema before
// the index code has touched the path. A failed ASSERT leaves only this helper, and the calling
// test carries on.
void raw_exec(const std::filesystem::path& db, const char* sql) {
  auto d = Db::open(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(d.has_value());
  auto r = d->exec(sql);
  ASSERT_TRUE(r.has_value()) << r.error();
}

// The int8 argument is only a request: a quantization already stored in the file can override it,
// so callers compare use_int8 with what they expect.
core::Result<index::IndexHandle> open_at(const std::filesystem::path& db, bool int8) {
  return index::open_vector_index(db, step_of(std::make_shared<WordEmbedder>()), int8);
}

}  // namespace

TEST(VectorStore, NewDatabaseHasSchemaAndMetaRows) {
  IndexFixture f;
  // In LIKE an underscore stands for exactly one character, so the second pattern needs something
  // after file_chunks_fts. That hides the tables FTS5 makes for itself but keeps file_chunks_fts
  // in the list.
  auto objects = f.sql("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND name NOT LIKE 'file_chunks_fts_%' ORDER BY name");
  // The table of the chunks' last characters and its triggers are additions of plain SQL that
  // files of other versions can carry.
  EXPECT_EQ(objects, (std::vector<std::string>{"file_chunks", "file_chunks_fts", "file_chunks_tails", "file_meta",
                                               "fts_ad", "fts_ai", "fts_au", "idx_chunks_hash", "idx_chunks_modified",
                                               "idx_chunks_path", "idx_file_meta_modified", "index_meta", "tails_ad",
                                               "tails_ai", "tails_au"}));
  EXPECT_EQ(f.sql("SELECT name FROM pragma_table_info('file_meta') ORDER BY cid"),
            (std::vector<std::string>{"file_path", "content_hash", "modified_at", "stage", "text_source"}));
  EXPECT_EQ(f.sql("SELECT key || '=' || value FROM index_meta ORDER BY key"),
            (std::vector<std::string>{"model_id=multilingual-e5-small", "model_version=multilingual-e5-small-v3",
                                      "quantization=int8", "vector_dim=384"}));
  EXPECT_EQ(f.one("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(f.one("PRAGMA recursive_triggers"), "1");
  EXPECT_TRUE(f.idx->use_int8);
}

TEST(VectorStore, OldFileMetaGainsStageAndTextSource) {
  TempDir dir;
  auto db = dir / "v.db";
  // The table has just three columns and already holds a row, so opening must add the other two
  // without losing data and give that row usable values.
  raw_exec(db,
           "CREATE TABLE file_meta (file_path TEXT PRIMARY KEY, content_hash TEXT NOT NULL, modified_at INTEGER NOT NULL);"
           "INSERT INTO file_meta VALUES ('/r/a.txt', 'h', 5);");
  auto idx = open_at(db, true);
  ASSERT_TRUE(idx.has_value()) << idx.error();
  auto d = Db::open(db, SQLITE_OPEN_READONLY);
  auto st = d->prepare("SELECT stage, text_source FROM file_meta");
  ASSERT_EQ(st->step(), SQLITE_ROW);
  EXPECT_EQ(st->text(0), "fulltext");
  EXPECT_EQ(st->text(1), "");
}

TEST(VectorStore, StoredQuantizationDecidesTheForm) {
  struct Case {
    const char* stored;  // nullptr: no row
    bool asked_int8;
    bool want_int8;
    bool message;
  };
  // A stored float32 or int8 beats the request, and only float32 stored with int8 asked prints the
  // message. An unknown value or a missing row falls back to the request: bogus with int8 asked
  // gives int8, without a message.
  const Case cases[] = {
      {"float32", true, false, true}, {"float32", false, false, false}, {"int8", false, true, false},
      {"int8", true, true, false},    {"bogus", false, false, false},   {"bogus", true, true, false},
      {nullptr, false, false, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto db = dir / "v.db";
    raw_exec(db, "CREATE TABLE index_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    if (c.stored)
      raw_exec(db, (std::string("INSERT INTO index_meta VALUES ('quantization', '") + c.stored + "')").c_str());
    // Capture spans the open alone and ends before the assertions, so their own output is not
    // swallowed.
    testing::internal::CaptureStderr();
    auto idx = open_at(db, c.asked_int8);
    std::string err = testing::internal::GetCapturedStderr();
    SCOPED_TRACE(std::string(c.stored ? c.stored : "none") + (c.asked_int8 ? " int8 asked" : " float32 asked"));
    ASSERT_TRUE(idx.has_value()) << idx.error();
    EXPECT_EQ((*idx)->use_int8, c.want_int8);
    EXPECT_EQ(err.find("Existing index uses float32 format, reading vectors in library format") != std::string::npos,
              c.message);
    // The row is read back because opening must also leave a valid value behind: bogus is replaced
    // by the form chosen, and a missing row is added.
    auto d = Db::open(db, SQLITE_OPEN_READONLY);
    auto st = d->prepare("SELECT value FROM index_meta WHERE key = 'quantization'");
    ASSERT_EQ(st->step(), SQLITE_ROW);
    EXPECT_EQ(st->text(0), c.want_int8 ? "int8" : "float32");
  }
}

TEST(VectorStore, ChangedModelVersionEmptiesTheIndexButKeepsItsForm) {
  TempDir dir;
  auto db = dir / "v.db";
  {
    // The block drops the first handle before the file is edited by hand. It also fixes the stored
    // form as float32, which the later open asks to change.
    auto idx = open_at(db, false);
    ASSERT_TRUE(idx.has_value());
  }
  // The one-byte vector is enough, as these rows are only counted afterwards. The chunk text gives
  // the full-text index a term that must vanish too.
  raw_exec(db,
           "UPDATE index_meta SET value = 'old-model' WHERE key = 'model_version';"
           "INSERT INTO index_meta VALUES ('indexed_root', '/r');"
           "INSERT INTO file_meta (file_path, content_hash, modified_at) VALUES ('/r/a.txt', 'h', 1);"
           "INSERT INTO file_chunks (file_path, chunk_index, vector, content_hash, modified_at, file_size, indexed_at, chunk_text)"
           " VALUES ('/r/a.txt', 0, x'00', 'h', 1, 1, 1, 'budget report');");
  testing::internal::CaptureStderr();
  auto idx = open_at(db, true);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(idx.has_value()) << idx.error();
  EXPECT_NE(err.find("Model version changed old-model \u2192 multilingual-e5-small-v3, full vector table rebuild required"),
            std::string::npos)
      << err;
  EXPECT_FALSE((*idx)->use_int8);
  auto d = Db::open(db, SQLITE_OPEN_READONLY);
  for (const char* q : {"SELECT count(*) FROM file_chunks", "SELECT count(*) FROM file_meta",
                        "SELECT count(*) FROM file_chunks_fts WHERE file_chunks_fts MATCH 'budget'"}) {
    auto st = d->prepare(q);
    ASSERT_TRUE(st.has_value()) << q;
    ASSERT_EQ(st->step(), SQLITE_ROW);
    EXPECT_EQ(st->i64(0), 0) << q;
  }
  // The inner query sorts the rows before they are joined. Comparing the whole string also proves
  // that the indexed_root row is gone, since a root recorded for emptied tables would be stale.
  auto st = d->prepare("SELECT group_concat(key || '=' || value, ',') FROM (SELECT * FROM index_meta ORDER BY key)");
  ASSERT_EQ(st->step(), SQLITE_ROW);
  EXPECT_EQ(st->text(0),
            "model_id=multilingual-e5-small,model_version=multilingual-e5-small-v3,quantization=float32,vector_dim=384");
}

TEST(VectorStore, FailedModelStepCreatesNoDatabase) {
  TempDir dir;
  auto db = dir / "v.db";
  // The model step fails before anything is stored, so its message must come through unchanged and
  // no empty database may be left on disk.
  auto r = index::open_vector_index(
      db, []() -> core::Result<std::shared_ptr<index::TextEmbedder>> {
        return std::unexpected(core::AppErrorKind::other("Failed to load tokenizer: gone"));
      },
      true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Failed to load tokenizer: gone");
  EXPECT_FALSE(std::filesystem::exists(db));
}

TEST(VectorStore, OpenFailureIsReported) {
  TempDir dir;
  // SQLite can create a missing file but not a missing parent folder, which makes this open fail.
  auto r = open_at(dir / "missing-folder" / "v.db", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().message.empty());
}

TEST(VectorStore, VectorEncodings) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float v;
    std::int8_t want;
  };
  // Values scale by 127 and round half away from zero: 0.5 gives 63.5, stored as 64, while 0.0039
  // gives about 0.495, stored as 0. Out-of-range input saturates, so -2 reaches -128 although -1
  // is -127, and NaN becomes 0.
  const Case cases[] = {{0.5f, 64},     {-0.5f, -64}, {1.0f, 127},  {-1.0f, -127}, {0.0039f, 0},
                        {nan, 0},       {2.0f, 127},  {-2.0f, -128}, {INFINITY, 127}, {-INFINITY, -128}};
  for (const auto& c : cases) {
    auto b = index::encode_vector({c.v}, true);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(static_cast<std::int8_t>(b[0]), c.want) << c.v;
  }
  EXPECT_EQ(index::encode_vector({}, true), "");
  EXPECT_EQ(index::encode_vector({}, false), "");

  std::vector<float> v(384);
  // Steps of a quarter are exact in a float, so the round trip can be compared for equality.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) * 0.25f - 7.0f;
  auto f = index::encode_vector(v, false);
  EXPECT_EQ(f.size(), 1536u);
  EXPECT_EQ(f.substr(0, 4), std::string("\x00\x00\xe0\xc0", 4));  // -7.0f little-endian
  EXPECT_EQ(index::decode_vector(f), v);
  // The 1537th byte does not make up a whole float and is ignored.
  EXPECT_EQ(index::decode_vector(f + "x").size(), 384u);
  // Byte 0x81 is -127 as a signed value, and dividing by 127 gives -1.
  EXPECT_EQ(index::decode_int8_vector(std::string("\x7f\x81", 2)), (std::vector<float>{1.0f, -1.0f}));
}

TEST(VectorStore, LegacyDatabaseIsRenamedOnlyWhenTheNewOneIsAbsent) {
  TempDir root;
  write_file(root / ".corvant_vectors.db", "legacy");
  EXPECT_EQ(index::index_db_path(root.path()), root / ".quorrelin_vectors.db");
  EXPECT_EQ(read_file(root / ".quorrelin_vectors.db"), "legacy");
  EXPECT_FALSE(std::filesystem::exists(root / ".corvant_vectors.db"));

  // With both files present, the current one must win and neither may be overwritten.
  write_file(root / ".corvant_vectors.db", "second legacy");
  EXPECT_EQ(index::index_db_path(root.path()), root / ".quorrelin_vectors.db");
  EXPECT_EQ(read_file(root / ".quorrelin_vectors.db"), "legacy");
  EXPECT_EQ(read_file(root / ".corvant_vectors.db"), "second legacy");
}

TEST(VectorStore, FullTextFollowsReplacedRows) {
  // INSERT OR REPLACE of a row whose old version was never deleted must still drop the old text
  // from the full-text index.
  IndexFixture f;
  const char* ins =
      "INSERT OR REPLACE INTO file_chunks (file_path, chunk_index, vector, content_hash, modified_at, file_size,"
      " indexed_at, file_type, content_preview, chunk_text) VALUES ('/r/a.txt', 0, x'00', 'h', 1, 1, 1, 'txt', '', ";
  f.sql(std::string(ins) + "'alphabet soup')");
  f.sql(std::string(ins) + "'omega point')");
  EXPECT_EQ(f.one("SELECT count(*) FROM file_chunks_fts WHERE file_chunks_fts MATCH 'alphabet'"), "0");
  EXPECT_EQ(f.one("SELECT count(*) FROM file_chunks_fts WHERE file_chunks_fts MATCH 'omega'"), "1");
  f.sql("UPDATE file_chunks SET chunk_text = 'gamma ray' WHERE file_path = '/r/a.txt'");
  EXPECT_EQ(f.one("SELECT count(*) FROM file_chunks_fts WHERE file_chunks_fts MATCH 'omega'"), "0");
  EXPECT_EQ(f.one("SELECT count(*) FROM file_chunks_fts WHERE file_chunks_fts MATCH 'gamma'"), "1");
  f.sql("DELETE FROM file_chunks");
  EXPECT_EQ(f.one("SELECT count(*) FROM file_chunks_fts WHERE file_chunks_fts MATCH 'gamma'"), "0");
  // FTS5 treats this insert as a command that checks the index rather than as a row to store.
  f.sql("INSERT INTO file_chunks_fts(file_chunks_fts) VALUES ('integrity-check')");
}

TEST(Db, AFailedBindIsReturnedByTheStepAndNothingIsWritten) {
  TempDir dir;
  auto db = Db::open(dir.path() / "t.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->exec("CREATE TABLE t (a TEXT, b TEXT)").has_value());
  // A text beyond the connection's length limit cannot be bound.
  sqlite3_limit(db->get(), SQLITE_LIMIT_LENGTH, 8);
  auto s = db->cached("INSERT INTO t VALUES (?1, ?2)");
  ASSERT_TRUE(s.has_value());
  // The text has 17 bytes against a limit of 8. The later successful bind must not hide this
  // failure, or the step would insert a row with NULL in the first column.
  EXPECT_FALSE((*s)->bind(1, std::string_view("longer than eight")));
  EXPECT_TRUE((*s)->bind(2, std::string_view("ok")));
  EXPECT_EQ((*s)->step(), SQLITE_TOOBIG);
  (*s)->reset();
  // Reset clears the failure with the bindings.
  EXPECT_TRUE((*s)->bind(1, std::string_view("short")));
  EXPECT_EQ((*s)->step(), SQLITE_DONE);
  (*s)->reset();
  auto q = db->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(q.has_value());
  ASSERT_EQ(q->step(), SQLITE_ROW);
  // Only the insert made after the reset counts; the refused step added no row.
  EXPECT_EQ(q->i64(0), 1);
}
