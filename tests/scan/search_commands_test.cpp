// search_files and search_file_content through the dispatcher, as the front end calls them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "core/task_registry.hpp"
#include "doc_fixtures.hpp"
#include "scan/testing.hpp"
#include "scan/walk_rules.hpp"
#include "scan_harness.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using qv::core::json;

namespace {

// Builds the arguments of search_files. Tests add "searchId" or "scope" to the returned object
// when they need them.
json name_search(const fs::path& root, const std::string& pattern, std::optional<int> depth = 10,
                 bool hidden = false) {
  json options = {{"pattern", pattern}, {"include_hidden", hidden}};
  // No depth is sent as an explicit null, not by leaving the key out. Both branches are wrapped in
  // json because the conditional needs one common type.
  options["max_depth"] = depth ? json(*depth) : json(nullptr);
  return {{"root", root.string()}, {"options", options}};
}

// Keeps the order in which the events went out, so a test can compare the exact sequence of
// batches. The key is the name of the list inside the event.
std::vector<std::size_t> batch_sizes(const std::vector<json>& events, const char* key) {
  std::vector<std::size_t> out;
  for (const auto& e : events) out.push_back(e[key].size());
  return out;
}

// A set hides an entry that was listed twice, so a caller that cares must also compare the reply's
// total with the size of the set.
std::set<std::string> listed_names(const std::vector<json>& events) {
  std::set<std::string> out;
  for (const auto& e : events)
    for (const auto& entry : e["entries"]) out.insert(entry["name"].get<std::string>());
  return out;
}

// Numbers run from 0 to n - 1. Files with the same stem in the same folder overwrite each other,
// so a second call there needs another stem.
void make_files(const fs::path& dir, int n, const std::string& stem, const std::string& content = "x") {
  for (int i = 0; i < n; ++i) qv::test::write_file(dir / (stem + std::to_string(i) + ".txt"), content);
}

// Keys of the first record of the first event, in the order they were written.
std::vector<std::string> first_record_keys(const qv::test::RecordingEventSink& rec, const char* event,
                                           const char* list) {
  for (const auto& e : rec.events()) {
    if (e.name != event) continue;
    // Parsed again from the raw payload as ojson, because the order in which the keys were written
    // is what the callers check.
    auto first = qv::core::ojson::parse(e.payload)[list][0];
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    return keys;
  }
  // Without such an event the list is empty and the caller's comparison fails.
  return {};
}

}  // namespace

// 250 hits go out as 100, 100 and 50. 200 hits fill two batches exactly, and no empty third one
// may follow.
TEST(SearchFiles, StreamsExactBatchesOfHundredAndRepliesWithTheSummary) {
  qv::test::TempDir t;
  make_files(t / "a", 250, "match-");
  make_files(t / "b", 200, "match-");
  // These do not match and must not show up in the total of 250.
  make_files(t / "a", 30, "other-");

  struct Case {
    const char* dir;
    std::vector<std::size_t> batches;
    std::uint64_t total;
  } cases[] = {{"a", {100, 100, 50}, 250}, {"b", {100, 100}, 200}};
  for (const auto& c : cases) {
    Harness h;
    // Upper case against lower-case file names, so a case-sensitive match would find nothing.
    auto args = name_search(t / c.dir, "MATCH");
    args["searchId"] = 7;
    EXPECT_EQ(h.ok("search_files", args), json::parse(fmt::format(R"({{"total":{},"cancelled":false}})", c.total)));
    auto events = h.events("search-files-partial");
    EXPECT_EQ(batch_sizes(events, "entries"), c.batches) << c.dir;
    // The request spells the id "searchId", while the events carry it as "search_id".
    for (const auto& e : events) EXPECT_EQ(e["search_id"], 7);
    EXPECT_EQ(first_record_keys(h.sink.rec, "search-files-partial", "entries"),
              (std::vector<std::string>{"name", "path", "is_dir", "size", "modified", "kind"}));
  }
}

