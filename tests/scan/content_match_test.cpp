// Matching inside one file: the line rules, the UTF-8 rule, which files are read at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "doc_fixtures.hpp"
#include "scan/search.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using qv::scan::FileContentSearchResult;
using qv::scan::match_file_content;
using qv::scan::Needle;

namespace {
std::vector<FileContentSearchResult> match(const fs::path& p, const char* needle) {
  return match_file_content(p.string(), Needle(needle));
}
}  // namespace

TEST(ContentMatch, LineRules) {
  qv::test::TempDir t;
  struct Case {
    const char* file;
    std::string content;
    const char* needle;
    // (line number, line content, start, end) of each hit
    std::vector<std::tuple<std::uint64_t, std::string, std::uint64_t, std::uint64_t>> hits;
  } cases[] = {
      {"crlf.txt", "first\r\nHello World\r\n", "WORLD", {{2, "Hello World", 6, 11}}},
      {"cjk.md", "无关\n中文字文件\n", "文件", {{2, "中文字文件", 3, 5}}},
      {"kelvin.log", "\u212Aelvin\n", "kelvin", {{1, "\u212Aelvin", 0, 6}}},
      {"bom.txt", "\xEF\xBB\xBFhit\n", "hit", {{1, "\xEF\xBB\xBFhit", 1, 4}}},
      {"lone_cr.txt", "a\rhit\rb\nc", "hit", {{1, "a\rhit\rb", 2, 5}}},
      {"no_final_lf.py", "x\n\nlast hit", "HIT", {{3, "last hit", 5, 8}}},
      {"cr_at_end.txt", "hit\r", "hit", {{1, "hit\r", 0, 3}}},
      {"first_only.txt", "hit hit\n", "hit", {{1, "hit hit", 0, 3}}},
      {"empty_needle.txt", "a\n\nb\n", "", {{1, "a", 0, 0}, {2, "", 0, 0}, {3, "b", 0, 0}}},
      {"table.csv", "name,city\nAnna,Zürich\n", "zürich", {{2, "Anna,Zürich", 5, 11}}},
      {"mixed.txt", "K\u212A x\nplain kk\n", "kk", {{1, "K\u212A x", 0, 2}, {2, "plain kk", 6, 8}}},
      {"dotted.txt", "ÄÖ İx\n", "i\u0307x", {{1, "ÄÖ İx", 3, 5}}},
      {"utf16.txt", std::string("\xFF\xFEh\0i\0t\0", 8), "h", {}},
      {"invalid.txt", "hit\n\xC3\x28\n", "hit", {}},
      {"report.doc", "hit\n", "hit", {}},
      {"paper.pdf", "hit\n", "hit", {}},
      {"noext", "hit\n", "hit", {}},
      {".gitignore", "hit\n", "hit", {}},
      {"x.gitignore", "hit\n", "hit", {{1, "hit", 0, 3}}},
  };
  for (const auto& c : cases) {
    qv::test::write_file(t / c.file, c.content);
    auto got = match(t / c.file, c.needle);
    ASSERT_EQ(got.size(), c.hits.size()) << c.file;
    for (std::size_t i = 0; i < got.size(); ++i) {
      auto [line, content, start, end] = c.hits[i];
      EXPECT_EQ(got[i].line_number, line) << c.file;
      EXPECT_EQ(got[i].line_content, content) << c.file;
      EXPECT_EQ(got[i].match_start, start) << c.file;
      EXPECT_EQ(got[i].match_end, end) << c.file;
      EXPECT_EQ(got[i].name, c.file);
      EXPECT_EQ(got[i].path, (t / c.file).string());
    }
  }
}

