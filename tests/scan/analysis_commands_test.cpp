// list_all_files, list_files_by_kind, find_duplicates and analyze_storage through the
// dispatcher, as the front end calls them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "scan/analysis.hpp"
#include "scan/hashing.hpp"
#include "scan_harness.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using qv::test::write_file;

namespace {

// Returns one number per event, in the order the events were recorded, so a single comparison
// checks both how many batches were sent and how full each was. The events are const, so a missing
// key isn't inserted here: `key` has to name a member that each event carries.
std::vector<std::size_t> batch_sizes(const std::vector<json>& events, const char* key) {
  std::vector<std::size_t> out;
  for (const auto& e : events) out.push_back(e[key].size());
  return out;
}

// Merges the entries of all events into one set of names. Batch borders, order and repeats are
// lost, so a caller that cares about repeats also has to compare the reply's total.
std::set<std::string> names_in(const std::vector<json>& events, const char* key = "entries") {
  std::set<std::string> out;
  for (const auto& e : events)
    for (const auto& entry : e[key]) out.insert(entry["name"].get<std::string>());
  return out;
}

// Writes stem0 up to stem(n-1), all with the same content and so the same size. Calls on one
// folder add up as long as stem or extension differ.
void make_files(const fs::path& dir, int n, const std::string& stem, const std::string& ext,
                const std::string& content = "") {
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) write_file(dir / (stem + std::to_string(i) + ext), content);
}

}  // namespace

// ---- list_all_files -------------------------------------------------------------------------