TEST(SearchFiles, MatchingDepthHiddenAndLinkRules) {
  qv::test::TempDir t;
  // The name contains "rep" without regard to case, so the root is itself a hit in most of the
  // cases below.
  fs::path root = t / "Reports";
  qv::test::write_file(root / "notes.txt.bak", "12345");
  qv::test::write_file(root / "notes", "");
  qv::test::write_file(root / "sub/deep/rep-deep.txt", "");
  qv::test::write_file(root / ".hidden/rep-inside.txt", "");
  qv::test::write_file(root / ".rep-dotfile", "");
  qv::test::write_file(t / "target/file", "");
  // The link's name matches, while its target lies outside the root.
  fs::create_directory_symlink(t / "target", root / "replink");
  fs::create_symlink(t / "nowhere", root / "rep-broken");
  ASSERT_EQ(::mkfifo((root / "rep.fifo").c_str(), 0600), 0);

  struct Case {
    // Matching is by substring and stars carry no meaning of their own: "*.TXT" finds ".txt" in
    // the middle of "notes.txt.bak", and "**" acts like the empty pattern. A question mark is no
    // wildcard, so "notes?" finds neither of the two notes files.
    std::string pattern;
    // The root has depth 0 and its direct children depth 1. "sub/deep/rep-deep.txt" lies at depth
    // 3, so a limit of 2 loses it, while no value means no limit.
    std::optional<int> depth;
    // Covers names that start with a dot and also what lies below such a folder: "rep-inside.txt"
    // has a plain name but appears only when hidden entries are asked for.
    bool hidden;
    std::set<std::string> names;
  } cases[] = {
      {"*.TXT", 10, false, {"notes.txt.bak", "rep-deep.txt"}},
      {"rep", 10, false, {"Reports", "rep-deep.txt", "replink", "rep.fifo"}},
      {"rep", 10, true, {"Reports", "rep-deep.txt", "replink", "rep.fifo", "rep-inside.txt", ".rep-dotfile"}},
      {"rep", 2, false, {"Reports", "replink", "rep.fifo"}},
      {"rep", std::nullopt, false, {"Reports", "rep-deep.txt", "replink", "rep.fifo"}},
      {"rep", 0, false, {"Reports"}},
      {"**", 1, false, {"Reports", "notes.txt.bak", "notes", "sub", "replink", "rep-broken", "rep.fifo"}},
      {"", 0, false, {"Reports"}},
      {"notes?", 10, false, {}},
  };
  // A broken link matches by name but has no metadata, so it is never listed.
  cases[6].names.erase("rep-broken");
  for (const auto& c : cases) {
    Harness h;
    auto reply = h.ok("search_files", name_search(root, c.pattern, c.depth, c.hidden));
    auto events = h.events("search-files-partial");
    EXPECT_EQ(listed_names(events), c.names) << c.pattern << " depth " << (c.depth ? *c.depth : -1);
    // Compared with the size of the set, so an entry listed twice is noticed here.
    EXPECT_EQ(reply["total"], c.names.size());
    // No searchId was sent, and the events then carry null.
    for (const auto& e : events) EXPECT_TRUE(e["search_id"].is_null());
    for (const auto& e : events)
      for (const auto& entry : e["entries"]) {
        // A link to a folder is described by what it points to, not as a link.
        if (entry["name"] == "replink") {
          EXPECT_EQ(entry["is_dir"], true);
          EXPECT_EQ(entry["kind"], "folder");
        }
        if (entry["name"] == "Reports") {
          EXPECT_EQ(entry["path"], root.string());  // the root itself comes first
          EXPECT_EQ(e["entries"][0]["name"], "Reports");
        }
        if (entry["name"] == "notes.txt.bak") {
          EXPECT_EQ(entry["size"], 5);
        }
      }
  }
}

// The dot stands in a parent of the root, not in the name "app" itself, and still hides the whole
// search.
TEST(SearchFiles, ARootOnAHiddenPathFindsNothingUnlessHiddenIsAsked) {
  qv::test::TempDir t;
  qv::test::write_file(t / ".config/app/x.txt", "");
  Harness h;
  EXPECT_EQ(h.ok("search_files", name_search(t / ".config/app", "x"))["total"], 0);
  EXPECT_EQ(h.ok("search_files", name_search(t / ".config/app", "x", 10, true))["total"], 1);
  // The empty pattern would match the root if it existed. A root that is not there gives a normal
  // reply with 0, not an error.
  EXPECT_EQ(h.ok("search_files", name_search(t / "missing", ""))["total"], 0);
}

// The tree holds 10 folders of 100 hits each. The sink cancels the task while the second batch
// goes out, so the total must be the 200 results already sent, not the number of hits found by
// then.
TEST(SearchFiles, CancelMidWalkStopsAndHoldsBackTheRest) {
  qv::test::TempDir t;
  for (int d = 0; d < 10; ++d) make_files(t / "tree" / ("d" + std::to_string(d)), 100, "hit-");
  Harness h(41, 2);
  auto args = name_search(t / "tree", "hit");
  // Has to be the task id given to the harness, or the cancel would reach another task.
  args["searchId"] = 41;
  EXPECT_EQ(h.ok("search_files", args), json::parse(R"({"total":200,"cancelled":true})"));
  EXPECT_EQ(batch_sizes(h.events("search-files-partial"), "entries"), (std::vector<std::size_t>{100, 100}));

  // The same id registered again starts uncancelled.
  Harness again;
  // This harness has a cancel_at of 0. Its counter is raised before the comparison and so starts
  // at 1, which means it does not cancel here.
  EXPECT_EQ(again.ok("search_files", args), json::parse(R"({"total":1000,"cancelled":false})"));
}