TEST(ContentMatch, AtMostFiftyLinesButTheWholeFileMustBeUtf8) {
  qv::test::TempDir t;
  std::string many;
  for (int i = 1; i <= 120; ++i) many += "line " + std::to_string(i) + " needle\n";
  qv::test::write_file(t / "many.txt", many);
  auto got = match(t / "many.txt", "NEEDLE");
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got.back().line_number, 50u);

  // A bad byte far beyond the fiftieth hit, past several read chunks, still voids the file.
  std::string tail_bad = many + std::string(1 << 20, 'x') + "\n\xFF\n";
  qv::test::write_file(t / "bad_tail.txt", tail_bad);
  EXPECT_TRUE(match(t / "bad_tail.txt", "needle").empty());

  // The bytes before the first hit count as much, also when they went by several chunks earlier.
  std::string filler;
  for (int i = 0; i < 40000; ++i) filler += "ΑΒΓ文字 filler\n";  // multi-byte characters across chunk edges
  qv::test::write_file(t / "bad_head.txt", "\xC3\x28\n" + filler + "needle\n");
  EXPECT_TRUE(match(t / "bad_head.txt", "needle").empty());
  qv::test::write_file(t / "good_head.txt", "ok\n" + filler + "needle\n");
  auto late = match(t / "good_head.txt", "needle");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].line_number, 40002u);
}

TEST(ContentMatch, LineNumbersHoldAcrossReadChunks) {
  qv::test::TempDir t;
  std::string big;
  std::vector<std::uint64_t> expected;
  for (int i = 1; i <= 60000; ++i) {
    // Mixed scripts so both matching paths run; hits spread over many chunks.
    big += (i % 3 == 0 ? "ünïcode filler " : "ascii filler ") + std::to_string(i);
    if (i % 1999 == 0) {
      big += " Target";
      expected.push_back(static_cast<std::uint64_t>(i));
    }
    big += i % 2 ? "\r\n" : "\n";
  }
  qv::test::write_file(t / "big.log", big);
  auto got = match(t / "big.log", "target");
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].line_number, expected[i]);
    EXPECT_TRUE(got[i].line_content.ends_with(" Target"));
  }
}

// Lines over 16 MiB are matched in overlapping segments and shown as an excerpt of up to 120
// characters on either side of the hit, wherever the hit falls: near the line's start, across
// the boundary of two reads, at its very end (before "\r\n").
TEST(ContentMatch, HitsInHugeLinesAreFoundWithAnExcerpt) {
  qv::test::TempDir t;
  constexpr std::size_t kMiB = 1u << 20;
  struct Case {
    const char* what;
    std::string fill;  // one character, repeated
    std::size_t chars;  // characters of the huge line
    std::size_t at;     // character where "NeedLE" starts
  } cases[] = {
      {"near the start", "a", 17 * kMiB, 5},
      {"across two reads", "a", 17 * kMiB, 16 * kMiB + 512 * 1024 - 3},
      {"at the end", "a", 17 * kMiB, 17 * kMiB - 6},
      {"in two-byte text", "\xC3\xA4", 9 * kMiB, 8 * kMiB + 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string line;
    line.reserve(c.chars * c.fill.size());
    for (std::size_t i = 0; i < c.chars; ++i) line += c.fill;
    line.replace(c.at * c.fill.size(), 6 * c.fill.size(), "NeedLE");
    qv::test::write_file(t / "huge.txt", "first needle\n" + line + "\r\nthird needle\n");
    line.clear();
    auto got = match(t / "huge.txt", "needle");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].line_number, 1u);
    EXPECT_EQ(got[1].line_number, 2u);
    EXPECT_EQ(got[2].line_number, 3u);
    const std::size_t before = std::min<std::size_t>(c.at, 120), after = std::min<std::size_t>(c.chars - c.at - 6, 120);
    std::string want;
    for (std::size_t i = 0; i < before; ++i) want += c.fill;
    want += "NeedLE";
    for (std::size_t i = 0; i < after; ++i) want += c.fill;
    EXPECT_EQ(got[1].line_content, want);
    EXPECT_EQ(got[1].match_start, before);
    EXPECT_EQ(got[1].match_end, before + 6);
  }
}

