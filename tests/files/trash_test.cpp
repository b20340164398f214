#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>

#include "platform/trash.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qv::core::json;
using qv::test::read_file;
using qv::test::write_file;

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Output and exit status of a shell command (test oracles only).
std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return {-1, out};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  int rc = ::pclose(f);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

std::string sh(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class Trash : public ::testing::Test {
 protected:
  qv::test::TempDir dir;
  fs::path home = std::getenv("HOME");
  fs::path data_home = home / "xdg data";
  fs::path trash = data_home / "Trash";
  std::optional<qv::test::CommandHarness> harness;

  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    // A zone far from UTC shows whether deletion dates are written and read as local time.
    ::setenv("TZ", "QVT-9", 1);
    ::tzset();
  }
  qv::test::CommandHarness& h() {
    if (!harness) harness.emplace();
    return *harness;
  }
  std::string p(const std::string& rel) const { return (dir.path() / rel).string(); }
  fs::path journal_file() const { return home / ".quorrelin" / "trash_journal.json"; }
  json journal() const { return json::parse(read_file(journal_file())); }
  // The rows of the items in trashes this test owns (another file system's trash may hold
  // what other programs left there).
  json list(const std::vector<fs::path>& roots = {}) {
    json all = h().ok("list_trash");
    json mine = json::array();
    for (const auto& row : all) {
      std::string id = row["trash_path"];
      bool ours = id.starts_with(trash.string() + "/");
      for (const auto& r : roots) ours = ours || id.starts_with(r.string() + "/");
      if (ours) mine.push_back(row);
    }
    return mine;
  }
  // An item another program left in the home trash under `tname`, from `original`.
  void foreign_item(const std::string& tname, const std::string& content, const std::string& original) {
    write_file(trash / "files" / tname, content);
    write_file(trash / "info" / (tname + ".trashinfo"),
               "[Trash Info]\nPath=" + original + "\nDeletionDate=2024-03-01T10:00:00\n");
  }
  json row_for(const json& rows, const std::string& original) {
    for (const auto& r : rows)
      if (r["original_path"] == original) return r;
    ADD_FAILURE() << "no row for " << original << " in " << rows.dump();
    return json::object();
  }
};

std::string info_value(const std::string& info, const std::string& key) {
  auto at = info.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  at += key.size() + 2;
  return info.substr(at, info.find('\n', at) - at);
}

