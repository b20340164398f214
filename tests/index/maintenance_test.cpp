/*
 * Checks index upkeep on a database in a temporary root: deleting files, purging rows by
 * extension, and reading chunk texts and vectors back. Rows are planted with SQL through the
 * fixture rather than by the index writer, and file rows and chunk rows are added separately, so a
 * test can build chunks that have no file row. Each test opens its own index, so none depends on
 * another.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "index/index_maintenance.hpp"
#include "index_fixture.hpp"

using namespace qv;
using namespace qv::test;

namespace {

// The blob is stored as given; tests that don't look at vectors pass the single byte "x".
void add_chunk(IndexFixture& f, const std::string& path, int idx, const std::string& blob, const std::string& text = "t") {
  f.put_chunk(path, idx, blob, text);
}

void add_meta(IndexFixture& f, const std::string& path) {
  f.sql("INSERT INTO file_meta (file_path, content_hash, modified_at) VALUES ('" + path + "', 'h', 1)");
}

}  // namespace

TEST(IndexMaintenance, RootDeleteAndPurge) {
  IndexFixture f;
  ASSERT_TRUE(index::save_indexed_root(*f.idx, "/r").has_value());
  EXPECT_EQ(f.one("SELECT value FROM index_meta WHERE key = 'indexed_root'"), "/r");

  for (const char* p : {"/r/a.pdf", "/r/b.Docx", "/r/c.txt", "/r/README", "/r/d.exe", "/r/.gitignore"}) {
    add_meta(f, p);
    add_chunk(f, p, 0, "x");
  }
  add_chunk(f, "/r/a.pdf", -1, "x");
  add_chunk(f, "/r/orphan.exe", 0, "x");  // no file row: not examined

  ASSERT_TRUE(index::delete_file_from_index(*f.idx, "/r/a.pdf").has_value());
  EXPECT_EQ(f.one("SELECT count(*) FROM file_chunks WHERE file_path = '/r/a.pdf'"), "0");
  EXPECT_EQ(f.one("SELECT count(*) FROM file_meta WHERE file_path = '/r/a.pdf'"), "0");
  // Deleting a path with no rows counts as success.
  ASSERT_TRUE(index::delete_file_from_index(*f.idx, "/r/never-indexed.txt").has_value());

  auto purged = index::purge_non_documents(*f.idx);
  ASSERT_TRUE(purged.has_value()) << purged.error();
  // README, d.exe and .gitignore go. b.Docx stays, so the extension is matched without regard to
  // case.
  EXPECT_EQ(*purged, 3u);
  EXPECT_EQ(f.sql("SELECT file_path FROM file_meta ORDER BY file_path"),
            (std::vector<std::string>{"/r/b.Docx", "/r/c.txt"}));
  EXPECT_EQ(f.sql("SELECT DISTINCT file_path FROM file_chunks ORDER BY file_path"),
            (std::vector<std::string>{"/r/b.Docx", "/r/c.txt", "/r/orphan.exe"}));
  EXPECT_EQ(index::purge_non_documents(*f.idx).value_or(99), 0u);
  // A transaction left open here would swallow later writes on this connection.
  EXPECT_FALSE(f.idx->conn.value.in_transaction());
}

TEST(IndexMaintenance, LoadChunkTexts) {
  IndexFixture f;
  for (int i = 0; i < 4; ++i) add_chunk(f, "/r/a.txt", i, "x", " " + std::string(500, static_cast<char>('a' + i)) + " ");
  add_chunk(f, "/r/a.txt", -1, "x", "metadata");
  add_chunk(f, "/r/m.pdf", -1, "x", "metadata only");
  auto t = index::load_chunk_texts(*f.idx, "/r/a.txt", 1200);
  ASSERT_TRUE(t.has_value());
  // The separators count towards the limit: 500 + 1 + 500 + 1 + 198 = 1200. Blanks around each
  // chunk are trimmed and the -1 chunk is left out.
  EXPECT_EQ(*t, std::string(500, 'a') + "\n" + std::string(500, 'b') + "\n" + std::string(198, 'c'));
  EXPECT_FALSE(index::load_chunk_texts(*f.idx, "/r/m.pdf", 1200).has_value());
  EXPECT_FALSE(index::load_chunk_texts(*f.idx, "/r/none.txt", 1200).has_value());
}

TEST(IndexMaintenance, LoadFileVectorsSumsAndNormalises) {
  for (bool int8 : {true, false}) {
    SCOPED_TRACE(int8 ? "int8" : "float32");
    IndexFixture f(int8);
    auto enc = [&](std::vector<float> v) { return index::encode_vector(v, int8); };
    add_chunk(f, "/r/a.txt", 0, enc({1, 0, 0}));
    add_chunk(f, "/r/a.txt", 1, enc({0, 1, 0}));
    add_chunk(f, "/r/a.txt", 2, enc({0, 0, 1, 0}));  // another length: left out
    add_chunk(f, "/r/a.txt", 3, "");                  // empty: ignored
    add_chunk(f, "/r/z.pdf", -1, enc({0, 0, 0}));
    std::vector<std::string> paths;
    for (int i = 0; i < 400; ++i) paths.push_back("/r/filler" + std::to_string(i));
    paths.push_back("/r/a.txt");  // in the second statement
    paths.push_back("/r/z.pdf");
    paths.push_back("/r/none.txt");
    auto m = index::load_file_vectors(*f.idx, paths);
    ASSERT_EQ(m.size(), 2u);
    // (1,0,0) + (0,1,0) = (1,1,0), whose length is the square root of 2.
    const float h = 1.0f / std::sqrt(2.0f);
    ASSERT_EQ(m["/r/a.txt"].size(), 3u);
    EXPECT_NEAR(m["/r/a.txt"][0], h, 1e-6);
    EXPECT_NEAR(m["/r/a.txt"][1], h, 1e-6);
    EXPECT_EQ(m["/r/a.txt"][2], 0.0f);
    // A zero sum stays zero instead of being divided by its length. Unlike the text loader, this
    // one does use the -1 chunk.
    EXPECT_EQ(m["/r/z.pdf"], (std::vector<float>{0, 0, 0}));
  }
  IndexFixture f;
  EXPECT_TRUE(index::load_file_vectors(*f.idx, {}).empty());
}
