/*
 * Exercises the tag store, a JSON file below HOME that maps each tag to a list of paths, mostly
 * through the command table and in places by direct calls. The first part covers adding, removing,
 * listing and colouring tags, including unreadable or damaged stores and concurrent writers. The
 * later parts move files and expect tagged paths to follow, whether the move is a rename, a batch
 * or a plan being run. One test kills a child process in the middle of a batch and checks that the
 * next start repairs the tags.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "core/testing.hpp"
#include "organize/tags.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qv::core::json;
using qv::test::read_file;
using qv::test::write_file;

class Tags : public qv::test::CommandTest {
 protected:
  // Read from HOME when the fixture is built, after its base class has been constructed, so any
  // HOME set in the base constructor is the one used.
  fs::path store = fs::path(std::getenv("HOME")) / ".quorrelin" / "tags" / "tags.json";

  // The default tag is a label no test expects in the store, so it would show up if tagging took
  // the item's own tag instead of the plan's key.
  json item(const std::string& path, bool is_protected = false, const std::string& tag = "ignored",
            const std::string& target = "") {
    return {{"file_path", path},  {"file_name", fs::path(path).filename().string()},
            {"category", "c"},    {"tag", tag},
            {"target_folder", target}, {"confidence", 0.5},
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
  // The folder is checked, not just the file, so a read may not even create the directory.
  EXPECT_FALSE(fs::exists(store.parent_path()));
}

TEST_F(Tags, AddAndRemoveKeepTheFileFormatAndTheirRules) {
  // The label is trimmed, including the ideographic space U+3000, while paths are stored exactly
  // as given, as " /b " shows. The second add repeats the same pair and must not list it twice.
  EXPECT_EQ(h.ok("ai_add_tag", {{"path", "C:\\Users\\ü.txt"}, {"tag", " \u3000Work "}}), json(nullptr));
  EXPECT_EQ(h.ok("ai_add_tag", {{"path", "C:\\Users\\ü.txt"}, {"tag", "Work"}}), json(nullptr));
  h.ok("ai_add_tag", {{"path", " /b "}, {"tag", "Work"}});
  // The bytes on disk are fixed: two-space indent, non-ASCII letters unescaped, and no newline at
  // the end.
  EXPECT_EQ(read_file(store), "{\n  \"Work\": [\n    \"C:\\\\Users\\\\ü.txt\",\n    \" /b \"\n  ]\n}");

  // The padded label is not trimmed on removal: nothing is found, the file is still rewritten.
  auto before = fs::last_write_time(store);
  // Setting the time back an hour makes the rewrite visible even where file times are coarse.
  fs::last_write_time(store, before - std::chrono::hours(1));
  h.ok("ai_remove_tag", {{"path", " /b "}, {"tag", " Work "}});
  EXPECT_EQ(h.ok("ai_get_tag_files")["Work"].size(), 2u);
  EXPECT_GT(fs::last_write_time(store), before - std::chrono::hours(1));

  // Removing the last path of a tag must also remove the tag, leaving an empty object and not an
  // empty list.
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
  // Removing from a store that does not exist is no error, and it still writes the file, unlike
  // the reads above.
  h.ok("ai_remove_tag", {{"path", "/a"}, {"tag", "none"}});
  EXPECT_EQ(read_file(store), "{}");
  h.ok("ai_add_tag", {{"path", "/a"}, {"tag", "t"}});
  EXPECT_EQ(h.ok("ai_clear_all_tags"), json(nullptr));
  EXPECT_EQ(read_file(store), "{}");
  EXPECT_EQ(h.ok("ai_get_tag_files"), json::object());
}

TEST_F(Tags, ColoursFollowThePaletteAndWrapAfterEight) {
  // Eight colours, with the first repeated to cover the ninth tag: index 8 wraps round to red.
  const std::vector<std::string> palette{"red", "orange", "green", "blue", "purple", "cyan", "pink", "yellow", "red"};
  for (int i = 0; i < 9; ++i) h.ok("ai_add_tag", {{"path", "/a"}, {"tag", "t" + std::to_string(i)}});
  json colours = h.ok("ai_get_tags");
  ASSERT_EQ(colours.size(), 9u);
  // The store keeps the order of first use, so the walk order is the order added.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(colours["t" + std::to_string(i)], palette[i]) << i;
}

TEST_F(Tags, AnUnusableStoreReadsEmptyAndIsMovedAsideNotOverwritten) {
  // One value of the wrong type, truncated JSON, a wrong top-level type and an empty file. In the
  // first, the valid entry "a" is not salvaged: the store counts as unusable as a whole.
  for (const char* content : {"{\"a\": [\"/x\"], \"b\": 3}", "{\"a\": [\"/x\"", "[\"/x\"]", ""}) {
    // Starting each round with no folder keeps files set aside in earlier rounds out of the count
    // below.
    fs::remove_all(store.parent_path());
    write_file(store, content);
    EXPECT_EQ(h.ok("ai_get_tag_files"), json::object()) << content;
    h.ok("ai_add_tag", {{"path", "/y"}, {"tag", "new"}});
    EXPECT_EQ(h.ok("ai_get_tag_files"), json({{"new", {"/y"}}})) << content;
    int aside = 0;
    for (const auto& e : fs::directory_iterator(store.parent_path())) {
      if (e.path().filename().string().starts_with("tags.json.bad-")) {
        ++aside;
        // The old bytes must survive unchanged, so that a user can still recover them by hand.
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
  // Root can read a file whatever its mode, so the call runs without those rights. Its outcome
  // comes back as a string, either "saved" or the error text.
  std::string out = qv::test::as_unprivileged([] {
    auto r = qv::organize::add_tag("/y", "T");
    return r ? std::string("saved") : qv::core::app_error_to_string(r.error());
  });
  EXPECT_EQ(out, "IO error: Permission denied (os error 13)");
  // A permission error says nothing about the content, so it must not be handled like a damaged
  // store, where a new file takes its place.
  EXPECT_EQ(read_file(store), before);
  for (const auto& e : fs::directory_iterator(store.parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("tags.json.bad-"));
}

TEST_F(Tags, TaggingAPlanUsesThePlanKeyAndSkipsProtectedAndRepeats) {
  // a.txt appears twice under the first key and again under the second, which should give one
  // entry for each tag. Keys with no unprotected item, "Locked" and "Empty", must not become tags.
  json categories = {
      {"2024/03", json::array({item(p("a.txt"), false, "other"), item(p("a.txt")), item(p("b.txt"), true)})},
      {"Docs", json::array({item(p("a.txt"))})},
      {"Locked", json::array({item(p("c.txt"), true)})},
      {"Empty", json::array()},
  };
  json lines = h.ok("ai_tag_files", {{"plan", plan(categories)}});
  EXPECT_EQ(lines, json({"a.txt \u2192 [2024/03]", "a.txt \u2192 [Docs]"}));
  EXPECT_EQ(h.ok("ai_get_tag_files"), json({{"2024/03", {p("a.txt")}}, {"Docs", {p("a.txt")}}}));
  // Lines report changes, so tagging the same plan again gives none.
  EXPECT_EQ(h.ok("ai_tag_files", {{"plan", plan(categories)}}), json::array());
}

TEST_F(Tags, TaggingAnEmptyPlanCreatesTheStore) {
  EXPECT_EQ(h.ok("ai_tag_files", {{"plan", plan(json::object())}}), json::array());
  EXPECT_EQ(read_file(store), "{}");
}

TEST_F(Tags, ListingSortsByLowerCasedNameAndDropsOnlyPathsThatAreCertainlyGone) {
  // "A.txt" and "a.txt" are equal once lower-cased, and the accented name sorts after "b.txt".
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
  // Other files remain in this folder, so it cannot be taken for an empty mount point and the
  // missing file counts as gone.
  fs::remove(p("gone.txt"));

  json rows = h.ok("ai_tag_file_entries", {{"tag", "T"}});
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r["name"]);
  // Ten paths were tagged and five are listed. Three more cannot be shown now but stay in the
  // store, and two are dropped. The root has an empty file name, so it sorts first.
  EXPECT_EQ(names, (std::vector<std::string>{"", "A.txt", "a.txt", "b.txt", "\xC3\x89t\xC3\xA9.txt"}));
  EXPECT_EQ(rows[0]["path"], "/");
  EXPECT_EQ(rows[0]["is_dir"], true);
  EXPECT_EQ(rows[0]["kind"], "folder");
  EXPECT_EQ(rows[1]["kind"], "text");
  EXPECT_EQ(rows[1]["size"], 1);

  // Listing also writes the pruned list back, in the order the paths were added and not in the
  // sorted order of the rows.
  std::vector<std::string> kept = h.ok("ai_get_tag_files")["T"];
  EXPECT_EQ(kept, (std::vector<std::string>{p("b.txt"), p("A.txt"), p("\xC3\x89t\xC3\xA9.txt"), p("a.txt"),
                                            p("detached/drive/doc.pdf"), p("dangling"), p("mnt/photo.jpg"), "/"}));
}

TEST_F(Tags, ListingRemovesATagWhoseFilesAreAllGone) {
  write_file(p("other.txt"), "x");  // the folder is not an empty mount point
  h.ok("ai_add_tag", {{"path", p("x.txt")}, {"tag", "T"}});
  h.ok("ai_add_tag", {{"path", p("y.txt")}, {"tag", "keep"}});
  // y.txt is missing as well, but its tag was not the one listed, so its entry must stay.
  EXPECT_EQ(h.ok("ai_tag_file_entries", {{"tag", "T"}}), json::array());
  EXPECT_EQ(h.ok("ai_get_tag_files"), json({{"keep", {p("y.txt")}}}));
}

TEST_F(Tags, ConcurrentChangesFromCommandsAndJobsLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop variable changes, and goes out of
    // scope, while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string path = "/f" + std::to_string(t) + "-" + std::to_string(i);
        if (t % 2 == 0) {
          // Even threads add single tags and odd ones tag a plan, so two entry points compete for
          // one file. Each change reads, alters and rewrites the whole store; without a lock
          // across those steps, one writer would undo another's work.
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
  // Two threads with 20 distinct paths each make 40 entries for each tag.
  EXPECT_EQ(all["sync"].size(), 40u);
  EXPECT_EQ(all["job"].size(), 40u);
}

}  // namespace

namespace {

// Adds nothing to the fixture; the separate name gives these tests a suite of their own.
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
  // The second path is the result of the earlier rename, so the "Red" tag has to follow the same
  // file through two moves.
  h.ok("move_entries", {{"paths", {p("b.txt"), p("renamed.txt")}}, {"destDir", p("Dest")}});

  json files = h.ok("ai_get_tag_files");
  // Paths are replaced where they stand, so each list keeps its order. The stale "Dest/b.txt"
  // merges with the moved entry.
  EXPECT_EQ(files["Red"], json({p("Dest/renamed.txt"), p("Dest/Work/in.txt")}));
  EXPECT_EQ(files["Blue"], json({p("Dest/Work/deep/x.md"), p("Workshop.txt"), p("Dest/b.txt")}));
}

TEST_F(TagsFollowMoves, AFailedMoveLeavesTagsAndNoStoreIsMadeForUntaggedMoves) {
  write_file(p("a.txt"), "a");
  h.ok("rename_item", {{"oldPath", p("a.txt")}, {"newName", "b.txt"}});
  // A move of untagged files has nothing to carry and must not create the store as a side effect.
  EXPECT_FALSE(fs::exists(store.parent_path()));

  h.ok("ai_add_tag", {{"path", p("b.txt")}, {"tag", "Red"}});
  // The destination folder does not exist, so the move fails and the recorded path must still be
  // the old one.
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
  // The command reports an error, yet finished moves are not undone, so the list ends up with one
  // new path and one old one.
  EXPECT_EQ(h.ok("ai_get_tag_files")["Red"], json({p("Dest/a.txt"), p("c.txt")}));
}

}  // namespace

namespace {

class TagsFollowEveryMove : public Tags {};

TEST_F(TagsFollowEveryMove, APlanTaggedAndThenRunInMoveModeKeepsItsTags) {
  write_file(p("In/report.txt"), "r");
  write_file(p("In/song.mp3"), "s");
  json categories = {
      {"Docs", json::array({item(p("In/report.txt"), false, "Docs", p("Sorted/Docs"))})},
      {"Music", json::array({item(p("In/song.mp3"), false, "Music", p("Sorted/Music"))})},
  };
  // Tagging records the source paths, and running the plan afterwards has to rewrite them. In the
  // opposite order the plan's paths would no longer lead to the files.
  h.ok("ai_tag_files", {{"plan", plan(categories)}});
  json lines = h.ok("ai_execute_classify", {{"plan", plan(categories)}});
  ASSERT_EQ(lines.size(), 2u) << lines;
  ASSERT_TRUE(fs::exists(p("Sorted/Docs/report.txt")));

  // The first view of a tag finds its files where the plan put them.
  json rows = h.ok("ai_tag_file_entries", {{"tag", "Docs"}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["path"], p("Sorted/Docs/report.txt"));
  EXPECT_EQ(h.ok("ai_get_tag_files"),
            json({{"Docs", {p("Sorted/Docs/report.txt")}}, {"Music", {p("Sorted/Music/song.mp3")}}}));
}

TEST_F(TagsFollowEveryMove, SourcesWrittenWithSlashesOrDotsCarryByTheItemTheMoveActedOn) {
  for (const char* f : {"A/in.txt", "B/in.txt", "C/in.txt", "x.txt", "y.txt"}) write_file(p(f), "x");
  fs::create_directories(p("Dest"));
  for (const char* f : {"A/in.txt", "B", "C/in.txt", "x.txt", "y.txt"}) h.ok("ai_add_tag", {{"path", p(f)}, {"tag", "T"}});
  // Paths are joined as plain strings so that the doubled slashes and dots reach the commands as
  // written.
  const std::string root = dir.path().string();

  h.ok("rename_item", {{"oldPath", root + "/A/"}, {"newName", "A2"}});
  h.ok("move_item", {{"src", root + "/B/."}, {"destDir", root + "/Dest/"}});
  h.ok("move_entries", {{"paths", {root + "//x.txt", root + "/./C/./", root + "/y.txt//"}}, {"destDir", root + "/Dest/."}});

  // Stored paths come out in clean form and in the order they were tagged. B was tagged as a
  // folder, so its own entry moves, while for A and C it is the entry of the file inside.
  EXPECT_EQ(h.ok("ai_get_tag_files")["T"],
            json({p("A2/in.txt"), p("Dest/B"), p("Dest/C/in.txt"), p("Dest/x.txt"), p("Dest/y.txt")}));
  EXPECT_EQ(h.ok("ai_tag_file_entries", {{"tag", "T"}}).size(), 5u);
}

// ---- a batch move killed part-way ------------------------------------------------------------

constexpr int kKillFiles = 2000;

std::string numbered(int i) {
  // Parent and child both build names with this function, so they agree on the files without
  // passing a list.
  char buf[32];
  std::snprintf(buf, sizeof buf, "f%04d.txt", i);
  return buf;
}

// In a fresh process: moves every file of <folder>/In into <folder>/Dest through the command
// table, and stops for ever where `arg` ("<point>|<folder>") says, after saying "stopped".
// The point is a number of items moved, or "store" for the first tag store write.
int move_and_stop(const std::string& arg) {
  // Splits at the first bar, so a folder path that itself contains a bar stays whole.
  const std::string point = arg.substr(0, arg.find('|'));
  const fs::path folder = arg.substr(arg.find('|') + 1);
  // Static, so that the hook lambdas can call it without capturing it.
  static auto stop = [] {
    std::fputs("stopped\n", stdout);
    // Without the flush the line could stay in this process's buffer while the parent waits for
    // it, and neither would go on.
    std::fflush(stdout);
    // pause returns after a handled signal, so it is called in a loop. The process keeps its
    // half-done state until it is killed, and SIGKILL gives it no chance to clean up.
    for (;;) ::pause();
  };
  if (point == "store") {
    // At this point the new content is in a temporary file and the store still holds the old one.
    qv::core::json_store_before_rename_hook = [] { stop(); };
  } else {
    const std::size_t at = std::stoul(point);
    qv::core::move_batch_after_move_hook = [at](std::size_t moved) {
      if (moved == at) stop();
    };
  }
  qv::test::CommandHarness h;
  json paths = json::array();
  for (int i = 0; i < kKillFiles; ++i) paths.push_back((folder / "In" / numbered(i)).string());
  auto out = h.call("move_entries", {{"paths", paths}, {"destDir", (folder / "Dest").string()}});
  // Reached just when the stop point was never hit. The parent then reads this line instead of
  // "stopped", and its failed check shows how the command ended.
  std::printf("finished %s\n", out.text.substr(0, 200).c_str());
  return 0;
}
// Runs during static initialization, before main, so the name is registered by the time a child is
// asked to run it.
const bool move_and_stop_registered = qv::test::register_child("move_and_stop", move_and_stop);

TEST_F(TagsFollowEveryMove, ABatchMoveKilledAnywhereLeavesEveryItemItsTagsAfterTheNextStart) {
  ASSERT_TRUE(move_and_stop_registered);
  // Just before the first group is carried, part-way through the next one, and inside the
  // store write of a carry.
  for (const std::string point : {"256", "300", "store"}) {
    // Adds the stop point to failure messages, since the checks below are shared by all three
    // rounds.
    SCOPED_TRACE(point);
    // A new folder for each round, so files moved in one round do not affect the next.
    qv::test::TempDir work;
    fs::create_directories(work / "Dest");
    json tagged = json::array();
    for (int i = 0; i < kKillFiles; ++i) {
      write_file(work / "In" / numbered(i), "x");
      tagged.push_back((work / "In" / numbered(i)).string());
    }
    // Taken names: these two move under counter names.
    write_file(work / "Dest" / numbered(3), "taken");
    write_file(work / "Dest" / numbered(400), "taken");
    fs::remove_all(store.parent_path());
    // The store is written directly instead of with 2000 add commands. "Other" holds a path
    // outside the batch, to show that recovery leaves unrelated entries alone.
    write_file(store, json({{"T", tagged}, {"Other", {"/elsewhere/kept.txt"}}}).dump());

    int out = -1;
    const pid_t pid = qv::test::start_child("move_and_stop", point + "|" + work.path().string(), &out);
    ASSERT_GT(pid, 0);
    // Blocks until the child's first line, which says it has stopped. If the child dies early,
    // read returns 0 at the end of the pipe, so the loop ends and the check on the text fails.
    std::string said;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') said += c;
    ::close(out);
    ::kill(pid, SIGKILL);
    // A kill takes effect some time after the call. Waiting until the child is reaped keeps it
    // from overlapping with the harness started next.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(said, "stopped");

    // A new harness acts as the next program start; the fixture's own was set up before the batch
    // was interrupted.
    qv::test::CommandHarness restarted;
    // Collects the files from both folders, since the kill leaves some moved and some not. The
    // expected tags are then taken from what is really on disk.
    std::set<std::string> files;
    for (const char* sub : {"In", "Dest"})
      for (const auto& e : fs::directory_iterator(work / sub)) files.insert(e.path().string());
    // These two were there beforehand and carry no tag. The batch files of the same number are
    // still in In or have moved under another name, so 2000 remain.
    files.erase((work / "Dest" / numbered(3)).string());
    files.erase((work / "Dest" / numbered(400)).string());
    ASSERT_EQ(files.size(), static_cast<std::size_t>(kKillFiles));
    json now = restarted.ok("ai_get_tag_files");
    EXPECT_EQ(now["T"].get<std::set<std::string>>(), files);
    // The comparison above goes through a set, which would hide a path listed twice, so the length
    // is checked as well.
    EXPECT_EQ(now["T"].size(), files.size());
    EXPECT_EQ(now["Other"], json({"/elsewhere/kept.txt"}));
    // Each tagged path must also lead to a file that can be listed.
    EXPECT_EQ(restarted.ok("ai_tag_file_entries", {{"tag", "T"}}).size(), files.size());
    // Neither the record of the batch nor the temporary of a store write cut short stays.
    for (const auto& e : fs::directory_iterator(store.parent_path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".moves-")) << e.path();
      EXPECT_FALSE(e.path().filename().string().starts_with(".tags.json.tmp-")) << e.path();
    }
  }
}

TEST_F(Tags, TemporariesOfAStoreWriteThatDiedGoAtTheNextWrite) {
  h.ok("ai_add_tag", {{"path", "/a"}, {"tag", "T"}});
  const fs::path folder = store.parent_path();
  // What a write killed between making its temporary and renaming it leaves, and names that
  // only look alike.
  for (const char* n : {".tags.json.tmp-4242-9f3ac0e1", ".tags.json.tmp-1-0", ".tags.json.tmp-notes", "tags.json.tmp-7-a"})
    write_file(folder / n, "{\"T\": [\"/old\"]}");
  // The next write clears leftovers whose suffix has the shape of number, dash, hex digits.
  // "notes" does not fit that shape, and the last name lacks the leading dot, so both stay.
  h.ok("ai_add_tag", {{"path", "/b"}, {"tag", "T"}});
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  // The lock file remains between writes, so it belongs to the expected names.
  EXPECT_EQ(names, (std::set<std::string>{"tags.json", "tags.json.lock", ".tags.json.tmp-notes", "tags.json.tmp-7-a"}));
  // "/old" from the leftovers must not appear: they are deleted, not merged.
  EXPECT_EQ(h.ok("ai_get_tag_files"), json({{"T", {"/a", "/b"}}}));
}

}  // namespace