TEST_F(Trash, MoveListAndRestoreKeepItemsLinksAndSizes) {
  write_file(p("notes one.txt"), "12345");
  write_file(p("tree/a.bin"), std::string(1000, 'a'));
  write_file(p("tree/sub/b.bin"), std::string(24, 'b'));
  fs::create_directories(p("tree/empty"));
  fs::create_symlink(p("outside"), p("tree/sub/link-out"));
  write_file(p("outside/keep.txt"), "keep");
  fs::create_symlink(p("outside"), p("folder-link"));
  fs::create_symlink("nowhere", p("dangling"));
  fs::create_directories(p("hollow"));

  auto t0 = now_seconds();
  for (auto name : {"notes one.txt", "tree", "folder-link", "dangling", "hollow"})
    EXPECT_EQ(h().ok("move_to_trash", {{"path", p(name)}}), json(nullptr)) << name;
  auto t1 = now_seconds();
  for (auto name : {"notes one.txt", "tree", "folder-link", "dangling", "hollow"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(p(name)))) << name;
  EXPECT_EQ(read_file(p("outside/keep.txt")), "keep");

  // The info file follows the shared format: an absolute, escaped Path and a local date.
  std::string info = read_file(trash / "info" / "notes one.txt.trashinfo");
  EXPECT_TRUE(info.starts_with("[Trash Info]\n")) << info;
  EXPECT_EQ(info_value(info, "Path"), qv::platform::trash_path_encode(p("notes one.txt")));
  EXPECT_NE(info_value(info, "Path").find("notes%20one.txt"), std::string::npos);
  std::tm tm{};
  ASSERT_NE(strptime(info_value(info, "DeletionDate").c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
  tm.tm_isdst = -1;
  EXPECT_GE(std::mktime(&tm), t0);
  EXPECT_LE(std::mktime(&tm), t1);
  EXPECT_TRUE(fs::is_symlink(trash / "files" / "dangling"));

  struct Want {
    std::string name;
    std::uint64_t size;
    bool is_dir;
  };
  const std::uint64_t link_size = p("outside").size();
  const std::vector<Want> want = {{"notes one.txt", 5, false}, {"tree", 1000 + 24 + link_size, true},
                                  {"folder-link", link_size, false}, {"dangling", 7, false},
                                  {"hollow", 0, true}};
  json rows = list();
  ASSERT_EQ(rows.size(), want.size()) << rows.dump();
  for (const auto& w : want) {
    json r = row_for(rows, p(w.name));
    EXPECT_EQ(r["name"], w.name);
    EXPECT_EQ(r["size"], w.size) << w.name;
    EXPECT_EQ(r["is_dir"], w.is_dir) << w.name;
    EXPECT_EQ(r["trash_path"], (trash / "files" / w.name).string());
    std::uint64_t ms = r["deleted_at"];
    EXPECT_EQ(ms % 1000, 0u);
    EXPECT_GE(static_cast<std::int64_t>(ms / 1000), t0);
    EXPECT_LE(static_cast<std::int64_t>(ms / 1000), t1);
  }
  // Keys are the ids themselves, never bare names.
  json j = journal();
  ASSERT_EQ(j.size(), want.size());
  for (const auto& e : j) EXPECT_TRUE(e["key"].get<std::string>().starts_with((trash / "files").string())) << e;

  for (const auto& w : want) {
    EXPECT_EQ(h().ok("restore_from_trash", {{"trashPath", (trash / "files" / w.name).string()},
                                            {"originalPath", "/ignored/elsewhere"}}),
              json(nullptr));
  }
  EXPECT_EQ(read_file(p("notes one.txt")), "12345");
  EXPECT_EQ(read_file(p("tree/sub/b.bin")), std::string(24, 'b'));
  EXPECT_TRUE(fs::is_directory(p("tree/empty")));
  EXPECT_EQ(fs::read_symlink(p("tree/sub/link-out")), p("outside"));
  EXPECT_EQ(fs::read_symlink(p("folder-link")), p("outside"));
  EXPECT_EQ(fs::read_symlink(p("dangling")), "nowhere");
  EXPECT_TRUE(fs::is_empty(trash / "files"));
  EXPECT_TRUE(fs::is_empty(trash / "info"));
  EXPECT_EQ(list(), json::array());
  EXPECT_EQ(journal(), json::array());

  // A trailing slash still names the link, never the folder it leads to.
  h().ok("move_to_trash", {{"path", p("folder-link") + "/"}});
  EXPECT_TRUE(fs::is_symlink(trash / "files" / "folder-link"));
  EXPECT_EQ(read_file(p("outside/keep.txt")), "keep");
}

TEST_F(Trash, FailuresLeaveItemsAndJournalAsTheyWere) {
  write_file(p("a.txt"), "first");
  EXPECT_EQ(h().err("move_to_trash", {{"path", p("missing.txt")}}), "Not found: " + p("missing.txt"));
  EXPECT_FALSE(fs::exists(journal_file()));

  h().ok("move_to_trash", {{"path", p("a.txt")}});
  const std::string id = (trash / "files" / "a.txt").string();
  std::string e;

  for (std::string bad : {std::string("a.txt"), id + "x", std::string("")})
    EXPECT_EQ(h().err("restore_from_trash", {{"trashPath", bad}, {"originalPath", ""}}), "Not found: " + bad);

  // Neither the trash nor a folder holding it can go into the trash.
  for (const fs::path& bad : {trash, data_home}) {
    e = h().err("move_to_trash", {{"path", bad.string()}});
    EXPECT_TRUE(e.starts_with("Failed to move to system trash: ")) << e;
    EXPECT_TRUE(fs::is_directory(bad));
  }
  e = h().err("move_to_trash", {{"path", id}});
  EXPECT_TRUE(e.starts_with("Failed to move to system trash: ")) << e;
  EXPECT_EQ(read_file(id), "first");

  // A trash whose info folder cannot be read fails every command that lists it.
  fs::rename(trash / "info", trash / "info-aside");
  write_file(trash / "info", "");
  for (auto [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"list_trash", json::object()},
           {"empty_trash", json::object()},
           {"restore_from_trash", {{"trashPath", id}, {"originalPath", ""}}}}) {
    e = h().err(cmd, args);
    EXPECT_TRUE(e.starts_with("Failed to list system trash: ")) << cmd << ": " << e;
  }
  EXPECT_EQ(read_file(id), "first");
  EXPECT_EQ(journal().size(), 1u);
}

TEST_F(Trash, ATakenPlaceRestoresUnderTheCopyName) {
  // A newer file where the old one was: the old one comes back beside it, the newer one stays.
  write_file(p("a.txt"), "first");
  h().ok("move_to_trash", {{"path", p("a.txt")}});
  write_file(p("a.txt"), "newer");
  EXPECT_EQ(h().ok("restore_from_trash", {{"trashPath", (trash / "files/a.txt").string()}, {"originalPath", ""}}),
            json(p("a.txt (1)")));
  EXPECT_EQ(read_file(p("a.txt")), "newer");
  EXPECT_EQ(read_file(p("a.txt (1)")), "first");
  EXPECT_EQ(journal(), json::array());

  // A folder's one file trashed first, then the folder: restoring the file first re-creates
  // the folder, which then takes the folder's place.
  write_file(p("Folder/inner.txt"), "inner");
  write_file(p("Folder/keep.txt"), "keep");
  h().ok("move_to_trash", {{"path", p("Folder/inner.txt")}});
  h().ok("move_to_trash", {{"path", p("Folder")}});
  json rows = list();
  const std::string inner_id = row_for(rows, p("Folder/inner.txt"))["trash_path"];
  const std::string folder_id = row_for(rows, p("Folder"))["trash_path"];
  json items = json::array({{{"trash_path", inner_id}, {"original_path", p("Folder/inner.txt")}},
                            {{"trash_path", folder_id}, {"original_path", p("Folder")}},
                            {{"trash_path", inner_id}, {"original_path", p("Folder/inner.txt")}}});
  EXPECT_EQ(h().ok("restore_from_trash_batch", {{"items", items}}),
            json({{"restored", 2},
                  {"failed", json::array({inner_id})},
                  {"reasons", json::array({"Not found: " + inner_id})},
                  {"renamed", json::array({p("Folder (1)")})}}));
  EXPECT_EQ(read_file(p("Folder/inner.txt")), "inner");
  EXPECT_EQ(read_file(p("Folder (1)/keep.txt")), "keep");
  EXPECT_FALSE(fs::exists(p("Folder (1)/inner.txt")));
  EXPECT_EQ(list(), json::array());
  EXPECT_EQ(journal(), json::array());
}

TEST_F(Trash, SameNamesKeepTheirOwnOriginsAndJournalEntries) {
  write_file(p("one/report.txt"), "1");
  write_file(p("two/report.txt"), "22");
  write_file(p("three/report.txt"), "333");
  for (auto d : {"one", "two", "three"}) h().ok("move_to_trash", {{"path", p(std::string(d) + "/report.txt")}});
  json rows = list();
  ASSERT_EQ(rows.size(), 3u);
  std::set<std::string> ids;
  for (auto [d, size] : std::vector<std::pair<std::string, int>>{{"one", 1}, {"two", 2}, {"three", 3}}) {
    json r = row_for(rows, p(d + "/report.txt"));
    EXPECT_EQ(r["size"], size);
    ids.insert(r["trash_path"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 3u);

  std::string two_id = row_for(rows, p("two/report.txt"))["trash_path"];
  std::string three_id = row_for(rows, p("three/report.txt"))["trash_path"];
  h().ok("restore_from_trash", {{"trashPath", three_id}, {"originalPath", ""}});
  EXPECT_EQ(read_file(p("three/report.txt")), "333");
  rows = list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(row_for(rows, p("one/report.txt"))["size"], 1);
  EXPECT_EQ(row_for(rows, p("two/report.txt"))["size"], 2);
  EXPECT_EQ(journal().size(), 2u);

  // Another program takes two's item out; its id goes to the next item of that name, which
  // the old journal entry must not describe.
  fs::remove(two_id);
  fs::remove(trash / "info" / (fs::path(two_id).filename().string() + ".trashinfo"));
  write_file(p("four/report.txt"), "4444");
  h().ok("move_to_trash", {{"path", p("four/report.txt")}});
  rows = list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(row_for(rows, p("four/report.txt"))["trash_path"], two_id);
  EXPECT_EQ(row_for(rows, p("four/report.txt"))["size"], 4);
  EXPECT_EQ(journal().size(), 2u);
}

// Items other programs put there: hand-written info files in the shared format.
TEST_F(Trash, ListsForeignItemsFromTheirInfoFiles) {
  fs::create_directories(trash / "files");
  fs::create_directories(trash / "info");
  auto add = [&](const std::string& tname, const std::string& info) {
    write_file(trash / "info" / (tname + ".trashinfo"), info);
  };
  write_file(trash / "files" / "photo.jpg", std::string(321, 'p'));
  add("photo.jpg", "[Trash Info]\nPath=/home/u/Pictures/ph%C3%B6to%20%231.jpg\nDeletionDate=2024-03-01T10:00:00\n");
  fs::create_directories(trash / "files" / "Folder.2" / "x");
  write_file(trash / "files" / "Folder.2" / "y", "y");
  add("Folder.2", "# comment\n[Trash Info]\r\nDeletionDate=2024-03-01T10:00:00\r\nPath=relative/Folder\r\n");
  write_file(trash / "files" / "newest", "n");
  add("newest", "[Trash Info]\nPath=/srv/newest\nDeletionDate=2025-01-01T00:00:00\n");
  write_file(trash / "files" / "undated", "u");
  add("undated", "[Trash Info]\nPath=/srv/undated\nDeletionDate=yesterday\n");
  // Left out: an info file without its item, one without Path, one whose Path climbs out
  // with "..", and one whose group is not the trash group.
  add("orphan", "[Trash Info]\nPath=/srv/orphan\nDeletionDate=2024-01-01T00:00:00\n");
  for (auto [tname, info] : std::vector<std::pair<std::string, std::string>>{
           {"nopath", "[Trash Info]\nDeletionDate=2024-01-01T00:00:00\n"},
           {"climb", "[Trash Info]\nPath=../../etc/evil\n"},
           {"other", "[Desktop Entry]\nPath=/srv/other\n"}}) {
    write_file(trash / "files" / tname, "x");
    add(tname, info);
  }

  json rows = list();
  std::tm tm{};
  strptime("2024-03-01T10:00:00", "%Y-%m-%dT%H:%M:%S", &tm);
  tm.tm_isdst = -1;
  const std::uint64_t march = static_cast<std::uint64_t>(std::mktime(&tm)) * 1000;
  json want = json::array();
  // Newest first; the two of 1 March keep the trash's order (by name in files/).
  want.push_back({{"name", "newest"}, {"original_path", "/srv/newest"}, {"trash_path", (trash / "files/newest").string()}});
  want.push_back({{"name", "Folder"}, {"original_path", (data_home / "relative/Folder").string()},
                  {"trash_path", (trash / "files/Folder.2").string()}, {"deleted_at", march}, {"size", 0},
                  {"is_dir", true}});
  want.push_back({{"name", "phöto #1.jpg"}, {"original_path", "/home/u/Pictures/phöto #1.jpg"},
                  {"trash_path", (trash / "files/photo.jpg").string()}, {"deleted_at", march}, {"size", 321},
                  {"is_dir", false}});
  want.push_back({{"name", "undated"}, {"original_path", "/srv/undated"},
                  {"trash_path", (trash / "files/undated").string()}, {"deleted_at", 0}, {"size", 1},
                  {"is_dir", false}});
  ASSERT_EQ(rows.size(), 4u) << rows.dump(1);
  EXPECT_EQ(rows[0]["trash_path"], want[0]["trash_path"]);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(rows[i], want[i]) << i;
  // Keys in record order.
  EXPECT_EQ(h().call("list_trash").text.find("{\"name\":\"newest\",\"original_path\":"), 1u);

  // Restoring recreates the missing folders above the item.
  h().ok("restore_from_trash", {{"trashPath", (trash / "files/Folder.2").string()}, {"originalPath", ""}});
  EXPECT_EQ(read_file(data_home / "relative/Folder/y"), "y");
  EXPECT_FALSE(fs::exists(trash / "info/Folder.2.trashinfo"));
}

TEST_F(Trash, JournalMatchesByIdFirstAndByNameOnlyForNameKeyedEntries) {
  write_file(p("a/doc.txt"), "aaaa");
  write_file(p("b/doc.txt"), "bb");
  write_file(p("c/doc.txt"), "c");
  for (auto d : {"a", "b", "c"}) h().ok("move_to_trash", {{"path", p(std::string(d) + "/doc.txt")}});
  json j = journal();
  ASSERT_EQ(j.size(), 3u);
  std::string id_b = j[1]["key"], id_c = j[2]["key"];
  // An older name-keyed entry first, an entry for b with an empty path, c's entry gone, and
  // an entry of an item that left the trash.
  json name_keyed = {{"key", "doc.txt"}, {"original_path", "/from/name.txt"}, {"name", "doc.txt"},
                     {"size", 77},       {"is_dir", true},                  {"deleted_at", 1}};
  j[1]["original_path"] = "";
  json gone = j[0];
  gone["key"] = (trash / "files" / "gone.txt").string();
  json edited = json::array({name_keyed, j[0], j[1], gone});
  write_file(journal_file(), edited.dump(2));

  json rows = list();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(row_for(rows, p("a/doc.txt"))["size"], 4);
  json b = row_for(rows, p("b/doc.txt"));  // the path from the trash, size from the journal
  EXPECT_EQ(b["trash_path"], id_b);
  EXPECT_EQ(b["size"], 2);
  json c = row_for(rows, "/from/name.txt");  // no entry of its id: the name-keyed one speaks
  EXPECT_EQ(c["trash_path"], id_c);
  EXPECT_EQ(c["size"], 77);
  EXPECT_EQ(c["is_dir"], true);

  // Restoring c removes the name-keyed entry that stood in for it, and the rewrite drops the
  // entry of the item that is gone; a's and b's entries stay.
  h().ok("restore_from_trash", {{"trashPath", id_c}, {"originalPath", ""}});
  j = journal();
  ASSERT_EQ(j.size(), 2u) << j.dump(1);
  EXPECT_EQ(j[0]["original_path"], p("a/doc.txt"));
  EXPECT_EQ(j[1]["key"], id_b);
}

// Ids are paths made valid UTF-8. Under a trash folder whose path is not UTF-8 (a Latin-1
// home or data folder), every id holds U+FFFD: the items must still be found by their real
// bytes, or every rewrite would drop the entries of items that are still in the trash.
TEST_F(Trash, JournalKeepsEntriesWhoseIdsAreNotUtf8) {
  const fs::path latin_trash = home / "donn\xE9" "es" / "Trash";
  ::setenv("XDG_DATA_HOME", latin_trash.parent_path().c_str(), 1);
  write_file(p("kept.txt"), "12345");
  write_file(p("left.txt"), "1");
  h().ok("move_to_trash", {{"path", p("kept.txt")}});
  h().ok("move_to_trash", {{"path", p("left.txt")}});
  ASSERT_EQ(journal().size(), 2u);
  EXPECT_NE(journal()[0]["key"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos);
  // One item leaves the trash by other means; the next rewrite drops its entry only.
  fs::remove(latin_trash / "files" / "left.txt");
  fs::remove(latin_trash / "info" / "left.txt.trashinfo");
  write_file(p("next.txt"), "x");
  h().ok("move_to_trash", {{"path", p("next.txt")}});
  json j = journal();
  ASSERT_EQ(j.size(), 2u) << j.dump(1);
  EXPECT_EQ(j[0]["original_path"], p("kept.txt"));
  EXPECT_EQ(j[1]["original_path"], p("next.txt"));
  json rows = h().ok("list_trash");
  EXPECT_EQ(row_for(rows, p("kept.txt"))["trash_path"], j[0]["key"]);
}

// Names that read the same once made valid UTF-8 ("x\xFF" and "x\uFFFD") are different items:
// each row has its own id, and a restore brings back the item of the row it was given.
TEST_F(Trash, LookAlikeNamesKeepTheirOwnIdsAndRestoreTheirOwnItem) {
  const std::string fffd = "\xEF\xBF\xBD";
  auto by_size = [&](const json& rows, int size) {
    for (const auto& r : rows)
      if (r["size"] == size) return r["trash_path"].get<std::string>();
    ADD_FAILURE() << "no row of size " << size << " in " << rows.dump();
    return std::string();
  };
  // Trashed here, one after the other under the text the listing shows for both.
  write_file(p("x\xFF.txt"), "1");
  h().ok("move_to_trash", {{"path", p("x" + fffd + ".txt")}});
  write_file(p("x" + fffd + ".txt"), "22");
  h().ok("move_to_trash", {{"path", p("x" + fffd + ".txt")}});
  json rows = list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0]["trash_path"], rows[1]["trash_path"]);
  EXPECT_EQ(journal().size(), 2u);
  h().ok("restore_from_trash", {{"trashPath", by_size(rows, 2)}, {"originalPath", p("x" + fffd + ".txt")}});
  EXPECT_EQ(read_file(p("x" + fffd + ".txt")), "22");
  EXPECT_FALSE(fs::exists(p("x\xFF.txt")));
  h().ok("restore_from_trash", {{"trashPath", by_size(rows, 1)}, {"originalPath", p("x" + fffd + ".txt")}});
  EXPECT_EQ(read_file(p("x\xFF.txt")), "1");
  EXPECT_EQ(list(), json::array());

  // Look-alikes another program left in the trash: the one whose name is the text keeps it as
  // its id, as the pages that listed it before hold it; the others get ids of their own.
  int n = 0;
  for (const std::string& tname : std::vector<std::string>{"y\xFF.txt", "y\xFE.txt", "y" + fffd + ".txt"}) {
    ++n;
    foreign_item(tname, std::string(n, 'a'), p("from" + std::to_string(n)));
  }
  rows = list();
  ASSERT_EQ(rows.size(), 3u);
  std::set<std::string> ids;
  for (const auto& r : rows) ids.insert(r["trash_path"].get<std::string>());
  EXPECT_EQ(ids.size(), 3u);
  const std::string shown = (trash / "files" / ("y" + fffd + ".txt")).string();
  EXPECT_EQ(by_size(rows, 3), shown);
  h().ok("restore_from_trash", {{"trashPath", shown}, {"originalPath", ""}});
  EXPECT_EQ(read_file(p("from3")), "aaa");
  // That text now stands for two items: it restores neither.
  EXPECT_TRUE(h().err("restore_from_trash", {{"trashPath", shown}, {"originalPath", ""}})
                  .starts_with("Ambiguous name: y" + fffd + ".txt stands for 2 items"));
  EXPECT_EQ(list().size(), 2u);
  EXPECT_EQ(h().ok("restore_from_trash_batch", {{"items", {{{"trash_path", by_size(rows, 2)}, {"original_path", ""}},
                                                            {{"trash_path", by_size(rows, 1)}, {"original_path", ""}}}}})["restored"],
            2);
  EXPECT_EQ(read_file(p("from1")), "a");
  EXPECT_EQ(read_file(p("from2")), "aa");
}

// What this program noted when it trashed one of two look-alikes cannot tell them apart: once
// that item has come back, the other is listed from the trash's own record, never as the one
// that left.
TEST_F(Trash, ARestoredLookAlikeLeavesNoNoteForTheOther) {
  const std::string fffd = "\xEF\xBF\xBD";
  write_file(p("x\xFF.txt"), "1");
  h().ok("move_to_trash", {{"path", p("x" + fffd + ".txt")}});
  // Another program trashes a file whose name reads the same.
  foreign_item("x" + fffd + ".txt", "333", p("elsewhere/x" + fffd + ".txt"));
  json rows = list();
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  std::string ours;
  for (const auto& r : rows)
    if (r["size"] == 1) ours = r["trash_path"];
  ASSERT_FALSE(ours.empty()) << rows.dump();
  h().ok("restore_from_trash", {{"trashPath", ours}, {"originalPath", p("x" + fffd + ".txt")}});
  EXPECT_EQ(read_file(p("x\xFF.txt")), "1");
  rows = list();
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["original_path"], p("elsewhere/x" + fffd + ".txt"));
  EXPECT_EQ(rows[0]["size"], 3);
}

// A batch restores the items of the rows it was given, though the first to leave changes the
// ids the others would be listed under now.
TEST_F(Trash, ABatchRestoresItsRowsThoughIdsShiftOnTheWay) {
  const std::string fffd = "\xEF\xBF\xBD";
  int n = 0;
  for (const std::string& tname : std::vector<std::string>{"z%FF.txt", "z\xFF.txt", "z\xFE.txt"}) {
    ++n;
    foreign_item(tname, std::string(n, 'a'), p("from" + std::to_string(n)));
  }
  json items = json::array();
  for (const auto& r : list()) items.push_back({{"trash_path", r["trash_path"]}, {"original_path", r["original_path"]}});
  ASSERT_EQ(items.size(), 3u);
  // The real "%FF" name first: the look-alike listed beside it under another text follows.
  std::sort(items.begin(), items.end(), [](const json& a, const json& b) { return a["trash_path"] < b["trash_path"]; });
  ASSERT_EQ(items[1]["trash_path"], (trash / "files" / "z%FF.txt").string()) << items.dump();
  std::swap(items[0], items[1]);
  json out = h().ok("restore_from_trash_batch", {{"items", items}});
  EXPECT_EQ(out["restored"], 3) << out.dump();
  EXPECT_EQ(read_file(p("from1")), "a");
  EXPECT_EQ(read_file(p("from2")), "aa");
  EXPECT_EQ(read_file(p("from3")), "aaa");
  EXPECT_EQ(list(), json::array());

  // A row given twice comes back once: its text is never taken for the look-alike it leaves.
  for (const std::string& tname : std::vector<std::string>{"y\xFF.txt", "y" + fffd + ".txt"}) foreign_item(tname, tname, p(tname));
  const std::string shown = (trash / "files" / ("y" + fffd + ".txt")).string();
  const json row = {{"trash_path", shown}, {"original_path", ""}};
  out = h().ok("restore_from_trash_batch", {{"items", {row, row}}});
  EXPECT_EQ(out["restored"], 1) << out.dump();
  EXPECT_EQ(out["failed"], json({shown}));
  EXPECT_EQ(read_file(p("y" + fffd + ".txt")), "y" + fffd + ".txt");
  EXPECT_FALSE(fs::exists(p("y\xFF.txt")));
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(Trash, JournalFileFormatAndDamagedFiles) {
  write_file(p("x.txt"), "xyz");
  h().ok("move_to_trash", {{"path", p("x.txt")}});
  json e = journal()[0];
  std::string expected = "[\n  {\n    \"key\": \"" + (trash / "files/x.txt").string() + "\",\n    \"original_path\": \"" +
                         p("x.txt") + "\",\n    \"name\": \"x.txt\",\n    \"size\": 3,\n    \"is_dir\": false,\n" +
                         "    \"deleted_at\": " + std::to_string(e["deleted_at"].get<std::uint64_t>()) + "\n  }\n]";
  EXPECT_EQ(read_file(journal_file()), expected);
  std::string key = e["key"];

  // Readable variants: an extra key (dropped at the next save) and the array form.
  std::string text = "[{\"extra\":1,\"deleted_at\":5,\"is_dir\":false,\"size\":9,\"name\":\"x.txt\",\"original_path\":"
                     "\"/o/x.txt\",\"key\":\"" + key + "\"}, [\"n\",\"/o/n\",\"n\",1,false,2]]";
  write_file(journal_file(), text);
  EXPECT_EQ(row_for(list(), "/o/x.txt")["size"], 9);
  write_file(p("y.txt"), "y");
  h().ok("move_to_trash", {{"path", p("y.txt")}});
  json j = journal();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_FALSE(j[0].contains("extra"));
  EXPECT_EQ(j[1], json({{"key", "n"}, {"original_path", "/o/n"}, {"name", "n"}, {"size", 1}, {"is_dir", false},
                        {"deleted_at", 2}}));

  // Files that do not fit load as empty and are kept aside at the next change, never wiped.
  const std::string entry = "{\"key\":\"k\",\"original_path\":\"/o\",\"name\":\"o\",\"size\":1,\"is_dir\":false,"
                            "\"deleted_at\":1";
  for (const std::string& bad : std::vector<std::string>{"[" + entry + "}] tail", "{\"a\":1}", "[{\"key\":\"k\"}]", "[" + entry + ",\"size\":-1}]",
                          "[{\"key\":\"k\",\"original_path\":\"/o\",\"name\":\"o\",\"size\":1,\"is_dir\":\"no\","
                          "\"deleted_at\":1}]",
                          "[[\"k\",\"/o\",\"o\",1,false]]", "[1,2"}) {
    for (const auto& f : fs::directory_iterator(journal_file().parent_path()))
      if (f.path().filename().string().starts_with("trash_journal.json.bad-")) fs::remove(f.path());
    write_file(journal_file(), bad);
    EXPECT_EQ(row_for(list(), p("y.txt"))["size"], 1) << bad;
    write_file(p("z.txt"), "z");
    h().ok("move_to_trash", {{"path", p("z.txt")}});
    EXPECT_EQ(journal().size(), 1u) << bad;
    int aside = 0;
    for (const auto& f : fs::directory_iterator(journal_file().parent_path()))
      if (f.path().filename().string().starts_with("trash_journal.json.bad-")) aside += read_file(f.path()) == bad;
    EXPECT_EQ(aside, 1) << bad;
    h().ok("restore_from_trash", {{"trashPath", (trash / "files/z.txt").string()}, {"originalPath", ""}});
    fs::remove(p("z.txt"));
  }
}

// The journal only helps the listing: the replies say what happened to the items.
TEST_F(Trash, AJournalThatCannotBeReadOrSavedNeverTurnsDoneWorkIntoAFailure) {
  for (auto n : {"a.txt", "b.txt", "c.txt"}) write_file(p(n), n);
  fs::create_directories(journal_file().parent_path());
  fs::create_symlink(journal_file().filename(), journal_file());  // a link to itself: never readable
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(h().ok("move_to_trash", {{"path", p("a.txt")}}), json(nullptr));
  EXPECT_EQ(h().ok("move_to_trash_batch", {{"paths", {p("b.txt"), p("c.txt")}}}),
            json({{"moved", 2}, {"failed", json::array()}}));
  json rows = list();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(h().ok("restore_from_trash", {{"trashPath", row_for(rows, p("b.txt"))["trash_path"]}, {"originalPath", ""}}),
            json(nullptr));
  EXPECT_EQ(read_file(p("b.txt")), "b.txt");
  EXPECT_EQ(h().ok("empty_trash"), json(nullptr));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(list(), json::array());
  EXPECT_FALSE(fs::exists(p("a.txt")));
  EXPECT_TRUE(fs::is_symlink(journal_file()));
  EXPECT_NE(said.find("[Trash] the trash journal was not updated: "), std::string::npos) << said;
}

TEST_F(Trash, TemporariesOfAJournalWriteThatDiedGoAtTheNextWrite) {
  write_file(p("a.txt"), "a");
  const fs::path stale = journal_file().parent_path() / ".trash_journal.json.tmp-4242-9f3ac0e1";
  write_file(stale, "[]");
  h().ok("move_to_trash", {{"path", p("a.txt")}});
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(journal().size(), 1u);
}

TEST_F(Trash, EmptyTrashPurgesEverythingAndClearsTheJournal) {
  EXPECT_EQ(list(), json::array());
  EXPECT_EQ(h().ok("empty_trash"), json(nullptr));
  EXPECT_EQ(read_file(journal_file()), "[]");

  write_file(p("mine.txt"), "m");
  write_file(p("dir/inner/f"), "f");
  fs::create_symlink(p("dir"), p("dir-link"));
  for (auto n : {"mine.txt", "dir", "dir-link"}) h().ok("move_to_trash", {{"path", p(n)}});
  // Another program's item, and a folder whose purge must not follow a link out of the trash.
  write_file(trash / "files" / "theirs", "t");
  write_file(trash / "info" / "theirs.trashinfo", "[Trash Info]\nPath=/x/theirs\nDeletionDate=2024-01-01T00:00:00\n");
  write_file(p("outside/keep"), "keep");
  fs::create_symlink(p("outside"), trash / "files" / "dir" / "out");
  EXPECT_EQ(list().size(), 4u);
  EXPECT_EQ(h().ok("empty_trash"), json(nullptr));
  EXPECT_EQ(list(), json::array());
  EXPECT_TRUE(fs::is_empty(trash / "files"));
  EXPECT_TRUE(fs::is_empty(trash / "info"));
  EXPECT_EQ(read_file(journal_file()), "[]");
  EXPECT_EQ(read_file(p("outside/keep")), "keep");
  EXPECT_EQ(read_file(trash / "directorysizes"), "");
}

TEST_F(Trash, BatchesCountAndNameTheirFailures) {
  write_file(p("1.txt"), "1");
  write_file(p("2.txt"), "2");
  write_file(p("3.txt"), "3");
  EXPECT_EQ(h().ok("move_to_trash_batch", {{"paths", {p("1.txt"), p("nope"), p("2.txt"), p("3.txt")}}}),
            json({{"moved", 3}, {"failed", json::array({p("nope")})}}));
  EXPECT_EQ(h().call("move_to_trash_batch", {{"paths", json::array()}}).text, "{\"moved\":0,\"failed\":[]}");

  const std::string id1 = (trash / "files/1.txt").string(), id2 = (trash / "files/2.txt").string(),
                    id3 = (trash / "files/3.txt").string();
  h().ok("restore_from_trash", {{"trashPath", id2}, {"originalPath", ""}});
  // Both record forms are read; the second item has left the trash already.
  json items = json::array({{{"original_path", "/a"}, {"trash_path", id1}}, json::array({id2, p("2.txt")}),
                            {{"trash_path", id3}, {"original_path", ""}, {"other", 1}}});
  EXPECT_EQ(h().call("restore_from_trash_batch", {{"items", items}}).text,
            "{\"restored\":2,\"failed\":[\"" + id2 + "\"],\"reasons\":[\"Not found: " + id2 + "\"],\"renamed\":[]}");
  for (auto n : {"1.txt", "2.txt", "3.txt"}) EXPECT_TRUE(fs::exists(p(n))) << n;

  const std::string pre = "invalid args `items` for command `restore_from_trash_batch`: ";
  struct Bad {
    std::string args;
    std::string error;
  };
  for (const auto& b : std::vector<Bad>{
           {R"({"items":[["a"]]})", "invalid length 1, expected struct TrashRestoreItem with 2 elements"},
           {R"({"items":[["a","b","c"]]})", "invalid length 3, expected fewer elements in array"},
           {R"({"items":[{"trash_path":"a"}]})", "missing field `original_path`"},
           {R"({"items":[{"trash_path":"a","original_path":"b","trash_path":"c"}]})", "duplicate field `trash_path`"},
           {R"({"items":[{"trash_path":1,"original_path":"b"}]})", "invalid type: integer `1`, expected a string"},
           {R"({"items":["a"]})", "invalid type: string \"a\", expected struct TrashRestoreItem"},
           {R"({"items":{}})", "invalid type: map, expected a sequence"},
       }) {
    auto out = h().dispatcher.call("restore_from_trash_batch", b.args);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, pre + b.error) << b.args;
  }
}

TEST_F(Trash, LargeBatchesKeepTheOutcomeOfOneItemAfterAnother) {
  // Many items move side by side; items with the same name from different folders each keep
  // their own origin, and the summary names failures in the order given.
  std::vector<std::string> paths;
  for (int i = 0; i < 30; ++i) {
    const std::string rel = "f" + std::to_string(i % 3) + "/same.txt";
    if (i < 3) write_file(p(rel), std::to_string(i));
    const std::string path = p("f" + std::to_string(i) + "/item.txt");
    write_file(path, std::string(static_cast<std::size_t>(i), 'x'));
    paths.push_back(path);
    if (i == 10) paths.push_back(p("missing-1"));
    if (i == 20) paths.push_back(p("missing-2"));
  }
  for (int i = 0; i < 3; ++i) paths.push_back(p("f" + std::to_string(i) + "/same.txt"));
  fs::create_directories(p("folder/inner"));
  write_file(p("folder/inner/deep.txt"), "deep");
  paths.push_back(p("folder"));
  EXPECT_EQ(h().ok("move_to_trash_batch", {{"paths", paths}}),
            json({{"moved", 34}, {"failed", json::array({p("missing-1"), p("missing-2")})}}));
  json rows = list();
  EXPECT_EQ(rows.size(), 34u);
  for (int i = 0; i < 3; ++i) {
    const std::string original = p("f" + std::to_string(i) + "/same.txt");
    EXPECT_EQ(read_file(row_for(rows, original)["trash_path"].get<std::string>()), std::to_string(i));
  }
  EXPECT_EQ(row_for(rows, p("f29/item.txt"))["size"], 29);
  EXPECT_EQ(row_for(rows, p("folder"))["is_dir"], true);
  EXPECT_EQ(journal().size(), 34u);

  // An item inside another of the same batch fails after the folder went, as one after another.
  paths.clear();
  fs::create_directories(p("outer"));
  for (int i = 0; i < 20; ++i) {
    write_file(p("outer/" + std::to_string(i)), "o");
    paths.push_back(p("loose-" + std::to_string(i)));
    write_file(paths.back(), "l");
  }
  paths.insert(paths.begin() + 5, p("outer"));
  paths.push_back(p("outer/3"));
  EXPECT_EQ(h().ok("move_to_trash_batch", {{"paths", paths}}),
            json({{"moved", 21}, {"failed", json::array({p("outer/3")})}}));
}

TEST_F(Trash, FolderSizesCacheAndLongNames) {
  write_file(p("big/a"), std::string(10000, 'a'));
  write_file(p("big/sub/b"), std::string(5000, 'b'));
  h().ok("move_to_trash", {{"path", p("big")}});
  auto [rc, du] = run("du -sB1 " + sh(trash / "files/big"));
  ASSERT_EQ(rc, 0) << du;
  struct stat st {};
  ASSERT_EQ(::stat((trash / "info/big.trashinfo").c_str(), &st), 0);
  EXPECT_EQ(read_file(trash / "directorysizes"),
            du.substr(0, du.find('\t')) + " " + std::to_string(st.st_mtime) + " big\n");
  h().ok("restore_from_trash", {{"trashPath", (trash / "files/big").string()}, {"originalPath", ""}});
  EXPECT_EQ(read_file(trash / "directorysizes"), "");

  // A name near the limit still leaves room for ".trashinfo" and comes back whole.
  std::string long_name = std::string(240, 'n') + "ü.txt";
  write_file(p(long_name), "long");
  h().ok("move_to_trash", {{"path", p(long_name)}});
  json rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"], long_name);
  EXPECT_LE(fs::path(rows[0]["trash_path"].get<std::string>()).filename().string().size() + 10, 255u);
  h().ok("restore_from_trash", {{"trashPath", rows[0]["trash_path"]}, {"originalPath", ""}});
  EXPECT_EQ(read_file(p(long_name)), "long");
}

// Interop with the two common tools that use the same trash format.
TEST_F(Trash, ToolsRestoreOursAndWeRestoreTheirs) {
  if (run("command -v gio && command -v trash-put && command -v trash-list && command -v trash-restore").first != 0)
    GTEST_SKIP() << "gio or trash-cli missing (scripts/setup installs them)";
  write_file(p("by gio/ünï code.txt"), "gio");
  write_file(p("by cli/percent % & x.txt"), "cli");
  // The tools write local times in whole seconds; a loaded machine can take many seconds to run them.
  const std::int64_t started = now_seconds();
  auto [rc1, out1] = run("gio trash " + sh(p("by gio/ünï code.txt")));
  ASSERT_EQ(rc1, 0) << out1;
  auto [rc2, out2] = run("trash-put " + sh(p("by cli/percent % & x.txt")));
  ASSERT_EQ(rc2, 0) << out2;
  const std::int64_t finished = now_seconds();
  json rows = list();
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  for (auto [rel, content] : std::vector<std::pair<std::string, std::string>>{
           {"by gio/ünï code.txt", "gio"}, {"by cli/percent % & x.txt", "cli"}}) {
    json r = row_for(rows, p(rel));
    EXPECT_EQ(r["size"], content.size());
    const std::int64_t deleted = r["deleted_at"].get<std::int64_t>() / 1000;
    EXPECT_GE(deleted, started - 1);
    EXPECT_LE(deleted, finished + 1);
    h().ok("restore_from_trash", {{"trashPath", r["trash_path"]}, {"originalPath", ""}});
    EXPECT_EQ(read_file(p(rel)), content);
  }

  // Ours, as trash-cli lists and restores it.
  auto local_hour = [] {
    char when[32];
    std::time_t now = std::time(nullptr);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:", std::localtime(&now));
    return std::string(when);
  };
  write_file(p("ours/a b%.txt"), "ours");
  std::string before = local_hour();
  h().ok("move_to_trash", {{"path", p("ours/a b%.txt")}});
  std::string after = local_hour();
  auto [rc3, listed] = run("trash-list");
  ASSERT_EQ(rc3, 0) << listed;
  EXPECT_TRUE(listed.find(before) != std::string::npos || listed.find(after) != std::string::npos) << listed;
  EXPECT_NE(listed.find(" " + p("ours/a b%.txt")), std::string::npos) << listed;
  auto [rc4, restored] = run("cd " + sh(p("ours")) + " && echo 0 | trash-restore " + sh(p("ours")));
  EXPECT_EQ(rc4, 0) << restored;
  EXPECT_EQ(read_file(p("ours/a b%.txt")), "ours");
  EXPECT_EQ(list(), json::array());
}

// Another file system, mounted in a mount namespace of this test process alone.
class TrashOnOtherDisk : public Trash {
 protected:
  fs::path vol;
  void SetUp() override {
    Trash::SetUp();
    vol = dir.path() / "vol";
    fs::create_directories(vol);
    // Before any thread exists, so that the pools started later share the namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", vol.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0)
      GTEST_SKIP() << "no private mount of a tmpfs here";
  }
  void TearDown() override { ::umount2(vol.c_str(), MNT_DETACH); }
  std::string uid() const { return std::to_string(::getuid()); }
};

TEST_F(TrashOnOtherDisk, ItemsGoToTheTopFolderTrashWithRelativePaths) {
  write_file(vol / "docs/r.txt", "r");
  h().ok("move_to_trash", {{"path", (vol / "docs/r.txt").string()}});
  const fs::path own = vol / (".Trash-" + uid());
  EXPECT_EQ(read_file(own / "files/r.txt"), "r");
  EXPECT_EQ(info_value(read_file(own / "info/r.txt.trashinfo"), "Path"), "docs/r.txt");
  EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all);
  json rows = list({vol});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["original_path"], (vol / "docs/r.txt").string());
  EXPECT_EQ(rows[0]["trash_path"], (own / "files/r.txt").string());
  h().ok("restore_from_trash", {{"trashPath", rows[0]["trash_path"]}, {"originalPath", ""}});
  EXPECT_EQ(read_file(vol / "docs/r.txt"), "r");

  // A shared .Trash counts only as a sticky folder that is no link.
  fs::create_directories(vol / ".Trash");
  h().ok("move_to_trash", {{"path", (vol / "docs/r.txt").string()}});
  EXPECT_TRUE(fs::exists(own / "files/r.txt"));
  h().ok("restore_from_trash", {{"trashPath", (own / "files/r.txt").string()}, {"originalPath", ""}});
  fs::permissions(vol / ".Trash", fs::perms::all | fs::perms::sticky_bit);
  h().ok("move_to_trash", {{"path", (vol / "docs/r.txt").string()}});
  EXPECT_EQ(read_file(vol / ".Trash" / uid() / "files/r.txt"), "r");
  rows = list({vol});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["original_path"], (vol / "docs/r.txt").string());

  // An item that reached the home trash from this disk by a copy goes back by a copy, links
  // inside kept as links.
  write_file(trash / "files/moved/inner.txt", "inner");
  fs::create_symlink("inner.txt", trash / "files/moved/link");
  write_file(trash / "info/moved.trashinfo",
             "[Trash Info]\nPath=" + (vol / "back/moved").string() + "\nDeletionDate=2024-01-01T00:00:00\n");
  h().ok("restore_from_trash", {{"trashPath", (trash / "files/moved").string()}, {"originalPath", ""}});
  EXPECT_EQ(read_file(vol / "back/moved/inner.txt"), "inner");
  EXPECT_EQ(fs::read_symlink(vol / "back/moved/link"), "inner.txt");
  EXPECT_FALSE(fs::exists(trash / "files/moved"));
  EXPECT_FALSE(fs::exists(trash / "info/moved.trashinfo"));

  // trash-cli finds it there too, and its own items on this disk list with ours.
  if (run("command -v trash-put").first == 0) {
    write_file(vol / "cli.txt", "c");
    auto [rc, out] = run("trash-put " + sh(vol / "cli.txt"));
    ASSERT_EQ(rc, 0) << out;
    rows = list({vol});
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    json r = row_for(rows, (vol / "cli.txt").string());
    h().ok("restore_from_trash", {{"trashPath", r["trash_path"]}, {"originalPath", ""}});
    EXPECT_EQ(read_file(vol / "cli.txt"), "c");
    auto [rc2, listed] = run("trash-list");
    EXPECT_NE(listed.find(" " + (vol / "docs/r.txt").string()), std::string::npos) << listed;
  }
}