// In the array form the values stand in the order pattern, max_depth, include_hidden, and the null
// here means no depth limit.
TEST(SearchFiles, OptionsAreReadInObjectAndArrayForm) {
  qv::test::TempDir t;
  qv::test::write_file(t / "a.txt", "");
  Harness h;
  json args = {{"root", t.path().string()}, {"options", json::array({"a.txt", nullptr, false})}};
  EXPECT_EQ(h.ok("search_files", args)["total"], 1);
  // max_depth may be left out and an unknown key is ignored.
  args["options"] = {{"pattern", "A.txt"}, {"include_hidden", false}, {"unknown", 1}};
  EXPECT_EQ(h.ok("search_files", args)["total"], 1);

  // An array with a value too few, an object without include_hidden, a pattern that is not a
  // string, and a negative depth.
  for (const json& bad : {json::array({"a", false}), json{{"pattern", "a"}}, json{{"pattern", 1}, {"include_hidden", false}},
                          json{{"pattern", "a"}, {"include_hidden", false}, {"max_depth", -1}}}) {
    args["options"] = bad;
    EXPECT_TRUE(h.err("search_files", args).starts_with("invalid args `options` for command `search_files`"))
        << bad.dump();
  }
}

// The second volume lies inside the first. Walking both in full would list b-hit.txt twice and
// give 3, so the total of 2 shows that the nested one is not walked again.
TEST(SearchFiles, MachineScopeWalksEveryVolumeOnceAndFallsBackToTheRoot) {
  qv::test::TempDir t;
  qv::test::write_file(t / "vol/a-hit.txt", "");
  qv::test::write_file(t / "vol/nested/b-hit.txt", "");
  qv::test::write_file(t / "root/c-hit.txt", "");
  std::vector<std::string> volumes{(t / "vol").string(), (t / "vol/nested").string()};
  // The list is captured by value, so the lister does not depend on the local variable. It is set
  // for the whole process, not for one dispatcher.
  qv::scan::set_volume_lister([volumes] { return std::optional(volumes); });

  Harness h;
  auto args = name_search(t / "root", "hit");
  args["scope"] = "machine";
  EXPECT_EQ(h.ok("search_files", args)["total"], 2);
  // c-hit.txt is absent, because the given root is not searched once there is a list of volumes.
  EXPECT_EQ(listed_names(h.events("search-files-partial")), (std::set<std::string>{"a-hit.txt", "b-hit.txt"}));

  // A lister that returns no list at all makes the search fall back to the root, where c-hit.txt
  // is the one hit.
  qv::scan::set_volume_lister([] { return std::optional<std::vector<std::string>>(); });
  Harness fallback;
  EXPECT_EQ(fallback.ok("search_files", args)["total"], 1);
  // An empty function removes the test's lister, which later tests in the same process would
  // otherwise still use.
  qv::scan::set_volume_lister({});
}

namespace {

// Here the pattern stands at the top level, not inside "options". Tests add "maxDepth", "taskId"
// or "scope" themselves.
json content_search(const fs::path& root, const std::string& pattern) {
  return {{"root", root.string()}, {"pattern", pattern}};
}

std::size_t results_in(const std::vector<json>& events) {
  std::size_t n = 0;
  for (const auto& e : events) n += e["results"].size();
  return n;
}

// Files with `hits` matching lines each.
void make_hit_files(const fs::path& dir, int files, int hits, const std::string& stem = "f") {
  std::string content;
  for (int i = 0; i < hits; ++i) content += "a needle line\nfiller\n";
  make_files(dir, files, stem, content);
}



}  // namespace

