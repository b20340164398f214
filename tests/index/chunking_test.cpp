/*
 * Checks how text is cut into overlapping chunks, which chunks are kept when there are too many,
 * and what is recorded for a prepared file. The texts are generated so that the expected lengths
 * can be worked out by hand, and lengths() reduces a chunk list to those numbers.
 */
#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "index/chunking.hpp"
#include "core/utf8.hpp"
#include "support/test_support.hpp"

using namespace qv;
using index::chunk_text;

namespace {

std::string line_of(char c, std::size_t n) { return std::string(n, c); }

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The newline comes on top of width, so lines(20, 100) is 2020 bytes long.
std::string lines(std::size_t count, std::size_t width) {
  std::string t;
  for (std::size_t i = 0; i < count; ++i) {
    std::string l = std::to_string(i + 1);
    l.resize(width, static_cast<char>('a' + i % 26));
    t += l + "\n";
  }
  return t;
}

std::vector<std::size_t> lengths(const std::vector<std::string>& v) {
  std::vector<std::size_t> out;
  // Counts characters, not bytes: 500 two-byte characters give 500 here, where size() would give
  // 1000.
  for (auto& s : v) out.push_back(core::count_chars(s));
  return out;
}

}  // namespace

TEST(Chunking, ShapesOfTheCut) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      {"short text trimmed", "  hello world \n", {11}},
      {"blank text", " \n\t\r\n ", {}},
      {"501 on one line", line_of('x', 501), {500, 1}},
      {"9000 on one line", line_of('x', 9000), std::vector<std::size_t>(16, 500)},
      {"twenty lines of 100", lines(20, 100), {403, 403, 403, 403, 403, 403, 201}},
      {"blank line then a long one", "\n" + line_of('y', 600), {500, 100}},
      // the carried line makes 499 + 1 + 499
      {"lines of 499 reach 999", lines(4, 499), {499, 999, 999, 999}},
      {"multibyte characters counted as one", repeat("\u00e9", 501), {500, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lengths(chunk_text(c.text)), c.want);
  }
}

TEST(Chunking, PackedChunksShareOneLineAndNeverExceed999) {
  auto chunks = chunk_text(lines(20, 100));
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    // Without a newline, npos + 1 wraps to 0 and the whole chunk counts as its last line.
    auto prev_last = chunks[i - 1].substr(chunks[i - 1].rfind('\n') + 1);
    EXPECT_EQ(chunks[i].substr(0, chunks[i].find('\n')), prev_last);
  }
  // Mixed line widths around the closing thresholds never give a chunk over 999 characters.
  std::string t;
  for (int i = 0; i < 400; ++i) t += line_of('a' + i % 26, (i * 137) % 500) + "\n";
  for (const auto& c : chunk_text(t)) EXPECT_LE(core::count_chars(c), 999u);
}

TEST(Chunking, KeepsThirtyTwoSpreadChunks) {
  // Positions 0 to 7 and 32 to 39 stay; of the 24 between, every third goes, starting with 10.
  EXPECT_EQ(index::kept_chunk_positions(40),
            (std::vector<std::size_t>{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  11, 12, 14, 15, 17, 18,
                                      20, 21, 23, 24, 26, 27, 29, 30, 32, 33, 34, 35, 36, 37, 38, 39}));
  EXPECT_EQ(index::kept_chunk_positions(3), (std::vector<std::size_t>{0, 1, 2}));

  // 40 lines of 199 characters pack into 39 chunks of two lines; chunk k starts with line k.
  std::string text;
  for (int i = 0; i < 40; ++i) {
    std::string l = std::to_string(i) + "|";
    l.resize(199, 'q');
    text += l + "\n";
  }
  auto chunks = chunk_text(text);
  auto want = index::kept_chunk_positions(39);
  ASSERT_EQ(chunks.size(), 32u);
  for (std::size_t k = 0; k < 32; ++k) EXPECT_EQ(chunks[k].substr(0, chunks[k].find('|')), std::to_string(want[k]));
}

TEST(Chunking, PreparedFile) {
  test::TempDir dir;
  auto p = dir / "Report.TXT";
  std::string text(8000, 'a');
  test::write_file(p, text);
  // The tail lies past character 8000, so the chunks match, while the hash covers the whole text.
  auto a = index::prepare_file_chunks(p, "stored/Report.TXT", text, "plain", 42);
  auto b = index::prepare_file_chunks(p, "stored/Report.TXT", text + "tail", "plain", 42);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->chunks, b->chunks);
  EXPECT_NE(a->content_hash, b->content_hash);
  EXPECT_EQ(a->content_hash, qv::core::sha256_hex(text));
  EXPECT_EQ(a->file_type, "TXT");
  EXPECT_EQ(a->file_size, 8000u);
  EXPECT_EQ(a->path, "stored/Report.TXT");
  EXPECT_EQ(a->text_source, "plain");
  EXPECT_EQ(a->modified_at, 42u);
  EXPECT_EQ(a->content_preview, std::string(200, 'a'));

  // A file that does not exist still succeeds with size 0, so the size comes from disk, not from
  // the text.
  auto c = index::prepare_file_chunks(dir / "gone", "gone", "  short\u00e9 ", "plain", 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->content_preview, "  short\u00e9 ");
  EXPECT_EQ(c->file_type, "");
  EXPECT_EQ(c->file_size, 0u);
  EXPECT_FALSE(index::prepare_file_chunks(p, "x", " \n ", "plain", 0));

  // A leading or trailing dot starts no extension, and a trailing slash is ignored.
  struct Ext {
    const char* path;
    const char* want;
  };
  for (auto e : {Ext{"/a/b.tar.gz", "gz"}, Ext{"/a/.gitignore", ""}, Ext{"/a/name.", ""}, Ext{"/a/README", ""},
                 Ext{"/a/x.Md/", "Md"}, Ext{"/a/..", ""}})
    EXPECT_EQ(index::extension_as_written(e.path), e.want) << e.path;
}