// A drive's trash is outside input: its info files may name any place.
TEST_F(TrashOnOtherDisk, ADrivesTrashRestoresOnlyBelowTheDrivesTopFolder) {
  const fs::path own = vol / (".Trash-" + uid());
  const fs::path autostart = home / ".config/autostart";
  fs::create_directories(autostart);
  fs::create_directories(vol / "inner");
  fs::create_symlink(autostart, vol / "inner/out");  // a link on the drive that leads off it
  auto plant = [&](const std::string& name, const std::string& path_value) {
    write_file(own / "files" / name, name);
    write_file(own / "info" / (name + ".trashinfo"),
               "[Trash Info]\nPath=" + path_value + "\nDeletionDate=2024-01-01T00:00:00\n");
  };
  plant("evil.desktop", (autostart / "evil.desktop").string());
  plant("via-link.desktop", "inner/out/via-link.desktop");
  plant("prefix.txt", vol.string() + "x/prefix.txt");  // shares the top folder's name as a prefix
  plant("abs.txt", (vol / "docs/abs.txt").string());
  plant("rel.txt", "docs/rel.txt");
  json rows = list({vol});
  ASSERT_EQ(rows.size(), 5u) << rows.dump();

  for (const std::string& refused : {(autostart / "evil.desktop").string(), (vol / "inner/out/via-link.desktop").string(),
                                     vol.string() + "x/prefix.txt"}) {
    json row = row_for(rows, refused);
    EXPECT_EQ(h().err("restore_from_trash", {{"trashPath", row["trash_path"]}, {"originalPath", ""}}),
              "Failed to restore from system trash: " + refused +
                  ": not restored, since this place is outside the drive whose trash holds the item");
    EXPECT_TRUE(fs::exists(row["trash_path"].get<std::string>()));
  }
  EXPECT_TRUE(fs::is_empty(autostart));
  EXPECT_FALSE(fs::exists(vol.string() + "x"));
  json batch = json::array({{{"trash_path", row_for(rows, (autostart / "evil.desktop").string())["trash_path"]},
                             {"original_path", ""}},
                            {{"trash_path", row_for(rows, (vol / "docs/abs.txt").string())["trash_path"]},
                             {"original_path", ""}},
                            {{"trash_path", row_for(rows, (vol / "docs/rel.txt").string())["trash_path"]},
                             {"original_path", ""}}});
  json done = h().ok("restore_from_trash_batch", {{"items", batch}});
  EXPECT_EQ(done["restored"], 2);
  EXPECT_EQ(done["failed"], json({batch[0]["trash_path"]}));
  EXPECT_EQ(read_file(vol / "docs/abs.txt"), "abs.txt");
  EXPECT_EQ(read_file(vol / "docs/rel.txt"), "rel.txt");
  EXPECT_TRUE(fs::is_empty(autostart));
}

