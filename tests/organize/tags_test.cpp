#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "organize/tags.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qv::core::json;
using qv::test::read_file;
using qv::test::write_file;

class Tags : public qv::test::CommandTest {
 protected:
  fs::path store = fs::path(std::getenv("HOME")) / ".quorrelin" / "tags" / "tags.json";

  json item(const std::string& path, bool is_protected = false, const std::string& tag = "ignored") {
    return {{"file_path", path},  {"file_name", fs::path(path).filename().string()},
            {"category", "c"},    {"tag", tag},
            {"target_folder", ""}, {"confidence", 0.5},
            {"reason", ""},       {"is_protected", is_protected},
            {"protection_reason", ""}};
  }
  json plan(const json& categories) {
    return {{"categories", categories}, {"unclassified", json::array()}, {"protected", json::array()},
            {"total_files", 0},         {"confidence_avg", 0}};
  }
};

TEST_F(Tags, ReadingWithoutAStoreCreatesNothing) {
  EXPECT_EQ(h.ok("ai_get_tags"), json::object());
  EXPECT_EQ(h.ok("ai_get_tag_files"), json::object());
  EXPECT_EQ(h.ok("ai_tag_file_entries", {{"tag", "x"}}), json::array());
  EXPECT_FALSE(fs::exists(store.parent_path()));
}

TEST_F(Tags, AddAndRemoveKeepTheFileFormatAndTheirRules) {
  EXPECT_EQ(h.ok("ai_add_tag", {{"path", "C:\\Users\\ü.txt"}, {"tag", " \u3000Work "}}), json(nullptr));
  EXPECT_EQ(h.ok("ai_add_tag", {{"path", "C:\\Users\\ü.txt"}, {"tag", "Work"}}), json(nullptr));
  h.ok("ai_add_tag", {{"path", " /b "}, {"tag", "Work"}});
  EXPECT_EQ(read_file(store), "{\n  \"Work\": [\n    \"C:\\\\Users\\\\ü.txt\",\n    \" /b \"\n  ]\n}");

  // The padded label is not trimmed on removal: nothing is found, the file is still rewritten.
  auto before = fs::last_write_time(store);
  fs::last_write_time(store, before - std::chrono::hours(1));
  h.ok("ai_remove_tag", {{"path", " /b "}, {"tag", " Work "}});
  EXPECT_EQ(h.ok("ai_get_tag_files")["Work"].size(), 2u);
  EXPECT_GT(fs::last_write_time(store), before - std::chrono::hours(1));

  h.ok("ai_remove_tag", {{"path", " /b "}, {"tag", "Work"}});
  h.ok("ai_remove_tag", {{"path", "C:\\Users\\ü.txt"}, {"tag", "Work"}});
  EXPECT_EQ(h.ok("ai_get_tag_files"), json::object());
  EXPECT_EQ(h.ok("ai_get_tags"), json::object());
  EXPECT_EQ(read_file(store), "{}");
}

TEST_F(Tags, BlankTagIsRefusedAndTouchesNothing) {
  for (const char* tag : {"", "   ", "\u3000", " \t\n"}) {
    EXPECT_EQ(h.err("ai_add_tag", {{"path", "/a"}, {"tag", tag}}), "Tag name cannot be empty");
  }
  EXPECT_FALSE(fs::exists(store.parent_path()));
}

TEST_F(Tags, RemoveAndClearCreateAnEmptyStore) {
  h.ok("ai_remove_tag", {{"path", "/a"}, {"tag", "none"}});
  EXPECT_EQ(read_file(store), "{}");
  h.ok("ai_add_tag", {{"path", "/a"}, {"tag", "t"}});
  EXPECT_EQ(h.ok("ai_clear_all_tags"), json(nullptr));
  EXPECT_EQ(read_file(store), "{}");
  EXPECT_EQ(h.ok("ai_get_tag_files"), json::object());
}

TEST_F(Tags, ColoursFollowThePaletteAndWrapAfterEight) {
  const std::vector<std::string> palette{"red", "orange", "green", "blue", "purple", "cyan", "pink", "yellow", "red"};
  for (int i = 0; i < 9; ++i) h.ok("ai_add_tag", {{"path", "/a"}, {"tag", "t" + std::to_string(i)}});
  json colours = h.ok("ai_get_tags");
  ASSERT_EQ(colours.size(), 9u);
  // The store keeps the order of first use, so the walk order is the order added.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(colours["t" + std::to_string(i)], palette[i]) << i;
}