// 9 × 30 + 3 × 50 + 7 = 427 hits. A file gives at most 50 and its results are not split, so a
// batch that stands at 99 can still take a whole file and reach 149.
TEST(SearchFileContent, BatchesOfHundredToHundredFortyNineThenTheRest) {
  qv::test::TempDir t;
  make_hit_files(t / "a", 9, 30);
  make_hit_files(t / "a/sub", 3, 50);
  // The other stem keeps this file from replacing f0.txt in the same folder.
  make_hit_files(t / "a/sub", 1, 7, "g");
  Harness h;
  auto args = content_search(t / "a", "NEEDLE");
  args["taskId"] = 3;
  auto reply = h.ok("search_file_content", args);
  EXPECT_EQ(reply, json::parse(R"({"total":427,"cancelled":false})"));
  auto events = h.events("content-search-partial");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(results_in(events), 427u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto n = events[i]["results"].size();
    EXPECT_EQ(events[i]["task_id"], 3);
    EXPECT_LE(n, 149u);
    // Only the last event may hold fewer than 100.
    if (i + 1 < events.size()) {
      EXPECT_GE(n, 100u);
    }
  }
  // A file's results stay together and in line order.
  std::map<std::string, std::uint64_t> last_line;
  std::string prev_path;
  std::set<std::string> done;
  for (const auto& e : events)
    for (const auto& r : e["results"]) {
      std::string p = r["path"];
      if (p != prev_path) {
        // A path enters the set once another path has followed it. Meeting it again means that its
        // results were torn apart.
        EXPECT_FALSE(done.count(p)) << p;
        done.insert(prev_path);
        prev_path = p;
      }
      EXPECT_GT(r["line_number"].get<std::uint64_t>(), last_line[p]);
      last_line[p] = r["line_number"];
    }
  EXPECT_EQ(first_record_keys(h.sink.rec, "content-search-partial", "results"),
            (std::vector<std::string>{"path", "name", "line_number", "line_content", "match_start", "match_end"}));
}

// There are 20 × 10 × 20 = 4,000 hits, and the cancel comes with the first event. How many results
// still go out is left open, but the reply must count exactly those that did.
TEST(SearchFileContent, CancelMidWalkEmitsEveryCountedResult) {
  qv::test::TempDir t;
  for (int d = 0; d < 20; ++d) make_hit_files(t / ("d" + std::to_string(d)), 10, 20);
  Harness h(9, 1);
  auto args = content_search(t.path(), "needle");
  args["taskId"] = 9;
  auto reply = h.ok("search_file_content", args);
  EXPECT_EQ(reply["cancelled"], true);
  auto events = h.events("content-search-partial");
  EXPECT_EQ(reply["total"].get<std::size_t>(), results_in(events));
  EXPECT_LT(reply["total"].get<std::size_t>(), 4000u);
}

// The content search goes into dot folders and node_modules without being asked. The link to
// top.txt gives no hit of its own.
TEST(SearchFileContent, DepthDotFoldersSpecialFilesAndMissingRoots) {
  qv::test::TempDir t;
  qv::test::write_file(t / "top.txt", "needle\n");
  qv::test::write_file(t / "a/b/deep.md", "needle\n");
  qv::test::write_file(t / ".dot/seen.txt", "needle\n");
  qv::test::write_file(t / "node_modules/seen-too.js", "needle\n");
  // The name has a readable extension, so the file type alone must keep it out. Opening it for
  // reading would wait for a writer.
  ASSERT_EQ(::mkfifo((t / "a/pipe.txt").c_str(), 0600), 0);
  fs::create_symlink(t / "top.txt", t / "link.txt");

  struct Case {
    std::optional<int> depth;
    std::set<std::string> names;
  } cases[] = {
      {std::nullopt, {"top.txt", "deep.md", "seen.txt", "seen-too.js"}},
      {2, {"top.txt", "seen.txt", "seen-too.js"}},
      {0, {}},
  };
  for (const auto& c : cases) {
    Harness h;
    auto args = content_search(t.path(), "needle");
    // No depth means that the key is left out here, unlike the null in name_search. Files directly
    // in the root have depth 1, so a limit of 0 finds nothing and 2 still reaches ".dot/seen.txt".
    if (c.depth) args["maxDepth"] = *c.depth;
    auto reply = h.ok("search_file_content", args);
    std::set<std::string> names;
    for (const auto& e : h.events("content-search-partial"))
      for (const auto& r : e["results"]) names.insert(r["name"].get<std::string>());
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(reply["total"], c.names.size());
    for (const auto& e : h.events("content-search-partial")) EXPECT_TRUE(e["task_id"].is_null());
  }

  Harness missing;
  // A root that does not exist is no error: the reply counts 0 and no event goes out.
  EXPECT_EQ(missing.ok("search_file_content", content_search(t / "nope", "x")),
            json::parse(R"({"total":0,"cancelled":false})"));
  EXPECT_TRUE(missing.events("content-search-partial").empty());
  EXPECT_TRUE(missing.err("search_file_content", {{"root", "/"}}).starts_with("invalid args `pattern`"));
}