// A file is read to its end whatever size its metadata gave when it was opened: files of the
// kernel's own file systems say 0 and still hold text.
TEST(ContentMatch, AFileIsReadPastTheSizeItsMetadataGave) {
  qv::test::TempDir t;
  const fs::path status = "/proc/self/status";
  struct stat st {};
  ASSERT_EQ(::stat(status.c_str(), &st), 0);
  ASSERT_EQ(st.st_size, 0);
  fs::create_symlink(status, t / "status.txt");
  auto got = match(t / "status.txt", "NONVOLUNTARY_CTXT_SWITCHES");
  ASSERT_EQ(got.size(), 1u);
  // Its last line, far past the first read's worth of a file of 0 bytes.
  EXPECT_TRUE(got[0].line_content.starts_with("nonvoluntary_ctxt_switches:")) << got[0].line_content;
  EXPECT_GT(got[0].line_number, 20u);
}

TEST(ContentMatch, SpecialFilesAreNeverOpened) {
  qv::test::TempDir t;
  ASSERT_EQ(::mkfifo((t / "pipe.txt").c_str(), 0600), 0);
  EXPECT_TRUE(match(t / "pipe.txt", "x").empty());  // would block forever if opened for reading
}

TEST(ContentMatch, DocumentsGiveOneExcerptAroundTheirFirstHit) {
  namespace fx = qv::fixtures;
  qv::test::TempDir t;
  // 999 characters and the line feed after the part: 1,000 characters of text.
  auto text_with_hit_at = [](std::size_t at) { return std::string(at, 'x') + "ABCD" + std::string(995 - at, 'x'); };
  auto xs = [](std::size_t n) { return std::string(n, 'x'); };
  struct Case {
    const char* file;
    std::string bytes;
    const char* needle;
    std::optional<std::tuple<std::string, std::uint64_t, std::uint64_t>> excerpt;  // text, start, end
  } cases[] = {
      {"mid.docx", fx::make_docx({text_with_hit_at(500)}), "abcd", {{xs(120) + "ABCD" + xs(120), 120, 124}}},
      {"early.docx", fx::make_docx({text_with_hit_at(10)}), "abcd", {{xs(10) + "ABCD" + xs(120), 10, 14}}},
      {"empty-needle.docx", fx::make_docx({text_with_hit_at(10)}), "", {{xs(10) + "ABCD" + xs(106), 0, 0}}},
      {"cjk.docx", fx::make_docx({"前文" + std::string("Ünïcode 文件 end")}), "文件", {{"前文Ünïcode 文件 end\n", 10, 12}}},
      {"none.docx", fx::make_docx({"nothing"}), "abcd", std::nullopt},
      {"over-limit.docx",
       fx::build_zip({{"word/document.xml", fx::word_body_xml({"abcd"})},
                      {"word/media/big.bin", std::string(21u << 20, 'x'), fx::ZipMethod::Store}}),
       "abcd", std::nullopt},
      {"under-limit.docx",
       fx::build_zip({{"word/document.xml", fx::word_body_xml({"abcd"})},
                      {"word/media/big.bin", std::string(1u << 20, 'x'), fx::ZipMethod::Store}}),
       "abcd", {{"abcd\n", 0, 4}}},
      {"broken.docx", "PK not a package", "abcd", std::nullopt},
  };
  for (const auto& c : cases) {
    qv::test::write_file(t / c.file, c.bytes);
    auto got = match(t / c.file, c.needle);
    if (!c.excerpt) {
      EXPECT_TRUE(got.empty()) << c.file;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.file;
    auto [text, start, end] = *c.excerpt;
    EXPECT_EQ(got[0].line_number, 0u);
    EXPECT_EQ(got[0].line_content, text) << c.file;
    EXPECT_EQ(got[0].match_start, start) << c.file;
    EXPECT_EQ(got[0].match_end, end) << c.file;
  }
}
