/*
 * Writes files of chosen bytes and checks what read_plain_text returns for them. Text comes back
 * with its white space kept, ill-formed UTF-8 replaced by U+FFFD and the input cut at
 * PLAIN_TEXT_LIMIT bytes. Blank, missing, unreadable and special files give nullopt.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "support/test_support.hpp"
#include "text/plain_text.hpp"

namespace {

using qv::test::TempDir;
using qv::test::write_file;

struct PlainCase {
  const char* name;
  std::string content;
  std::optional<std::string> expected;
};

TEST(PlainText, DecodesLenientlyAndRefusesBlankText) {
  // In the UTF-16 case the two mark bytes become three bytes each and the other four pass, so 6
  // bytes turn into 10. The ideographic space counts as blank, a byte order mark does not.
  const PlainCase cases[] = {
      {"empty", "", std::nullopt},
      {"blank", " \t\r\n\v\f \xE3\x80\x80", std::nullopt},
      {"kept white space", "  hi \n", "  hi \n"},
      {"bom stays", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"bom alone is text", "\xEF\xBB\xBF", "\xEF\xBB\xBF"},
      {"utf16 is not recognised", std::string("\xFF\xFEh\0i\0", 6), std::string("\xEF\xBF\xBD\xEF\xBF\xBDh\0i\0", 10)},
      {"ill-formed sequences", "a\xC3(b\xF5\x80z", "a\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"nul passes", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = dir / "f.txt";
    write_file(p, c.content);
    EXPECT_EQ(qv::text::read_plain_text(p), c.expected);
  }
}

TEST(PlainText, ReadsAtMostEightMebibytes) {
  TempDir dir;
  std::string big(10 * 1024 * 1024, 'a');
  write_file(dir / "big.txt", big);
  auto t = qv::text::read_plain_text(dir / "big.txt");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), qv::text::PLAIN_TEXT_LIMIT);

  // A two-byte character split by the cap: its first byte alone becomes U+FFFD.
  std::string split(qv::text::PLAIN_TEXT_LIMIT - 1, 'b');
  // The cap falls between the two bytes of \xC3\xA9, so the tail is never read.
  split += "\xC3\xA9tail";
  write_file(dir / "split.txt", split);
  t = qv::text::read_plain_text(dir / "split.txt");
  ASSERT_TRUE(t);
  // The limit applies to the bytes read, not to the result: the lone byte grows to three, which
  // puts the text two bytes over.
  EXPECT_EQ(t->size(), qv::text::PLAIN_TEXT_LIMIT - 1 + 3);
  EXPECT_TRUE(t->ends_with("b\xEF\xBF\xBD"));
}

TEST(PlainText, SpecialFilesAndFoldersGiveNoneWithoutBlocking) {
  TempDir dir;
  auto fifo = dir / "x.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO with no writer would block an ordinary open for ever.
  EXPECT_EQ(qv::text::read_plain_text(fifo), std::nullopt);
  // This one opens at once but has no end, so it has to be refused by its type.
  EXPECT_EQ(qv::text::read_plain_text("/dev/zero"), std::nullopt);
  EXPECT_EQ(qv::text::read_plain_text(dir.path()), std::nullopt);
  EXPECT_EQ(qv::text::read_plain_text(dir / "missing.txt"), std::nullopt);
}

TEST(PlainText, UnreadableFileGivesNone) {
  TempDir dir;
  write_file(dir / "secret.txt", "text");
  // The control: if this file too came back as none, the folder or the change of user would be the
  // cause, not the file mode.
  write_file(dir / "open.txt", "text");
  ::chmod(dir.path().c_str(), 0777);
  ::chmod((dir / "open.txt").c_str(), 0644);
  ::chmod((dir / "secret.txt").c_str(), 0);
  // Read as an ordinary user: root reads every file.
  std::string out = qv::test::as_unprivileged([&] {
    auto seen = [&](const char* name) { return qv::text::read_plain_text(dir / name) ? "read" : "none"; };
    return std::string(seen("open.txt")) + " " + seen("secret.txt");
  });
  EXPECT_EQ(out, "read none");
}

}  // namespace