TEST(SearchFileContent, MachineScopeSearchesVolumesInOrderAndACancelStopsBeforeTheNext) {
  qv::test::TempDir t;
  make_hit_files(t / "v1", 10, 20);
  make_hit_files(t / "v2", 1, 5);
  std::vector<std::string> volumes{(t / "v1").string(), (t / "v2").string()};
  qv::scan::set_volume_lister([volumes] { return std::optional(volumes); });
  // This folder is not created, so the hits can come from the volumes alone.
  auto args = content_search(t / "unused", "needle");
  args["scope"] = "machine";
  args["taskId"] = 5;

  Harness whole;
  // 10 × 20 hits in the first volume and 5 in the second.
  EXPECT_EQ(whole.ok("search_file_content", args)["total"], 205);
  auto events = whole.events("content-search-partial");
  // rfind with position 0 can match at the start alone, so this tests for a prefix. The last
  // result must come from the second volume.
  EXPECT_EQ(events.back()["results"].back()["path"].get<std::string>().rfind((t / "v2").string(), 0), 0u);

  // Cancels task 5, the taskId set above, at the first event, while the first volume is being
  // searched.
  Harness cancelled(5, 1);
  auto reply = cancelled.ok("search_file_content", args);
  EXPECT_EQ(reply["cancelled"], true);
  for (const auto& e : cancelled.events("content-search-partial"))
    for (const auto& r : e["results"]) EXPECT_EQ(r["path"].get<std::string>().rfind((t / "v1").string(), 0), 0u);
  qv::scan::set_volume_lister({});
}

TEST(SearchFiles, NamesThatAreNotUtf8AreListedWithReplacementCharacters) {
  qv::test::TempDir t;
  // The byte E9 opens a three-byte UTF-8 sequence, but a hyphen follows, so the name is not valid
  // UTF-8. The bad byte becomes one U+FFFD and the rest of the name stays searchable.
  qv::test::write_file(t / "tree" / "caf\xE9-hit.txt", "");
  Harness h;
  EXPECT_EQ(h.ok("search_files", name_search(t / "tree", "HIT"))["total"], 1);
  auto entry = h.events("search-files-partial")[0]["entries"][0];
  EXPECT_EQ(entry["name"], "caf\uFFFD-hit.txt");
  // The path is changed in the same way as the name, so it no longer holds the bytes of the real
  // file name.
  EXPECT_EQ(entry["path"], (t / "tree").string() + "/caf\uFFFD-hit.txt");
  EXPECT_EQ(entry["kind"], "text");
}

TEST(SearchFileContent, FindsTextInsideWordAndExcelPackages) {
  namespace fx = qv::fixtures;
  qv::test::TempDir t;
  fs::path root = t / "docs";
  qv::test::write_file(root / "letter.docx", fx::make_docx({"Dear team, the Quarterly figures are in."}));
  qv::test::write_file(root / "book.xlsx", fx::make_xlsx({"Region", "QUARTERLY total"}, {{"0", "1"}}));
  // Plain text under a .doc name is not read, so it adds nothing to the total of 2.
  qv::test::write_file(root / "old.doc", "quarterly");
  // OpenDocument packages hold their text in parts that the extraction does not choose.
  qv::test::write_file(root / "notes.odt", fx::build_zip({{"content.xml", "<office:text>quarterly</office:text>"}}));
  Harness h;
  EXPECT_EQ(h.ok("search_file_content", content_search(root, "quarterly")), json::parse(R"({"total":2,"cancelled":false})"));
  std::map<std::string, json> by_name;
  for (const auto& e : h.events("content-search-partial"))
    for (const auto& r : e["results"]) by_name[r["name"]] = r;
  ASSERT_EQ(by_name.size(), 2u);
  // "Dear team, the " is 15 characters and "Quarterly" 9, hence 15 to 24. Line number 0 marks an
  // excerpt from a document, as real lines count from 1.
  EXPECT_EQ(by_name["letter.docx"], json::parse(fmt::format(
                                        R"({{"path":"{}","name":"letter.docx","line_number":0,
                                            "line_content":"Dear team, the Quarterly figures are in.\n",
                                            "match_start":15,"match_end":24}})",
                                        (root / "letter.docx").string())));
  EXPECT_EQ(by_name["book.xlsx"]["line_number"], 0);
  // Shared strings are joined with nothing between them, so "Region" takes characters 0 to 5 and
  // the hit runs from 6 to 15. The cells of the sheet follow as their raw values, "0" and "1".
  EXPECT_EQ(by_name["book.xlsx"]["line_content"], "RegionQUARTERLY total\n01\n");
  EXPECT_EQ(by_name["book.xlsx"]["match_start"], 6);
  EXPECT_EQ(by_name["book.xlsx"]["match_end"], 15);
}