TEST_F(Tags, AnUnusableStoreReadsEmptyAndIsMovedAsideNotOverwritten) {
  for (const char* content : {"{\"a\": [\"/x\"], \"b\": 3}", "{\"a\": [\"/x\"", "[\"/x\"]", ""}) {
    fs::remove_all(store.parent_path());
    write_file(store, content);
    EXPECT_EQ(h.ok("ai_get_tag_files"), json::object()) << content;
    h.ok("ai_add_tag", {{"path", "/y"}, {"tag", "new"}});
    EXPECT_EQ(h.ok("ai_get_tag_files"), json({{"new", {"/y"}}})) << content;
    int aside = 0;
    for (const auto& e : fs::directory_iterator(store.parent_path())) {
      if (e.path().filename().string().starts_with("tags.json.bad-")) {
        ++aside;
        EXPECT_EQ(read_file(e.path()), content);
      }
    }
    EXPECT_EQ(aside, 1) << content;
  }
}

TEST_F(Tags, AStoreThatCannotBeReadIsNeitherReplacedNorMovedAside) {
  h.ok("ai_add_tag", {{"path", "/x"}, {"tag", "T"}});
  const std::string before = read_file(store);
  // Folders open to everyone, the store readable by no one but root.
  for (fs::path d = store.parent_path(); d != fs::path(std::getenv("HOME")).parent_path(); d = d.parent_path())
    fs::permissions(d, fs::perms::all);
  fs::permissions(store, fs::perms::none);
  std::string out = qv::test::as_unprivileged([] {
    auto r = qv::organize::add_tag("/y", "T");
    return r ? std::string("saved") : qv::core::app_error_to_string(r.error());
  });
  EXPECT_EQ(out, "IO error: Permission denied (os error 13)");
  EXPECT_EQ(read_file(store), before);
  for (const auto& e : fs::directory_iterator(store.parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("tags.json.bad-"));
}

TEST_F(Tags, TaggingAPlanUsesThePlanKeyAndSkipsProtectedAndRepeats) {
  json categories = {
      {"2024/03", json::array({item(p("a.txt"), false, "other"), item(p("a.txt")), item(p("b.txt"), true)})},
      {"Docs", json::array({item(p("a.txt"))})},
      {"Locked", json::array({item(p("c.txt"), true)})},
      {"Empty", json::array()},
  };
  json lines = h.ok("ai_tag_files", {{"plan", plan(categories)}});
  EXPECT_EQ(lines, json({"a.txt \u2192 [2024/03]", "a.txt \u2192 [Docs]"}));
  EXPECT_EQ(h.ok("ai_get_tag_files"), json({{"2024/03", {p("a.txt")}}, {"Docs", {p("a.txt")}}}));
  EXPECT_EQ(h.ok("ai_tag_files", {{"plan", plan(categories)}}), json::array());
}

TEST_F(Tags, TaggingAnEmptyPlanCreatesTheStore) {
  EXPECT_EQ(h.ok("ai_tag_files", {{"plan", plan(json::object())}}), json::array());
  EXPECT_EQ(read_file(store), "{}");
}

TEST_F(Tags, ListingSortsByLowerCasedNameAndDropsOnlyPathsThatAreCertainlyGone) {
  for (const char* n : {"b.txt", "A.txt", "\xC3\x89t\xC3\xA9.txt", "a.txt"}) write_file(p(n), "x");
  write_file(p("gone.txt"), "x");
  write_file(p("was-a-dir"), "now a file");
  fs::create_symlink(p("nowhere"), p("dangling"));
  fs::create_directory(p("mnt"));  // the mount point of a drive that is not mounted now
  const std::vector<std::string> tagged{
      p("b.txt"), p("A.txt"), p("gone.txt"), p("\xC3\x89t\xC3\xA9.txt"), p("a.txt"),
      p("detached/drive/doc.pdf"),  // its folder cannot be read: kept
      p("was-a-dir/x.txt"),         // its parent is now a file: gone
      p("dangling"),                // the link itself is there: kept
      p("mnt/photo.jpg"),           // its folder is empty, as an unmounted drive leaves it: kept
      "/",
  };
  for (const auto& t : tagged) h.ok("ai_add_tag", {{"path", t}, {"tag", "T"}});
  fs::remove(p("gone.txt"));

  json rows = h.ok("ai_tag_file_entries", {{"tag", "T"}});
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"", "A.txt", "a.txt", "b.txt", "\xC3\x89t\xC3\xA9.txt"}));
  EXPECT_EQ(rows[0]["path"], "/");
  EXPECT_EQ(rows[0]["is_dir"], true);
  EXPECT_EQ(rows[0]["kind"], "folder");
  EXPECT_EQ(rows[1]["kind"], "text");
  EXPECT_EQ(rows[1]["size"], 1);

  std::vector<std::string> kept = h.ok("ai_get_tag_files")["T"];
  EXPECT_EQ(kept, (std::vector<std::string>{p("b.txt"), p("A.txt"), p("\xC3\x89t\xC3\xA9.txt"), p("a.txt"),
                                            p("detached/drive/doc.pdf"), p("dangling"), p("mnt/photo.jpg"), "/"}));
}

