/*
 * Checks read_text_file on real files: what it returns around its size limit, how it decodes bytes
 * that are not UTF-8, and which paths it refuses.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.hpp"

namespace {

const std::string kNotice = "\n\n\xE2\x80\xA6 (File too large, showing first 512 KB only)";
// A file of up to kMiB comes back whole; a longer one is cut to its first kHead bytes, followed by
// the notice.
constexpr std::size_t kMiB = 1024 * 1024, kHead = 512 * 1024;

TEST(ReadTextFile, SizesAndDecoding) {
  qv::test::TempDir dir;
  std::string big(kMiB + 1, 'b');
  big[0] = 'A';
  // Chinese text whose 524,288th byte is the first of a three-byte character.
  std::string chinese;
  while (chinese.size() < kMiB + 10) chinese += "\xE4\xB8\xAD";
  // The "x" shifts the text by one byte: 1 + 3 * 174,762 = 524,287, so the cut keeps one lone lead
  // byte, which becomes a single U+FFFD.
  chinese = "x" + chinese;
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"exact", std::string(kMiB, 'a'), std::string(kMiB, 'a')},
      {"over", big, big.substr(0, kHead) + kNotice},
      {"bom", "\xEF\xBB\xBFhi", "\xEF\xBB\xBFhi"},
      {"utf16", std::string("\xFF\xFEh\0i\0", 6), std::string("\xEF\xBF\xBD\xEF\xBF\xBDh\0i\0", 10)},
      {"cut", chinese, chinese.substr(0, kHead - 1) + "\xEF\xBF\xBD" + kNotice},
      {"crlf", "a\r\nb", "a\r\nb"},
  };
  qv::test::CommandHarness h;
  for (const auto& c : cases) {
    qv::test::write_file(dir / c.name, c.content);
    auto r = h.ok("read_text_file", {{"path", (dir / c.name).string()}});
    ASSERT_TRUE(r.is_string()) << c.name;
    const auto& got = r.get_ref<const std::string&>();
    EXPECT_EQ(got.size(), c.want.size()) << c.name;
    EXPECT_TRUE(got == c.want) << c.name;  // not printed: up to a mebibyte
  }
}

TEST(ReadTextFile, UnreadablePathsAreIoErrors) {
  qv::test::TempDir dir;
  // Opening a fifo without a writer normally blocks, so a plain open would hang here.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  qv::test::CommandHarness h;
  const std::pair<std::string, std::string> cases[] = {
      {(dir / "missing").string(), "IO error: No such file or directory"},
      {dir.path().string(), "IO error: Is a directory"},
      // Neither waited on nor read for ever.
      {(dir / "fifo").string(), "IO error: "},
      {"/dev/zero", "IO error: "},
  };
  for (const auto& [path, prefix] : cases)
    EXPECT_TRUE(h.err("read_text_file", {{"path", path}}).starts_with(prefix)) << path;
}

}  // namespace
