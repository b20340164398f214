/*
 * Checks small pieces of the core library, chiefly with tables of inputs and exact results: file
 * kinds by name, the JSON form of a file entry, UTF-8 validation, error texts, the home folder,
 * task cancellation and the system locale. Two kinds of state outlive a single test: the
 * environment variables, which the home and locale tests change, and the task registry, whose
 * first test needs a process in which no task has been registered yet.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/file_entry.hpp"
#include "core/locale.hpp"
#include "core/paths.hpp"
#include "core/task_registry.hpp"
#include "core/testing.hpp"
#include "support/test_support.hpp"

namespace {

using namespace qv::core;

// The rows fix the rules by contrast: the last extension decides (song.mp3.part is other), the
// case of Latin letters does not matter, a leading dot starts no extension (.env against
// settings.env), a trailing slash is ignored, and the folder flag outweighs the name (photos.zip).
TEST(FileKind, TableOfNames) {
  struct Case {
    const char* path;
    bool dir;
    const char* kind;
  } cases[] = {
      {"/p/IMG_001.JPG", false, "image"},   {"/p/backup.tar.gz", false, "archive"},
      {"/p/report.", false, "other"},       {"/p/.env", false, "other"},
      {"/p/settings.env", false, "text"},   {"/p/main.C", false, "text"},
      {"/p/main.H", false, "text"},         {"/p/photos.zip", true, "folder"},
      {"/p/song.mp3.part", false, "other"}, {"/p/scan.tif", false, "other"},
      {"/p/scan.tiff", false, "image"},     {"/p/store.SQLite3", false, "database"},
      {"/", false, "other"},                {"/p/..", false, "other"},
      {"/p/Makefile", false, "other"},      {"/p/data.csv", false, "spreadsheet"},
      {"/p/page.htm", false, "other"},      {"/p/page.html", false, "text"},
      {"/p/lib.so", false, "app"},          {"/p/disk.iso", false, "archive"},
      {"/p/notes.md/", false, "text"},      {"/p/a.verylongext", false, "other"},
      {"C:\\Users\\x\\Report.DOCX", false, "word"}, {"/p/ΑΡΧΕΙΟ.PDF", false, "pdf"},
      {"/p/x.ΤΧΤ", false, "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_kind(c.path, c.dir), c.kind) << c.path;
}

TEST(FileEntryJson, WritesSixKeysInOrderAndReadsBothForms) {
  // The size is the largest unsigned 64-bit value; a detour through a signed integer or a double
  // would change it.
  FileEntry e{"报告 ü.txt", "/home/u/报告 ü.txt", false, 18446744073709551615ull, 0, "text"};
  std::string text = dump_compact(to_json(e));
  EXPECT_EQ(text,
            R"({"name":"报告 ü.txt","path":"/home/u/报告 ü.txt","is_dir":false,"size":18446744073709551615,"modified":0,"kind":"text"})");
  std::string fast;
  // append_json is a second writer of the same form and must match the first byte for byte, so a
  // change to one needs the same change in the other.
  append_json(fast, e);
  EXPECT_EQ(fast, text);
  auto back = read_file_entry(json::parse(text));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, e);

  auto reversed = read_file_entry(json::parse(
      R"({"kind":"folder","modified":5,"size":0,"is_dir":true,"path":"/d","name":"d","shown":true})"));
  ASSERT_TRUE(reversed);
  EXPECT_EQ(*reversed, (FileEntry{"d", "/d", true, 0, 5, "folder"}));
  // The array form goes by position: name, path, is_dir, size, modified, kind. So modified is the
  // fifth element, 2.
  auto arr = read_file_entry(json::parse(R"(["a","/a",false,1,2,"other"])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->modified, 2u);
}

// Messages are compared whole, so their wording is fixed too. When several fields are missing, the
// first in field order is named: an object with just a name reports path.
TEST(FileEntryJson, ReaderErrors) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {R"({"name":"a","path":"/a","is_dir":false,"size":1,"modified":2})", "missing field `kind`"},
      {R"({"name":"a"})", "missing field `path`"},
      {R"({"name":"a","path":"/a","is_dir":false,"size":1,"modified":1.5,"kind":"x"})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"name":"a","path":"/a","is_dir":false,"size":1,"modified":-1,"kind":"x"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"name":null,"path":"/a","is_dir":false,"size":1,"modified":1,"kind":"x"})",
       "invalid type: null, expected a string"},
      {R"(["a","/a",false,1,2])", "invalid length 5, expected struct FileEntry with 6 elements"},
      {R"(["a","/a",false,1,2,"x",7])", "invalid length 7, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct FileEntry"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.input);
    ASSERT_TRUE(parsed) << c.input;
    auto r = read_file_entry(*parsed);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
  auto dup = parse_json(R"({"size":1,"name":"a","path":"/a","is_dir":false,"size":2,"modified":0,"kind":"x"})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(read_file_entry(*dup).error(), "duplicate field `size`");
}

TEST(FileEntryJson, InvalidUtf8NamesBecomeReplacementCharacters) {
  FileEntry e{std::string("bad\xff\xfe.txt"), std::string("/x/bad\xff\xfe.txt"), false, 0, 0, "text"};
  std::string fast;
  append_json(fast, e);
  auto j = json::parse(fast);
  EXPECT_EQ(j["name"], "bad\uFFFD\uFFFD.txt");
  EXPECT_EQ(dump_compact(to_json(e)), fast);
  // E4 B8 is the start of a three-byte form, cut short, and gives one replacement for both bytes;
  // FF and FE above cannot begin a form and give one each.
  EXPECT_EQ(to_valid_utf8("a\xe4\xb8"), "a\uFFFD");
  EXPECT_TRUE(is_valid_utf8("日本"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a UTF-16 surrogate
}

TEST(Utf8Check, VectorPathAgreesWithByteAtATime) {
  // Texts long enough for the vector path, built from the bytes where forms begin, continue and
  // go wrong, so that every kind of fault lands on every position of a block and across blocks.
  const std::vector<std::string> pieces = {
      "a", "plain ascii text ", "\xc3\xa9", "\xd0\xbe", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\xef\xbb\xbf",
      "\xf4\x8f\xbf\xbf", "\xed\x9f\xbf", "\xee\x80\x80", "\x80", "\xbf", "\xc0\xaf", "\xc1\xbf", "\xc2",
      "\xe0\x80\xaf", "\xe0\xa0", "\xed\xa0\x80", "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
      "\xf8\x88\x80\x80\x80", "\xff", "\xfe", "\xf0\x9f\x98", std::string(1, '\0')};
  std::mt19937 rng(5);
  std::size_t valid = 0, invalid = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::size_t len = 40 + rng() % 200;
    // Mostly well-formed pieces, so that a single fault sits among good text.
    const bool clean = rng() % 3 == 0;
    while (text.size() < len) {
      std::size_t k = rng() % pieces.size();
      // In a clean round a faulty piece is replaced by one of the first ten; in the others that
      // happens about seven times in eight.
      if (k >= 10 && k != pieces.size() - 1 && (clean || rng() % 8 != 0)) k = rng() % 10;
      text += pieces[k];
    }
    // Cut anywhere, so that forms open at the end are seen too.
    if (rng() % 4 == 0) text.resize(text.size() - rng() % 4);
    // The byte-at-a-time check decides what is right, since the pieces alone do not tell: C2
    // followed by 80 is a valid character, though each is faulty by itself.
    const bool want = qv::core::is_valid_utf8_scalar(text);
    ASSERT_EQ(is_valid_utf8(text), want) << ::testing::PrintToString(text);
    (want ? valid : invalid)++;
  }
  EXPECT_GT(valid, 1000u);
  EXPECT_GT(invalid, 1000u);
}

TEST(AppError, TextsHaveExactPrefixes) {
  EXPECT_EQ(app_error_to_string(AppErrorKind::io("disk full")), "IO error: disk full");
  EXPECT_EQ(app_error_to_string(AppErrorKind::not_found("/tmp/a")), "Not found: /tmp/a");
  EXPECT_EQ(app_error_to_string(AppErrorKind::permission_denied("/root")), "Permission denied: /root");
  EXPECT_EQ(app_error_to_string(AppErrorKind::parse("bad json")), "Parse error: bad json");
  EXPECT_EQ(app_error_to_string(AppErrorKind::other("")), "");
  EXPECT_EQ(app_error_to_string(AppErrorKind::io("IO error: x")), "IO error: IO error: x");
  EXPECT_EQ(app_error_to_string(AppErrorKind::not_found("/文件")), "Not found: /文件");
}

TEST(AppError, ContextKeepsTheTextAndTheOsError) {
  struct Case {
    AppErrorKind error;
    std::string shown;
    int os_error;
  };
  const Case cases[] = {
      {AppErrorKind::other_os("/t/a: No such file", ENOENT), "Failed to x: /t/a: No such file", ENOENT},
      {AppErrorKind::from_errno(ENOSPC), "Failed to x: IO error: " + errno_text(ENOSPC), ENOSPC},
      {AppErrorKind::other("busy"), "Failed to x: busy", 0},
  };
  for (const auto& c : cases) {
    // The context goes in front of the whole shown text, so an Io error keeps its own prefix
    // behind it. The error number has to survive as well, with 0 where there was none.
    const AppErrorKind e = c.error.after("Failed to x: ");
    EXPECT_EQ(app_error_to_string(e), c.shown);
    EXPECT_EQ(e.os_error, c.os_error) << c.shown;
  }
  EXPECT_TRUE(errno_result(0));
  EXPECT_EQ(errno_result(EXDEV).error().os_error, EXDEV);
}

TEST(HomeDir, EmptyOrRelativeValuesCountAsUnset) {
  std::string saved = std::getenv("HOME");
  setenv("HOME", "", 1);
  setenv("USERPROFILE", "/profile/u", 1);
  EXPECT_EQ(resolve_home_dir(), "/profile/u");
  setenv("HOME", "relative/home", 1);
  EXPECT_EQ(resolve_home_dir(), "/profile/u");
  // HOME is still relative here, so with USERPROFILE gone neither variable gives a folder.
  unsetenv("USERPROFILE");
  auto fallback = resolve_home_dir();  // the user database entry
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->front(), '/');
  setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(data_dir(), std::filesystem::path(saved) / ".quorrelin");
}

TEST(TaskRegistry, CancelReachesOnlyTheLatestRegistration) {
  cancel_task(12345);
  EXPECT_FALSE(task_registry_exists());  // cancelling does not create the registry
  auto first = register_task(7);
  // Under the same id the new flag takes the place of the first, which cancelling by id then no
  // longer reaches.
  auto second = register_task(7);
  auto other = register_task(0);
  auto max = register_task(4294967295u);
  cancel_task(7);
  EXPECT_FALSE(is_cancelled(first));
  EXPECT_TRUE(is_cancelled(second));
  EXPECT_FALSE(is_cancelled(other));
  cancel_task(99);  // never registered: nothing happens
  cancel_task(7);
  EXPECT_TRUE(is_cancelled(second));
  cancel_task(4294967295u);
  EXPECT_TRUE(is_cancelled(max));
  EXPECT_FALSE(is_cancelled(other));
}

TEST(TaskRegistry, CancelTaskCommandOnUnknownIdRepliesNull) {
  qv::test::CommandHarness h;
  auto flag = register_task(31);
  // The reply is null for a known and an unknown id alike; only the flag shows the difference.
  EXPECT_TRUE(h.ok("cancel_task", {{"taskId", 32}}).is_null());
  EXPECT_FALSE(is_cancelled(flag));
  EXPECT_TRUE(h.ok("cancel_task", {{"taskId", 31}}).is_null());
  EXPECT_TRUE(is_cancelled(flag));
}

// In these rows LANGUAGE wins over LANG, and the first item of its list counts. Empty values, C
// and POSIX are passed over, C even with an encoding added. Encoding and modifier are cut off and
// the underscore becomes a hyphen: es_ES@euro gives es-ES.
TEST(Locale, FirstUsableVariableGivesTheTag) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* expected;  // nullptr: null
  } cases[] = {
      {"de_DE.UTF-8:en", nullptr, nullptr, "fr_FR.UTF-8", "de-DE"},
      {nullptr, "C", nullptr, "ja_JP.UTF-8", "ja-JP"},
      {"", "POSIX", "C.UTF-8", "es_ES@euro", "es-ES"},
      {nullptr, nullptr, "zh_CN.GB2312", nullptr, "zh-CN"},
      {nullptr, nullptr, nullptr, "C", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  qv::test::CommandHarness h;
  for (const auto& c : cases) {
    // A null unsets the variable, so nothing remains from the row before.
    auto set = [](const char* k, const char* v) { v ? setenv(k, v, 1) : unsetenv(k); };
    set("LANGUAGE", c.language);
    set("LC_ALL", c.lc_all);
    set("LC_MESSAGES", c.lc_messages);
    set("LANG", c.lang);
    json reply = h.ok("get_os_locale");
    if (c.expected)
      EXPECT_EQ(reply, c.expected);
    else
      EXPECT_TRUE(reply.is_null());
  }
}

}  // namespace