TEST(ListKindOfName, ExtensionTableAndNamesWithoutADot) {
  // The part after the last dot decides, whatever its case, so archive.tar.gz goes by gz. A name
  // without a dot is looked up whole: c, H and TXT match as if they were extensions, while
  // Makefile and README match nothing and fall to other, as does the empty extension of "name.".
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {
      {"Photo.JPG", "image"}, {"archive.tar.gz", "archive"}, {"name.", "other"},   {"c", "code"},
      {"H", "code"},          {"TXT", "text"},               {"Makefile", "other"}, {"README", "other"},
      {"a.json", "config"},   {"b.css", "config"},           {"c.sql", "config"},   {"d.log", "text"},
      {"e.md", "text"},       {"f.m4v", "other"},            {"g.heif", "other"},   {"h.swift", "code"},
      {"REPORT.PDF", "pdf"}, {"j.toolong", "other"},       {".json", "config"},   {"k.7z", "archive"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::scan::list_kind_of_name(c.name), c.kind) << c.name;
}

// Four files should survive the walk: a.txt, build, sub/Photo.JPG and program files/z.exe. Hidden
// names, node_modules, Program Files (x86), both links and the pipe must stay out.
TEST(ListAllFiles, RegularFilesOnlyWithTheWalkRules) {
  qv::test::TempDir t;
  fs::path root = t / "work";
  write_file(root / "a.txt", "1");
  write_file(root / "build", "a file named like a skipped folder");
  write_file(root / "sub/Photo.JPG", "");
  write_file(root / ".env", "");
  write_file(root / ".git/config", "");
  write_file(root / "node_modules/x.js", "");
  write_file(root / "Program Files (x86)/y.exe", "");
  write_file(root / "program files/z.exe", "");
  fs::create_symlink(root / "a.txt", root / "link.txt");
  fs::create_directory_symlink(root / "sub", root / "linkdir");
  // A pipe is neither file, folder nor link, so its .txt name must not be enough to get it listed.
  // The assert stops the test if it can't be created, as the exclusion would then go unchecked.
  ASSERT_EQ(::mkfifo((root / "pipe.txt").c_str(), 0600), 0);

  Harness h;
  auto reply = h.ok("list_all_files", {{"root", root.string()}});
  std::map<std::string, json> by_name;
  for (const auto& f : reply) {
    // A row is a bare array of path, name and kind rather than an object, so the position carries
    // the meaning and the size is checked before f[1] is read.
    ASSERT_EQ(f.size(), 3u);
    by_name[f[1]] = f;
  }
  EXPECT_EQ(by_name.size(), 4u) << reply.dump();
  EXPECT_EQ(by_name["Photo.JPG"], json::array({(root / "sub/Photo.JPG").string(), "Photo.JPG", "image"}));
  EXPECT_EQ(by_name["z.exe"][2], "other");
  EXPECT_EQ(by_name["build"][2], "other");
  EXPECT_EQ(by_name["a.txt"][2], "text");

  // The root as sent: a trailing separator stays, and a file root lists itself.
  EXPECT_EQ(h.ok("list_all_files", {{"root", root.string() + "/"}})[0][0].get<std::string>().rfind(root.string() + "/", 0), 0u);
  EXPECT_EQ(h.ok("list_all_files", {{"root", (root / "a.txt").string()}}),
            json::array({json::array({(root / "a.txt").string(), "a.txt", "text"})}));
  // A hidden root gives an empty list, although the config file inside has no hidden name itself.
  // node_modules behaves differently: it is skipped when met during a walk but listed when it is
  // the root.
  EXPECT_EQ(h.ok("list_all_files", {{"root", (root / ".git").string()}}), json::array());
  EXPECT_EQ(h.ok("list_all_files", {{"root", (root / "node_modules").string()}}).size(), 1u);

  // The message repeats the path as it was sent, with the trailing slash kept, so both spellings
  // are tried.
  for (std::string missing : {(t / "nope").string(), (t / "nope").string() + "/"})
    EXPECT_EQ(h.err("list_all_files", {{"root", missing}}), "Directory does not exist: " + missing);
  EXPECT_TRUE(h.err("list_all_files", json::object()).starts_with("invalid args `root`"));
}

// 10,000 plus 10,001 files is one over the limit, and the reply is cut to 20,000 without an error.
// After one file is removed exactly 20,000 remain and the full number comes back, so the limit
// itself is still allowed.
TEST(ListAllFiles, StopsAtTwentyThousandFiles) {
  qv::test::TempDir t;
  make_files(t / "many/a", 10000, "f", ".txt");
  make_files(t / "many/b", 10001, "f", ".txt");
  Harness h;
  auto reply = h.ok("list_all_files", {{"root", (t / "many").string()}});
  EXPECT_EQ(reply.size(), 20000u);
  fs::remove(t / "many/b/f0.txt");
  EXPECT_EQ(h.ok("list_all_files", {{"root", (t / "many").string()}}).size(), 20000u);
}

// ---- list_files_by_kind ---------------------------------------------------------------------

json by_kind(std::vector<fs::path> roots, std::vector<std::string> kinds) {
  // Starts as an explicit array so that an empty list of roots is sent as [] and not as null.
  json r = json::array();
  for (const auto& p : roots) r.push_back(p.string());
  return {{"roots", r}, {"kinds", kinds}};
}

TEST(ListFilesByKind, BatchesOfHundredAndTheSummary) {
  qv::test::TempDir t;
  make_files(t / "pics", 250, "p", ".png", "x");
  make_files(t / "pics", 30, "t", ".txt");
  Harness h;
  // Naming a kind twice must not count its files twice: the total stays 250, sent as 100, 100 and
  // a rest of 50. The 30 text files in the same folder don't show up in it.
  auto args = by_kind({t / "pics"}, {"image", "image"});
  // The argument is spelled taskId, while the events carry the same number back as task_id.
  args["taskId"] = 12;
  EXPECT_EQ(h.ok("list_files_by_kind", args), json::parse(R"({"total":250,"cancelled":false})"));
  auto events = h.events("kind-files-partial");
  EXPECT_EQ(batch_sizes(events, "entries"), (std::vector<std::size_t>{100, 100, 50}));
  for (const auto& e : events) EXPECT_EQ(e["task_id"], 12);
  auto first = events[0]["entries"][0];
  EXPECT_EQ(first["is_dir"], false);
  EXPECT_EQ(first["size"], 1);
  EXPECT_EQ(first["kind"], "image");
}

TEST(ListFilesByKind, RootsDepthKindsHiddenAndLinks) {
  qv::test::TempDir t;
  fs::path root = t / "r";
  write_file(root / "top.png", "");
  // Five levels below the root, counting the file itself, is the deepest place the default depth
  // reaches. six.png lies one level further down and must not be found.
  write_file(root / "1/2/3/4/five.png", "");
  write_file(root / "1/2/3/4/5/six.png", "");
  // Unlike list_all_files, this command does walk hidden folders and node_modules. Links are still
  // left out.
  write_file(root / ".hidden/seen.png", "");
  write_file(root / "node_modules/seen-too.png", "");
  write_file(root / "doc.pdf", "");
  fs::create_symlink(root / "top.png", root / "link.png");
  write_file(t / "other/o.png", "");

  // Kinds match by exact case, so "Image" finds nothing, and no kinds or no roots give an empty
  // result rather than an error. A single root is used when roots is absent, but roots wins if
  // both are sent. At maxDepth 0 a folder yields nothing, while a root that is itself a file is
  // still found.
  struct Case {
    json args;
    std::set<std::string> names;
  } cases[] = {
      {by_kind({root}, {"image"}), {"top.png", "five.png", "seen.png", "seen-too.png"}},
      {by_kind({root}, {"image", "pdf"}), {"top.png", "five.png", "seen.png", "seen-too.png", "doc.pdf"}},
      {by_kind({root}, {}), {}},
      {by_kind({root}, {"Image", "folder"}), {}},
      {by_kind({}, {"image"}), {}},
      {{{"root", (t / "other").string()}, {"kinds", {"image"}}}, {"o.png"}},
      {{{"root", (t / "other").string()}, {"roots", {root.string()}}, {"kinds", {"pdf"}}}, {"doc.pdf"}},
      {{{"roots", {root.string()}}, {"kinds", {"image"}}, {"maxDepth", 1}}, {"top.png"}},
      {{{"roots", {root.string()}}, {"kinds", {"image"}}, {"maxDepth", 0}}, {}},
      {{{"roots", {(root / "top.png").string()}}, {"kinds", {"image"}}, {"maxDepth", 0}}, {"top.png"}},
      {by_kind({t / "missing"}, {"image"}), {}},
  };
  for (const auto& c : cases) {
    // A new harness per case, so that the events read back belong to this case alone.
    Harness h;
    auto reply = h.ok("list_files_by_kind", c.args);
    EXPECT_EQ(names_in(h.events("kind-files-partial")), c.names) << c.args.dump();
    // The names were collected in a set, which would hide a file reported twice; comparing the
    // total with the set's size brings that to light.
    EXPECT_EQ(reply["total"], c.names.size()) << c.args.dump();
    EXPECT_EQ(reply["cancelled"], false);
  }
  Harness h;
  EXPECT_TRUE(h.err("list_files_by_kind", {{"root", root.string()}}).starts_with("invalid args `kinds`"));
}

// Both totals are 2 for different reasons. With outer and inner as roots, a.png and b.png count
// once each, even though inner lies inside outer. With inner given twice it is walked twice, and
// b.png counts both times.
TEST(ListFilesByKind, NestedRootsCountOnceAndTheSameRootTwiceTwice) {
  qv::test::TempDir t;
  write_file(t / "outer/a.png", "");
  write_file(t / "outer/inner/b.png", "");
  Harness h;
  EXPECT_EQ(h.ok("list_files_by_kind", by_kind({t / "outer", t / "outer/inner"}, {"image"}))["total"], 2);
  EXPECT_EQ(h.ok("list_files_by_kind", by_kind({t / "outer/inner", t / "outer/inner"}, {"image"}))["total"], 2);
}

TEST(ListFilesByKind, CancelInTheFirstRootStopsTheRest) {
  qv::test::TempDir t;
  for (int d = 0; d < 3; ++d) make_files(t / ("r" + std::to_string(d)), 2000, "p", ".png");
  // Cancels task 31 at the first kind-files-partial event, so the taskId sent below has to be the
  // same number.
  Harness h(31, 1, "kind-files-partial");
  auto args = by_kind({t / "r0", t / "r1", t / "r2"}, {"image"});
  args["taskId"] = 31;
  auto reply = h.ok("list_files_by_kind", args);
  EXPECT_EQ(reply["cancelled"], true);
  std::size_t emitted = 0;
  for (const auto& e : h.events("kind-files-partial")) {
    emitted += e["entries"].size();
    // rfind with position 0 can match just at the start of the string, which makes this a prefix
    // test: no entry may come from r1 or r2.
    for (const auto& entry : e["entries"])
      EXPECT_EQ(entry["path"].get<std::string>().rfind((t / "r0").string(), 0), 0u);
  }
  // The cancel lands while the first root's entries are received, so the others are never
  // walked; how much of the first root is left depends on how far its walk got meanwhile.
  EXPECT_EQ(reply["total"], emitted);
}

// ---- find_duplicates ------------------------------------------------------------------------

struct Groups {
  std::vector<json> groups;
  // Sets of sets make the comparison independent of the order of groups and of the files within a
  // group, but groups with the same names would merge into one.
  std::set<std::set<std::string>> name_sets() const {
    std::set<std::set<std::string>> out;
    for (const auto& g : groups) {
      std::set<std::string> names;
      for (const auto& f : g["files"]) names.insert(f["name"].get<std::string>());
      out.insert(names);
    }
    return out;
  }
};

// Joins the groups of all batches into one list in the order they were sent, so its size can be
// held against the reply's total_groups.
Groups groups_of(const Harness& h) {
  Groups g;
  for (const auto& e : h.events("duplicates-partial"))
    for (const auto& group : e["groups"]) g.groups.push_back(group);
  return g;
}

TEST(FindDuplicates, CandidatesSizesAndContent) {
  qv::test::TempDir t;
  fs::path root = t / "photos";
  // "same content", "other bytes!" and "other bytes?" are all 12 bytes long, so size alone can't
  // tell these files apart and the grouping has to come from the content.
  write_file(root / "a.jpg", "same content");
  write_file(root / "sub/b.jpg", "same content");
  write_file(root / "c.exe", "same content");
  write_file(root / "PHOTO.JPG", "other bytes!");
  write_file(root / "d.png", "other bytes?");  // same size, other content
  // Has the same bytes as PHOTO.JPG, and so does .hidden.jpg. If a name without an extension or a
  // hidden file were let in, a third group would appear.
  write_file(root / "noext", "other bytes!");
  write_file(root / ".hidden.jpg", "other bytes!");
  // Empty files aren't left out: two of them form a group of size 0, with the hash of empty
  // content.
  write_file(root / "e1.pdf", "");
  write_file(root / "e2.pdf", "");
  write_file(root / "unique.mp4", "a size no other file has");
  write_file(root / "node_modules/n.jpg", "same content");
  fs::create_symlink(root / "a.jpg", root / "link.jpg");

  Harness h;
  EXPECT_EQ(h.ok("find_duplicates", {{"root", root.string()}, {"taskId", 4}}),
            json::parse(R"({"total_groups":2,"cancelled":false})"));
  auto groups = groups_of(h);
  EXPECT_EQ(groups.name_sets(), (std::set<std::set<std::string>>{{"a.jpg", "b.jpg"}, {"e1.pdf", "e2.pdf"}}));
  for (const auto& g : groups.groups) {
    if (g["size"] == 0) {
      EXPECT_EQ(g["hash"], *qv::scan::blake3_file_hex(root / "e1.pdf"));
      continue;
    }
    EXPECT_EQ(g["size"], 12);
    EXPECT_EQ(g["hash"], *qv::scan::blake3_file_hex(root / "a.jpg"));
    EXPECT_EQ(g["files"][0]["path"].get<std::string>().rfind(root.string(), 0), 0u);
    // The files were written moments ago, so the bound just has to rule out a zero or unset time.
    EXPECT_GT(g["files"][0]["modified"].get<double>(), 1e9);
  }
  auto progress = h.events("duplicates-progress");
  ASSERT_FALSE(progress.empty());
  // a.jpg, b.jpg, PHOTO.JPG, d.png, e1.pdf and e2.pdf; unique.mp4 shares no size.
  EXPECT_EQ(progress[0], json::parse(R"({"task_id":4,"phase":"hash","scanned":0,"candidates_total":6})"));
  // No walk progress is expected, as the tree holds far fewer files than the 500 at which the
  // first such event comes.
  for (const auto& p : progress) EXPECT_EQ(p["phase"], "hash");

  // The check looks at the last extension in any case, so c.tar.GZ passes through GZ. A name that
  // is nothing but an extension, one that ends in its dot, and a dot in a parent folder don't
  // count.
  for (const char* path : {"a.JPG", "b.Jpeg", "c.tar.GZ"}) EXPECT_TRUE(qv::scan::is_duplicate_candidate(path)) << path;
  for (const char* path : {"a.exe", ".jpg", "jpg", "a.", "dir.jpg/file"})
    EXPECT_FALSE(qv::scan::is_duplicate_candidate(path)) << path;
}

TEST(FindDuplicates, ProgressEventsAndBatchesOfTwenty) {
  qv::test::TempDir t;
  fs::path root = t / "r";
  // Each g gets its own size, from 1 to 45 bytes, shared by two files. That gives 45 groups out of
  // 90 candidates, sent as 20, 20 and 5.
  for (int g = 0; g < 45; ++g)
    for (int c = 0; c < 2; ++c) write_file(root / fmt::format("g{}-{}.txt", g, c), std::string(g + 1, 'x'));
  make_files(root / "plain", 1110, "f", ".bin");  // 1,200 regular files in all

  Harness h;
  EXPECT_EQ(h.ok("find_duplicates", {{"root", root.string()}}), json::parse(R"({"total_groups":45,"cancelled":false})"));
  auto partial = h.events("duplicates-partial");
  std::multiset<std::size_t> sizes;
  for (auto n : batch_sizes(partial, "groups")) sizes.insert(n);
  EXPECT_EQ(sizes, (std::multiset<std::size_t>{20, 20, 5}));
  EXPECT_EQ(partial.back()["groups"].size(), 5u);
  for (const auto& p : partial) EXPECT_TRUE(p["task_id"].is_null());

  std::vector<std::uint64_t> walk, hash;
  for (const auto& p : h.events("duplicates-progress")) {
    if (p["phase"] == "walk") {
      EXPECT_TRUE(p["candidates_total"].is_null());
      walk.push_back(p["scanned"]);
    } else {
      EXPECT_EQ(p["candidates_total"], 90);
      hash.push_back(p["scanned"]);
    }
  }
  // 1,200 files pass the 500 mark twice, and no closing event is sent for the remaining 200.
  EXPECT_EQ(walk, (std::vector<std::uint64_t>{500, 1000}));
  // Sorting takes the arrival order out of the check. Among 90 candidates the count of 64 is
  // reached once, and no event at 90 is expected.
  std::sort(hash.begin(), hash.end());
  EXPECT_EQ(hash, (std::vector<std::uint64_t>{0, 0, 64}));
}

TEST(FindDuplicates, NothingToHashAndRootsThatYieldNothing) {
  qv::test::TempDir t;
  write_file(t / "one/a.jpg", "x");
  write_file(t / ".dot/a.jpg", "x");
  write_file(t / ".dot/b.jpg", "x");
  // A lone file, a hidden root holding two equal files, and a missing root all end alike. A
  // missing root is no error here, unlike in list_all_files, and the hash phase still announces
  // itself once with zero candidates.
  for (auto root : {t / "one", t / ".dot", t / "missing"}) {
    Harness h;
    EXPECT_EQ(h.ok("find_duplicates", {{"root", root.string()}}), json::parse(R"({"total_groups":0,"cancelled":false})"));
    EXPECT_EQ(h.events("duplicates-progress"),
              std::vector<json>{json::parse(R"({"task_id":null,"phase":"hash","scanned":0,"candidates_total":0})")});
    EXPECT_TRUE(h.events("duplicates-partial").empty());
  }
}

TEST(FindDuplicates, CancelInTheWalkOrTheHashPhase) {
  qv::test::TempDir t;
  fs::path root = t / "r";
  // 300 pairs with sizes of their own give enough groups for several batches, so a cancel at the
  // first batch can land while work is left. Together with the 1,000 plain files they also carry
  // the walk past 500.
  for (int g = 0; g < 300; ++g)
    for (int c = 0; c < 2; ++c) write_file(root / fmt::format("g{}-{}.png", g, c), std::string(g + 1, 'y'));
  make_files(root / "plain", 1000, "f", ".bin");

  Harness walk(51, 1, "duplicates-progress");  // the first walk progress at 500 files
  auto args = json{{"root", root.string()}, {"taskId", 51}};
  EXPECT_EQ(walk.ok("find_duplicates", args), json::parse(R"({"total_groups":0,"cancelled":true})"));
  for (const auto& p : walk.events("duplicates-progress")) EXPECT_EQ(p["phase"], "walk");
  EXPECT_TRUE(walk.events("duplicates-partial").empty());

  Harness hash(52, 1, "duplicates-partial");
  // Has to match the number given to the second harness, or its cancel would not reach this run.
  args["taskId"] = 52;
  auto reply = hash.ok("find_duplicates", args);
  EXPECT_EQ(reply["cancelled"], true);
  auto delivered = groups_of(hash).groups.size();
  // A cancelled run reports the groups it has delivered, not those it might have found. The cancel
  // comes with the first full batch, hence at least 20.
  EXPECT_EQ(reply["total_groups"], delivered);
  EXPECT_GE(delivered, 20u);
}

// Two names of one inode on the same mount count as duplicates. The bind-mount tests below cover
// the case where the second path comes from another mount.
TEST(FindDuplicates, HardLinksOnOneMountFormAGroup) {
  qv::test::TempDir t;
  write_file(t / "r/a.jpg", "linked");
  fs::create_hard_link(t / "r/a.jpg", t / "r/b.jpg");
  Harness h;
  EXPECT_EQ(h.ok("find_duplicates", {{"root", (t / "r").string()}})["total_groups"], 1);
  EXPECT_EQ(groups_of(h).name_sets(), (std::set<std::set<std::string>>{{"a.jpg", "b.jpg"}}));
}

// Runs in a private user and mount namespace (started by the test below): a folder bind-mounted
// inside the scanned tree shows each of its files under two paths.
TEST(FindDuplicates, BindMountChild) {
  // The variable is set by the parent test alone, so in an ordinary run this test skips itself and
  // mounts nothing.
  const char* tree = std::getenv("QV_BIND_TREE");
  if (tree == nullptr) GTEST_SKIP() << "run by BindMountedFilesAreNotDuplicates";
  fs::path root(tree);
  // Marks every mount in the new namespace private first, so that the bind mount below doesn't
  // spread back to the host.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount((root / "data").c_str(), (root / "view").c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_TRUE(fs::exists(root / "view/one.jpg"));
  Harness h;
  EXPECT_EQ(h.ok("find_duplicates", {{"root", root.string()}})["total_groups"], 1);
  // Only the hard links of the first mount met; the bind mount's names of the same files drop out.
  auto sets = groups_of(h).name_sets();
  ASSERT_EQ(sets.size(), 1u);
  // solo.png is also visible under both data and view, yet it must not form a group, since it has
  // no second name on the same mount.
  EXPECT_EQ(*sets.begin(), (std::set<std::string>{"one.jpg", "two.jpg"}));
  auto files = groups_of(h).groups[0]["files"];
  // Either data or view may be met first, so the test asks just that both files come from the same
  // folder.
  EXPECT_EQ(fs::path(files[0]["path"].get<std::string>()).parent_path(),
            fs::path(files[1]["path"].get<std::string>()).parent_path());
  // Tells the parent the checks above ran: a filter that matched nothing or a skip also exits 0.
  if (!::testing::Test::HasFailure()) write_file(root / "checked", "");
}

TEST(FindDuplicates, BindMountedFilesAreNotDuplicates) {
  // Tries the same unshare flags on a harmless command first, so that a system without user
  // namespaces leads to a skip and not a failure.
  if (std::system("unshare -Urm true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no private user namespaces here";
  qv::test::TempDir t;
  write_file(t / "data/one.jpg", "bound");
  fs::create_hard_link(t / "data/one.jpg", t / "data/two.jpg");
  write_file(t / "data/solo.png", "single!");
  // Left empty because it serves as the mount point over which the child test binds data.
  fs::create_directories(t / "view");
  // Starts this same test binary again, found through /proc/self/exe, inside the new namespaces
  // and limited to the child test.
  std::string cmd = fmt::format("QV_BIND_TREE='{}' unshare -Urm '{}' --gtest_filter=FindDuplicates.BindMountChild >/dev/null 2>&1",
                                t.path().string(), fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_TRUE(fs::exists(t / "checked")) << "the bind-mount case did not run: " << cmd;
}

// ---- analyze_storage ------------------------------------------------------------------------

json storage(std::vector<fs::path> roots, std::optional<int> depth = std::nullopt) {
  json r = json::array();
  for (const auto& p : roots) r.push_back(p.string());
  json args = {{"roots", r}};
  // Left out altogether when no depth is given, so that the command's default applies; 0 is a
  // depth of its own and gets sent.
  if (depth) args["maxDepth"] = *depth;
  return args;
}

std::map<std::string, json> categories(const json& reply) {
  std::map<std::string, json> out;
  for (const auto& c : reply["categories"]) out[c["kind"]] = c;
  return out;
}

TEST(AnalyzeStorage, TotalsPerKindAndTheTwentyLargest) {
  qv::test::TempDir t;
  fs::path root = t / "home";
  // Sizes run from 10 to 250 bytes in steps of 10, which add up to 3,250. The link to f1.png must
  // not raise that sum or the count of 25.
  for (int i = 1; i <= 25; ++i) write_file(root / fmt::format("d{}/f{}.png", i % 3, i), std::string(i * 10, 'x'));
  write_file(root / "Makefile", "abc");
  write_file(root / ".cache/x.zip", "12345");
  write_file(root / "empty.log", "");
  fs::create_symlink(root / "d1/f1.png", root / "link.png");

  Harness h;
  auto reply = h.ok("analyze_storage", storage({root}));
  auto cats = categories(reply);
  EXPECT_EQ(cats["image"], json::parse(R"({"kind":"image","label":"Image","size":3250,"count":25})"));
  EXPECT_EQ(cats["other"], json::parse(R"({"kind":"other","label":"Other","size":3,"count":1})"));
  EXPECT_EQ(cats["archive"]["size"], 5);
  EXPECT_EQ(cats["log"], json::parse(R"({"kind":"log","label":"Log File","size":0,"count":1})"));
  EXPECT_EQ(cats.size(), 4u);
  EXPECT_EQ(reply["total_analyzed"], 3250 + 3 + 5);
  ASSERT_EQ(reply["largest_files"].size(), 20u);
  // The 20 largest run from 250 down to 60 bytes, so the five smallest images and the non-image
  // files drop out of this list while still counting in the totals.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(reply["largest_files"][i]["size"], (25 - i) * 10);
  EXPECT_EQ(reply["largest_files"][0]["name"], "f25.png");
  EXPECT_EQ(reply["largest_files"][0]["path"], (root / "d1/f25.png").string());

  std::vector<std::string> keys;
  // Parsed from the raw reply text into ojson, because a plain json object sorts its keys and
  // would hide the order in which they were written.
  auto ordered = qv::core::ojson::parse(h.dispatcher.call("analyze_storage", storage({root / "d1"}).dump()).text);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"categories", "largest_files", "own_files", "total_analyzed"}));
  // d1 holds the files whose number leaves 1 when divided by 3: 1, 4 and so on up to 25, nine in
  // all. The list is simply shorter than 20 then.
  EXPECT_EQ(ordered["largest_files"].size(), 9u);
}

TEST(AnalyzeStorage, FilesOfEqualSizeAreListedByPathEveryTime) {
  qv::test::TempDir t;
  fs::path root = t / "home";
  std::vector<std::string> same;
  // Equal sizes across many folders, so that the threads meet them in no fixed order.
  for (int i = 0; i < 40; ++i) {
    // 11 and 40 share no factor, so the 40 names are all different, while i * 7 % 13 scatters them
    // over 13 folders.
    fs::path p = root / fmt::format("f{}", (i * 7) % 13) / fmt::format("n{:02}.dat", (i * 11) % 40);
    write_file(p, std::string(50, 'x'));
    same.push_back(p.string());
  }
  write_file(root / "zz/big.iso", std::string(60, 'x'));
  write_file(root / "small.txt", std::string(10, 'x'));
  std::sort(same.begin(), same.end());

  Harness h;
  std::vector<std::string> want = {(root / "zz/big.iso").string()};
  // big.iso takes the first of the 20 places, and the 19 lowest paths of the 40 equal files fill
  // the rest.
  want.insert(want.end(), same.begin(), same.begin() + 19);
  for (int run = 0; run < 3; ++run) {
    auto reply = h.ok("analyze_storage", storage({root}));
    std::vector<std::string> got;
    for (const auto& f : reply["largest_files"]) got.push_back(f["path"]);
    EXPECT_EQ(got, want) << "run " << run;
    EXPECT_EQ(reply["total_analyzed"], 40 * 50 + 60 + 10);
  }
}

TEST(AnalyzeStorage, TheProgramsOwnFilesCountButAreMarked) {
  // The files go under HOME instead of a temporary folder, as .quorrelin and the trash are
  // expected there. HOME must be set, since a path can't be built from a null pointer.
  const fs::path home = std::getenv("HOME");
  const fs::path root = home / "own";
  write_file(home / ".quorrelin/models/model.onnx", std::string(900, 'm'));
  write_file(home / ".local/share/Trash/files/old.bin", std::string(800, 't'));
  // A trash folder outside the one in HOME has to be recognised too, here by its .Trash-0 name.
  write_file(root / "usb/.Trash-0/files/gone.bin", std::string(700, 'v'));
  write_file(root / "video.mp4", std::string(600, 'x'));

  Harness h;
  auto reply = h.ok("analyze_storage", storage({home}));
  std::set<std::string> largest;
  for (const auto& f : reply["largest_files"]) largest.insert(f["path"]);
  std::set<std::string> own(reply["own_files"].begin(), reply["own_files"].end());
  const std::set<std::string> marked = {(home / ".quorrelin/models/model.onnx").string(),
                                        (home / ".local/share/Trash/files/old.bin").string(),
                                        (root / "usb/.Trash-0/files/gone.bin").string()};
  for (const auto& p : marked) {
    EXPECT_TRUE(largest.contains(p)) << p;
    EXPECT_TRUE(own.contains(p)) << p;
  }
  EXPECT_TRUE(largest.contains((root / "video.mp4").string()));
  EXPECT_FALSE(own.contains((root / "video.mp4").string()));
  // Marks must be a subset of the listed files: own_files never names a path that largest_files
  // doesn't show.
  for (const auto& p : own) EXPECT_TRUE(largest.contains(p)) << p;
}

TEST(AnalyzeStorage, TheKindListingMarksTheProgramsOwnFilesInTheirBatch) {
  const fs::path home = std::getenv("HOME");
  write_file(home / ".quorrelin/models/model.onnx", "m");
  write_file(home / ".quorrelin/trash_journal.json.bak", "j");
  // Lies exactly five levels below HOME, the deepest that this command's default depth reaches.
  write_file(home / ".local/share/Trash/files/old.bin", "t");
  write_file(home / "usb/.Trash-0/files/gone.bin", "v");
  make_files(home / "plain", 150, "f", ".bin");

  Harness h;
  auto args = by_kind({home}, {"other"});
  args["taskId"] = 7;
  // 150 plain files plus the four own ones. The total is exact, so HOME must hold no further files
  // of kind other when this runs.
  EXPECT_EQ(h.ok("list_files_by_kind", args)["total"], 154);
  auto events = h.events("kind-files-partial");
  ASSERT_EQ(batch_sizes(events, "entries"), (std::vector<std::size_t>{100, 54}));
  std::set<std::string> marked;
  for (const auto& e : events) {
    // The array has to be there in each batch, including one without a marked file.
    ASSERT_TRUE(e["own_files"].is_array()) << e.dump();
    std::set<std::string> listed;
    for (const auto& entry : e["entries"]) listed.insert(entry["path"]);
    // A mark always travels with its entry, so the page can act on each batch as it lands.
    for (const auto& p : e["own_files"]) {
      EXPECT_TRUE(listed.contains(p)) << p;
      marked.insert(p);
    }
  }
  EXPECT_EQ(marked, (std::set<std::string>{(home / ".quorrelin/models/model.onnx").string(),
                                           (home / ".quorrelin/trash_journal.json.bak").string(),
                                           (home / ".local/share/Trash/files/old.bin").string(),
                                           (home / "usb/.Trash-0/files/gone.bin").string()}));
}

TEST(AnalyzeStorage, RootsDepthAndErrors) {
  qv::test::TempDir t;
  write_file(t / "a/x.txt", "1234");
  write_file(t / "a/b/y.txt", "12");
  write_file(t / "a/b/c/z.txt", "1");
  // The files weigh 4, 2 and 1 bytes at depths 1, 2 and 3 below a. Depth 1 therefore gives 4, and
  // depth 0 gives 0 for the folder but 4 for a root that is itself a file. An empty or null roots
  // falls back to root, which yields 2 + 1 = 3 for a/b.
  struct Case {
    json args;
    std::uint64_t total;
  } cases[] = {
      {storage({t / "a"}), 7},
      {storage({t / "a"}, 0), 0},
      {storage({t / "a/x.txt"}, 0), 4},
      {storage({t / "a"}, 1), 4},
      {storage({t / "a", t / "a/b"}), 7},  // the inner root is walked once, on its own
      {storage({t / "a/b", t / "a"}), 7},
      {storage({t / "missing"}), 0},
      {{{"roots", json::array()}, {"root", (t / "a/b").string()}}, 3},
      {{{"root", (t / "a/b").string()}, {"roots", nullptr}, {"maxDepth", nullptr}}, 3},
  };
  for (const auto& c : cases) {
    Harness h;
    auto reply = h.ok("analyze_storage", c.args);
    EXPECT_EQ(reply["total_analyzed"], c.total) << c.args.dump();
    if (c.total == 0) {
      // With nothing counted, categories must still be an empty array and not null.
      EXPECT_EQ(reply["categories"], json::array()) << c.args.dump();
    }
  }
  Harness h;
  // Having neither roots nor root is an error here, whereas list_files_by_kind accepts an empty
  // roots list and returns nothing.
  for (const json& args : {json::object(), json{{"roots", json::array()}}})
    EXPECT_EQ(h.err("analyze_storage", args), "analyze_storage: no scan root specified");
}