TEST_F(Tags, ListingRemovesATagWhoseFilesAreAllGone) {
  write_file(p("other.txt"), "x");  // the folder is not an empty mount point
  h.ok("ai_add_tag", {{"path", p("x.txt")}, {"tag", "T"}});
  h.ok("ai_add_tag", {{"path", p("y.txt")}, {"tag", "keep"}});
  EXPECT_EQ(h.ok("ai_tag_file_entries", {{"tag", "T"}}), json::array());
  EXPECT_EQ(h.ok("ai_get_tag_files"), json({{"keep", {p("y.txt")}}}));
}

TEST_F(Tags, ConcurrentChangesFromCommandsAndJobsLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string path = "/f" + std::to_string(t) + "-" + std::to_string(i);
        if (t % 2 == 0) {
          ASSERT_TRUE(qv::organize::add_tag(path, "sync"));
        } else {
          qv::organize::ClassifyPlan plan;
          plan.categories["job"].push_back({path, "n", "", "", "", "", 0, "", false, ""});
          ASSERT_TRUE(qv::organize::tag_plan_files(plan));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  json all = h.ok("ai_get_tag_files");
  EXPECT_EQ(all["sync"].size(), 40u);
  EXPECT_EQ(all["job"].size(), 40u);
}

}  // namespace

namespace {

class TagsFollowMoves : public Tags {};

TEST_F(TagsFollowMoves, RenameMoveAndBatchMoveCarryTheTagsOfItemsAndOfWhatFoldersHold) {
  write_file(p("a.txt"), "a");
  write_file(p("Work/in.txt"), "in");
  write_file(p("Work/deep/x.md"), "x");
  write_file(p("Workshop.txt"), "w");  // shares the folder's name as a prefix: not inside it
  write_file(p("b.txt"), "b");
  fs::create_directories(p("Dest"));
  h.ok("ai_add_tag", {{"path", p("a.txt")}, {"tag", "Red"}});
  h.ok("ai_add_tag", {{"path", p("Work/in.txt")}, {"tag", "Red"}});
  h.ok("ai_add_tag", {{"path", p("Work/deep/x.md")}, {"tag", "Blue"}});
  h.ok("ai_add_tag", {{"path", p("Workshop.txt")}, {"tag", "Blue"}});
  h.ok("ai_add_tag", {{"path", p("b.txt")}, {"tag", "Blue"}});
  // A stale entry at a new path is not listed twice once the tag arrives there.
  h.ok("ai_add_tag", {{"path", p("Dest/b.txt")}, {"tag", "Blue"}});

  EXPECT_EQ(h.ok("rename_item", {{"oldPath", p("a.txt")}, {"newName", "renamed.txt"}}), json(p("renamed.txt")));
  EXPECT_EQ(h.ok("move_item", {{"src", p("Work")}, {"destDir", p("Dest")}}), json(p("Dest/Work")));
  h.ok("move_entries", {{"paths", {p("b.txt"), p("renamed.txt")}}, {"destDir", p("Dest")}});

  json files = h.ok("ai_get_tag_files");
  EXPECT_EQ(files["Red"], json({p("Dest/renamed.txt"), p("Dest/Work/in.txt")}));
  EXPECT_EQ(files["Blue"], json({p("Dest/Work/deep/x.md"), p("Workshop.txt"), p("Dest/b.txt")}));
}

TEST_F(TagsFollowMoves, AFailedMoveLeavesTagsAndNoStoreIsMadeForUntaggedMoves) {
  write_file(p("a.txt"), "a");
  h.ok("rename_item", {{"oldPath", p("a.txt")}, {"newName", "b.txt"}});
  EXPECT_FALSE(fs::exists(store.parent_path()));

  h.ok("ai_add_tag", {{"path", p("b.txt")}, {"tag", "Red"}});
  h.err("move_item", {{"src", p("b.txt")}, {"destDir", p("missing")}});
  EXPECT_EQ(h.ok("ai_get_tag_files")["Red"], json({p("b.txt")}));
}

TEST_F(TagsFollowMoves, ABatchMoveThatStopsPartWayCarriesTheTagsOfWhatDidMove) {
  write_file(p("a.txt"), "a");
  write_file(p("c.txt"), "c");
  fs::create_directories(p("Dest"));
  h.ok("ai_add_tag", {{"path", p("a.txt")}, {"tag", "Red"}});
  h.ok("ai_add_tag", {{"path", p("c.txt")}, {"tag", "Red"}});
  // a.txt moves, the missing item stops the batch, c.txt stays where it was.
  h.err("move_entries", {{"paths", {p("a.txt"), p("gone.txt"), p("c.txt")}}, {"destDir", p("Dest")}});
  ASSERT_TRUE(fs::exists(p("Dest/a.txt")));
  ASSERT_TRUE(fs::exists(p("c.txt")));
  EXPECT_EQ(h.ok("ai_get_tag_files")["Red"], json({p("Dest/a.txt"), p("c.txt")}));
}

}  // namespace