// A restore across file systems learns that its place is taken only from its copy, and a copy
// can fail before it looks there: what is at the place now must survive such a failure.
TEST_F(TrashOnOtherDisk, AFailedCopyBackLeavesWhatIsAtThePlace) {
  fs::create_directories(trash / "files");
  write_file(vol / "sock", "precious");
  ASSERT_EQ(::mknod((trash / "files/sock").c_str(), S_IFSOCK | 0600, 0), 0);
  write_file(trash / "info/sock.trashinfo",
             "[Trash Info]\nPath=" + (vol / "sock").string() + "\nDeletionDate=2024-01-01T00:00:00\n");
  std::string e = h().err("restore_from_trash", {{"trashPath", (trash / "files/sock").string()}, {"originalPath", ""}});
  EXPECT_TRUE(e.starts_with("Failed to restore from system trash: ")) << e;
  EXPECT_EQ(read_file(vol / "sock"), "precious");
  EXPECT_FALSE(fs::exists(fs::symlink_status(vol / "sock (1)")));
  EXPECT_TRUE(fs::exists(fs::symlink_status(trash / "files/sock")));

  // A source its user cannot read, put back as that user to a place of theirs that is taken.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  write_file(dir.path() / "t/files/doc", "root's");
  ASSERT_EQ(::chmod((dir.path() / "t/files/doc").c_str(), 0600), 0);
  fs::create_directories(vol / "mine");
  write_file(vol / "mine/doc", "precious");
  ASSERT_EQ(::chown((vol / "mine").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((vol / "mine/doc").c_str(), 65534, 65534), 0);
  qv::platform::TrashEntry entry;
  entry.id = entry.files_path = (dir.path() / "t/files/doc").string();
  entry.info_path = (dir.path() / "t/info/doc.trashinfo").string();
  entry.trash_dir = (dir.path() / "t").string();
  entry.original_path = (vol / "mine/doc").string();
  std::string out = qv::test::as_unprivileged([&] {
    auto back = qv::platform::restore_trash_entry(entry);
    return back ? *back : std::string("failed");
  });
  EXPECT_EQ(out, "failed");
  EXPECT_EQ(read_file(vol / "mine/doc"), "precious");
  EXPECT_FALSE(fs::exists(fs::symlink_status(vol / "mine/doc (1)")));
  EXPECT_EQ(read_file(dir.path() / "t/files/doc"), "root's");
}

TEST_F(TrashOnOtherDisk, UnsafeTrashFoldersAreRefused) {
  write_file(vol / "f.txt", "f");
  write_file(dir.path() / "elsewhere/.keep", "");
  // A planted link in place of the user's trash folder must not carry items elsewhere.
  fs::create_symlink(dir.path() / "elsewhere", vol / (".Trash-" + uid()));
  std::string e = h().err("move_to_trash", {{"path", (vol / "f.txt").string()}});
  EXPECT_TRUE(e.starts_with("Failed to move to system trash: ")) << e;
  EXPECT_EQ(read_file(vol / "f.txt"), "f");
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere/files"));
}

}  // namespace
