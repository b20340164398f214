/*
 * Checks the folder listing from its text rules up to the commands that reply with JSON. The rules
 * for hidden names, path prefixes and sort keys are plain functions on strings and are tried with
 * tables, so Windows and macOS paths can be tested on Linux. The command tests build real folders
 * and compare whole replies, including order and error texts. Folders come first everywhere, and
 * entries with equal keys keep the order they arrived in, which is why several tests contain ties.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "files/listing_rules.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qv::core::json;
using qv::files::is_hidden_system_entry;
using qv::files::strip_verbatim_prefix;

// Keeps the order of the reply, so one comparison checks both which entries are present and how
// they are sorted.
std::vector<std::string> names_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.at("name").get<std::string>());
  return out;
}

TEST(ListingRules, HiddenEntries) {
  // Folder names match with exact case: node_modules is hidden, Node_Modules is not. Names such as
  // Thumbs.db match in any case, but only for files. For bin the parent decides: /usr and what
  // lies below it count as system folders, /home/me does not, and /binaries shows that a parent is
  // not matched by its first letters alone. Some file names match as a beginning, so .DS_Store2 is
  // hidden, while others must match in full, so thumbs.db.bak is not.
  struct Case {
    const char* name;
    bool dir;
    const char* parent;
    bool hidden;
  } cases[] = {
      {"Library", true, "C:\\Users\\me", true},
      {"library", true, "/home/me", false},
      {"LIBRARY", true, "/home/me", false},
      {"bin", true, "/", true},
      {"bin", true, "/usr", true},
      {"bin", true, "/usr/", true},
      {"bin", true, "/usr/local/share", true},
      {"bin", true, "/USR/Local", true},
      {"bin", true, "/var/lib", true},
      {"bin", true, "/System/Library/x", true},
      {"bin", true, "//server/share", true},
      {"bin", true, "/home/me", false},
      {"bin", true, "/binaries", false},
      {"bin", true, "C:\\", false},
      {"bin", true, "", false},
      {"BIN", true, "/usr", false},
      {"Applications", true, "/", true},
      {"private", true, "/", true},
      {"Applications", true, "/Users", false},
      {"cores", true, "", false},
      {"Lost+Dir", true, "/x", true},
      {"lost+found", true, "/x", false},
      {"Lost+Found", true, "/x", false},
      {"node_modules", true, "/p", true},
      {"Node_Modules", true, "/p", false},
      {"node_modules", false, "/p", false},
      {"Program Files (x86)", true, "/p", true},
      {"Windows", false, "/p", false},
      {"desktop.ini", true, "/p", false},
      {"Thumbs.db", false, "/p", true},
      {"THUMBS.DB", false, "/p", true},
      {"NTUSER.DAT.LOG", false, "/p", true},
      {"thumbs.db.bak", false, "/p", false},
      {"desktop.ini.old", false, "/p", false},
      {".DS_Store", false, "/p", true},
      {".DS_Store2", false, "/p", true},
      {"com.apple.finder.plist", false, "/p", true},
      {"Mach_Kernel.old", false, "/p", true},
      {".VolumeIcon.icns", false, "/p", true},
      {".AppleDouble", false, "/p", true},
      {"Icon\r", false, "/p", true},
      {"com.apple", false, "/p", false},
      {"icon", false, "/p", false},
      {"Icon\n", false, "/p", false},
  };
  // The parent is passed as text and need not exist, so nothing on disk influences the answer.
  for (const auto& c : cases)
    EXPECT_EQ(is_hidden_system_entry(c.name, c.dir, c.parent), c.hidden)
        << c.name << " dir=" << c.dir << " parent=" << c.parent;
}

TEST(ListingRules, VerbatimPrefix) {
  // The UNC form is replaced by two backslashes so that it stays a network path; the plain form is
  // simply cut off. UNC must be in capitals: the lowercase case loses only the four prefix
  // characters. A prefix without its last backslash is not a prefix and is left alone.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\\\\?\\C:\\Users\\me", "C:\\Users\\me"},
      {"\\\\?\\UNC\\srv\\share\\dir", "\\\\srv\\share\\dir"},
      {"\\\\?\\unc\\srv\\share", "unc\\srv\\share"},
      {"\\\\?\\", ""},
      {"C:\\x", "C:\\x"},
      {"\\\\srv\\share", "\\\\srv\\share"},
      {"\\\\?", "\\\\?"},
      {"/home/me", "/home/me"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_verbatim_prefix(c.in), c.out) << c.in;
  // Untouched input keeps its bytes, even when they are not valid UTF-8.
  EXPECT_EQ(strip_verbatim_prefix("/a\xff"), "/a\xff");
}

TEST(ListingRules, NameKeyOrder) {
  using qv::files::name_key;
  // Keys compare as text, not as numbers: at the fifth character 1 is less than 9, so file10 comes
  // before file9.
  EXPECT_LT(name_key("file10"), name_key("file9"));
  EXPECT_LT(name_key("abc"), name_key("abc.txt"));
  EXPECT_LT(name_key("eclair"), name_key("zebra"));
  // Accents are kept in the key, and the first byte of é in UTF-8 is C3, above every ASCII letter.
  // Éclair therefore sorts after zebra.
  EXPECT_LT(name_key("zebra"), name_key("Éclair"));
  EXPECT_EQ(name_key("ÉCLAIR"), "éclair");
  // Full mapping with final sigma, and no Turkish rule for I.
  EXPECT_EQ(name_key("ΟΔΟΣ"), "οδος");
  // The dotted capital İ becomes i followed by the combining dot U+0307 (bytes CC 87), so a key
  // can hold more characters than the name it came from.
  EXPECT_EQ(name_key("Iİ"), "ii\xCC\x87");
}

// Googletest makes a new fixture for each test, so every test starts with an empty folder and its
// own harness.
class ListDirectory : public ::testing::Test {
 protected:
  qv::test::TempDir dir;
  qv::test::CommandHarness h;
  // Goes through h.ok, so it is meant for listings that succeed; expected failures use h.err with
  // the same arguments.
  json list(const std::string& path) { return h.ok("list_directory", {{"path", path}}); }
};

TEST_F(ListDirectory, FiltersHiddenEntriesAndSortsFoldersFirst) {
  auto root = dir.path();
  fs::create_directories(root / "zeta");
  fs::create_directories(root / "node_modules");
  // Differs from the hidden folder only in case, so both can exist only on a case-sensitive file
  // system.
  fs::create_directories(root / "Node_Modules");
  fs::create_directories(root / ".git");
  fs::create_directories(root / "bin");  // only hidden under system parents
  qv::test::write_file(root / "Beta", "bb");
  qv::test::write_file(root / "alpha", "a");
  qv::test::write_file(root / ".env", "x");
  qv::test::write_file(root / "Thumbs.db", "x");
  qv::test::write_file(root / "thumbs.db.bak", "x");
  qv::test::write_file(root / "ab", "");
  qv::test::write_file(root / "abc", "");

  json out = list(root.string());
  // Case plays no part in the order: Node_Modules stands between bin and zeta, and Beta after
  // alpha. A name comes before longer names that begin with it, so ab precedes abc. The entries
  // .git and .env are hidden as well.
  EXPECT_EQ(names_of(out), (std::vector<std::string>{"bin", "Node_Modules", "zeta", "ab", "abc", "alpha", "Beta",
                                                     "thumbs.db.bak"}));
  // Index 6 follows from the order above: three folders, then ab, abc and alpha.
  const json& beta = out[6];
  EXPECT_EQ(beta.at("path"), (root / "Beta").string());
  EXPECT_EQ(beta.at("size"), 2);
  EXPECT_EQ(beta.at("is_dir"), false);
  EXPECT_EQ(beta.at("kind"), "other");
  EXPECT_EQ(out[0].at("kind"), "folder");
  // Keys in the record's order, written compactly.
  auto raw = h.call("list_directory", {{"path", (root / "zeta").string()}});
  // The raw text is compared because a parsed value would no longer show spacing. An empty folder
  // gives an empty array, not null.
  EXPECT_EQ(raw.text, "[]");
  qv::test::write_file(root / "zeta" / "a.txt", "");
  raw = h.call("list_directory", {{"path", (root / "zeta").string()}});
  EXPECT_TRUE(raw.text.starts_with(R"([{"name":"a.txt","path":")")) << raw.text;
  EXPECT_NE(raw.text.find(R"(","is_dir":false,"size":0,"modified":)"), std::string::npos) << raw.text;
}

TEST_F(ListDirectory, LinksTimesAndUndecodableNames) {
  auto root = dir.path();
  fs::create_directories(root / "real");
  fs::create_symlink(root / "real", root / "link");
  // The target never exists, so an entry described by following its link would fail or be lost.
  fs::create_symlink(root / "missing", root / "dangling");
  qv::test::write_file(root / "old.txt", "x");
  // The first element is the access time, which UTIME_OMIT leaves alone. The second sets the
  // modification time to 365 days before 1970, a negative number of seconds.
  struct timespec times[2] = {{0, UTIME_OMIT}, {-86400 * 365, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "old.txt").c_str(), times, 0), 0);
  // The byte FF can never occur in UTF-8, so this name cannot be put into JSON unchanged.
  qv::test::write_file(root / std::string("bad\xff.txt"), "x");

  json out = list(root.string());
  std::map<std::string, json> by_name;
  // Indexed by name because the order does not matter here. The size is asserted next, since
  // operator[] would silently add an entry for a name that is missing.
  for (const auto& e : out) by_name[e.at("name").get<std::string>()] = e;
  ASSERT_EQ(by_name.size(), 5u) << out.dump();
  // A link is listed as itself: not a folder, with its own size.
  EXPECT_EQ(by_name["link"].at("is_dir"), false);
  // The size of a symbolic link is the length of the target path stored in it.
  EXPECT_EQ(by_name["link"].at("size"), (root / "real").string().size());
  EXPECT_EQ(by_name["dangling"].at("is_dir"), false);
  // The field is read as an unsigned number, so a time before 1970 is reported as 0 instead of
  // wrapping to a huge value.
  EXPECT_EQ(by_name["old.txt"].at("modified"), 0);
  ASSERT_TRUE(by_name.contains("bad\xEF\xBF\xBD.txt")) << out.dump();
  // The bad byte is replaced by U+FFFD (EF BF BD) in the path as well as in the name, so this path
  // no longer has the bytes of the file on disk.
  EXPECT_EQ(by_name["bad\xEF\xBF\xBD.txt"].at("path"), (root / "bad\xEF\xBF\xBD.txt").string());
  EXPECT_GT(by_name["real"].at("modified").get<std::uint64_t>(), 0u);
}

TEST_F(ListDirectory, KeepsEnumerationOrderForNamesEqualButForCase) {
  // Apple and apple share a key; whatever order the folder gives stays.
  auto root = dir.path();
  qv::test::write_file(root / "Apple", "");
  qv::test::write_file(root / "apple", "");
  std::vector<std::string> enumerated;
  // The expected order is read from the same unchanged folder, because the file system decides
  // which of the two names comes first.
  for (const auto& e : fs::directory_iterator(root)) enumerated.push_back(e.path().filename().string());
  EXPECT_EQ(names_of(list(root.string())), enumerated);
}

TEST_F(ListDirectory, LargeFolderKeepsEveryEntryInOrder) {
  // Large folders are described, sorted and written on every core; that must keep enumeration
  // order for equal keys, folders first, and leave out the same hidden entries.
  auto root = dir.path();
  for (int i = 0; i < 20000; ++i) {
    // Makes pairs with equal keys: i = 6 gives f3 and i = 7 gives F3. With 10000 such pairs, a
    // sort that is not stable is very likely to be noticed.
    std::string n = (i % 2 ? "F" : "f") + std::to_string(i / 2);
    // Gives 20 folders, at i = 7, 1007 and so on up to 19007. Each has an odd i, so its lowercase
    // twin is a file, and the pair must end up far apart.
    if (i % 1000 == 7)
      fs::create_directories(root / n);
    else
      qv::test::write_file(root / n, "");
  }
  qv::test::write_file(root / "Thumbs.db", "");
  std::vector<std::pair<bool, std::string>> expected;
  for (const auto& e : fs::directory_iterator(root)) {
    std::string n = e.path().filename().string();
    if (n != "Thumbs.db") expected.emplace_back(e.is_directory(), n);
  }
  // The reference must be stable too: the comparison calls f3 and F3 equal, and only stable_sort
  // then keeps them as enumerated.
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first;
    return qv::files::name_key(a.second) < qv::files::name_key(b.second);
  });
  std::vector<std::string> names;
  for (const auto& [is_dir, n] : expected) names.push_back(n);
  EXPECT_EQ(names_of(list(root.string())), names);
}

TEST_F(ListDirectory, ErrorsAndPrefixedPaths) {
  auto root = dir.path();
  qv::test::write_file(root / "f.txt", "x");
  fs::create_directories(root / "sub");
  qv::test::write_file(root / "sub" / "in.txt", "x");

  std::string missing = (root / "nope").string();
  EXPECT_EQ(h.err("list_directory", {{"path", missing}}), "Not found: " + missing);
  // The prefix is removed to reach the file system, but the message repeats the path exactly as
  // the caller gave it.
  EXPECT_EQ(h.err("list_directory", {{"path", "\\\\?\\" + missing}}), "Not found: \\\\?\\" + missing);
  EXPECT_EQ(h.err("list_directory", {{"path", (root / "f.txt").string()}}), "IO error: Not a directory (os error 20)");

  // Paths in the reply are built from the stripped form, so a caller that sent a prefixed path
  // gets plain ones back.
  json prefixed = list("\\\\?\\" + (root / "sub").string());
  ASSERT_EQ(prefixed.size(), 1u);
  EXPECT_EQ(prefixed[0].at("path"), (root / "sub" / "in.txt").string());

  // Root may read a folder whatever its permission bits say, so the refusal can only be expected
  // for another user.
  if (::geteuid() != 0) {
    fs::permissions(root / "sub", fs::perms::none);
    EXPECT_EQ(h.err("list_directory", {{"path", (root / "sub").string()}}),
              "IO error: Permission denied (os error 13)");
  }
}

TEST(GetFileInfo, FollowsLinksAndNamesTheLastComponent) {
  qv::test::TempDir dir;
  qv::test::CommandHarness h;
  auto root = dir.path();
  fs::create_directories(root / "Photos");
  qv::test::write_file(root / "a.pdf", "12345");
  fs::create_symlink(root / "a.pdf", root / "to-a");

  json f = h.ok("get_file_info", {{"path", (root / "to-a").string()}});
  // The size 5 is that of a.pdf while the name stays that of the link; list_directory, in
  // contrast, describes the link itself. The time is taken from the reply, so its value is left
  // open here.
  EXPECT_EQ(f, (json{{"name", "to-a"}, {"path", (root / "to-a").string()}, {"is_dir", false}, {"size", 5},
                     {"modified", f.at("modified")}, {"kind", "other"}}));
  // The final slash is ignored for the name but kept in the path, which is returned as it was
  // given.
  json d = h.ok("get_file_info", {{"path", (root / "Photos").string() + "/"}});
  EXPECT_EQ(d.at("name"), "Photos");
  EXPECT_EQ(d.at("path"), (root / "Photos").string() + "/");
  EXPECT_EQ(d.at("kind"), "folder");
  // The root has no last component, so its name is empty.
  json r = h.ok("get_file_info", {{"path", "/"}});
  EXPECT_EQ(r.at("name"), "");
  EXPECT_EQ(r.at("is_dir"), true);
  EXPECT_EQ(r.at("kind"), "folder");
  // A missing path is an IO error in this command, whereas list_directory answers "Not found" with
  // the path.
  EXPECT_EQ(h.err("get_file_info", {{"path", (root / "nope").string()}}),
            "IO error: No such file or directory (os error 2)");
}

TEST(SortEntries, FieldsDirectionsAndOptionForms) {
  qv::test::CommandHarness h;
  auto entry = [](const char* name, bool dir, std::uint64_t size, std::uint64_t modified, const char* kind) {
    return json{{"name", name}, {"path", std::string("/p/") + name}, {"is_dir", dir},
                {"size", size}, {"modified", modified}, {"kind", kind}};
  };
  // The values contain ties on purpose: b.txt and a.txt share size 10 and stand in reverse name
  // order, so a result shows whether ties keep the input order or fall back to the name.
  json entries = json::array({entry("b.txt", false, 10, 5, "text"), entry("A", true, 1, 0, "folder"),
                              entry("c.png", false, 30, 0, "image"), entry("Z", true, 7, 9, "folder"),
                              entry("a.txt", false, 10, 7, "text"), entry("Éclair", false, 2, 1, "text")});
  // Folders stay first in both directions; only the order inside each group turns. By falling size
  // the folders give Z (7), A (1) and the files 30, 10, 10, 2, with b.txt still before a.txt, so
  // descending is not a reversed ascending list. Options may be an object or an array in the order
  // field, ascending. An unknown field, including "Size" with a capital, sorts by name, and extra
  // object keys are ignored.
  struct Case {
    json options;
    std::vector<std::string> order;
  } cases[] = {
      {{{"field", "size"}, {"ascending", false}}, {"Z", "A", "c.png", "b.txt", "a.txt", "Éclair"}},
      {json::array({"size", true}), {"A", "Z", "Éclair", "b.txt", "a.txt", "c.png"}},
      {{{"field", "modified"}, {"ascending", true}}, {"A", "Z", "c.png", "Éclair", "b.txt", "a.txt"}},
      {{{"field", "kind"}, {"ascending", true}}, {"A", "Z", "c.png", "b.txt", "a.txt", "Éclair"}},
      {{{"field", "name"}, {"ascending", false}}, {"Z", "A", "Éclair", "c.png", "b.txt", "a.txt"}},
      {{{"field", "Size"}, {"ascending", true}}, {"A", "Z", "a.txt", "b.txt", "c.png", "Éclair"}},
      {{{"field", ""}, {"ascending", true}, {"extra", 1}}, {"A", "Z", "a.txt", "b.txt", "c.png", "Éclair"}},
  };
  for (const auto& c : cases) {
    json out = h.ok("sort_entries", {{"entries", entries}, {"options", c.options}});
    EXPECT_EQ(names_of(out), c.order) << c.options.dump();
  }
  json same = h.ok("sort_entries", {{"entries", entries}, {"options", {{"field", "size"}, {"ascending", true}}}});
  // Index 2 is the first file by rising size, Éclair with size 2, which was entry 5 of the input.
  EXPECT_EQ(same[2], entries[5]);  // records come back with the values they came with
  EXPECT_EQ(h.ok("sort_entries", {{"entries", json::array()}, {"options", json::array({"name", true})}}),
            json::array());

  // Arguments are kept as raw text because a parsed object could not hold the same field twice.
  // The array form is strict about its length, so a third element is an error although an extra
  // key in the object form is not.
  struct Bad {
    std::string args;
    std::string error;
  } bad[] = {
      {R"({"entries":[],"options":["size"]})",
       "invalid args `options` for command `sort_entries`: invalid length 1, expected struct SortOptions with 2 elements"},
      {R"({"entries":[],"options":["size",true,1]})",
       "invalid args `options` for command `sort_entries`: invalid length 3, expected fewer elements in array"},
      {R"({"entries":[],"options":{"field":"size"}})",
       "invalid args `options` for command `sort_entries`: missing field `ascending`"},
      {R"({"entries":[],"options":{"field":"size","ascending":true,"field":"name"}})",
       "invalid args `options` for command `sort_entries`: duplicate field `field`"},
      {R"({"entries":[],"options":"size"})",
       "invalid args `options` for command `sort_entries`: invalid type: string \"size\", expected struct SortOptions"},
  };
  for (const auto& b : bad) {
    // Calls the dispatcher directly with the text, so the duplicate field reaches the command's
    // own argument check.
    auto out = h.dispatcher.call("sort_entries", b.args);
    EXPECT_FALSE(out.ok) << b.args;
    EXPECT_EQ(out.text, b.error) << b.args;
  }
}

}  // namespace
