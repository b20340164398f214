/*
 * Sends plans to ai_execute_classify and checks both the lines it returns and the files on disk.
 * Items are worked through in order, so an earlier move can take the name a later one wants. An
 * item in a category gives one line, for a move, a failure or a skip, unless the file is already
 * in its folder. Single failures never fail the command itself.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "organize/execute.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qv::core::json;
using qv::test::read_file;
using qv::test::write_file;

// Stands between source and destination in a move line, and between source and reason in a failure
// line.
const std::string kArrow = " \u2192 ";

class Execute : public qv::test::CommandTest {
 protected:

  // Fills in all ten fields of an item. The shown name defaults to the last part of the path;
  // passing another one tells apart lines built from file_name and lines built from the path.
  static json item(const std::string& path, const std::string& target, bool is_protected = false,
                   const std::string& name = "") {
    return {{"file_path", path},
            {"file_name", name.empty() ? fs::path(path).filename().string() : name},
            {"category", "c"},
            {"category_id", ""},
            {"tag", "c"},
            {"target_folder", target},
            {"confidence", 0.9},
            {"reason", ""},
            {"is_protected", is_protected},
            {"protection_reason", is_protected ? "system" : ""}};
  }
  // The totals are zero whatever the plan holds, so execution must not rely on them. h.ok expects
  // the command to succeed even when items fail; failures are read from the lines.
  json run(const json& categories, const json& unclassified = json::array(), const json& protect = json::array()) {
    json plan = {{"categories", categories}, {"unclassified", unclassified}, {"protected", protect},
                 {"total_files", 0},         {"confidence_avg", 0}};
    return h.ok("ai_execute_classify", {{"plan", plan}});
  }
};

TEST_F(Execute, MovesIntoTargetFoldersWithoutReplacingAnything) {
  // Two sources share the name a.txt and b.txt already exists in the target, giving one clash
  // within the plan and one with an older file.
  write_file(p("in/a.txt"), "a1");
  write_file(p("in/sub/a.txt"), "a2");
  write_file(p("in/b.txt"), "b");
  write_file(p("in/renamed-by-page.txt"), "r");
  write_file(p("out/Docs/b.txt"), "existing");
  write_file(p("in/keep.txt"), "k");
  write_file(p("in/loose.txt"), "l");
  json lines = run({
      {"Docs",
       json::array({item(p("in/a.txt"), p("out/Docs")), item(p("in/sub/a.txt"), p("out/Docs")),
                    item(p("in/b.txt"), p("out/Docs")), item(p("in/missing.txt"), p("out/Docs")),
                    item(p("in/renamed-by-page.txt"), p("out//Docs/"), false, "shown.txt"),
                    item(p("in/keep.txt"), p("out/Docs"), true, "keep shown")})},
      {"Empty", json::array()},
  }, json::array({item(p("in/loose.txt"), p("out/Loose"))}), json::array({item(p("in/keep.txt"), p("out/P"), true)}));

  // Six items in "Docs" give six lines. The empty category and the unclassified and protected
  // lists give none.
  ASSERT_EQ(lines.size(), 6u) << lines.dump(1);
  EXPECT_EQ(lines[0], p("in/a.txt") + kArrow + p("out/Docs/a.txt"));
  // The counter goes after the whole name, extension included: "a.txt (1)", not "a (1).txt".
  EXPECT_EQ(lines[1], p("in/sub/a.txt") + kArrow + p("out/Docs/a.txt (1)"));
  EXPECT_EQ(lines[2], p("in/b.txt") + kArrow + p("out/Docs/b.txt (1)"));
  EXPECT_TRUE(lines[3].get<std::string>().starts_with("Failed: " + p("in/missing.txt") + kArrow + "No such file"))
      << lines[3];
  // The new name comes from the source path, not from the shown name "shown.txt". The doubled
  // slash is kept as sent, while the trailing one does not produce a second.
  EXPECT_EQ(lines[4], p("in/renamed-by-page.txt") + kArrow + p("out//Docs/renamed-by-page.txt"));
  // A skip line shows file_name instead of the path.
  EXPECT_EQ(lines[5], "Skipped (protected): keep shown");

  // The contents prove which file got which name and that the older b.txt was not overwritten.
  EXPECT_EQ(read_file(p("out/Docs/a.txt")), "a1");
  EXPECT_EQ(read_file(p("out/Docs/a.txt (1)")), "a2");
  EXPECT_EQ(read_file(p("out/Docs/b.txt")), "existing");
  EXPECT_EQ(read_file(p("out/Docs/b.txt (1)")), "b");
  EXPECT_TRUE(fs::exists(p("in/keep.txt")));
  EXPECT_TRUE(fs::exists(p("in/loose.txt")));
  // Folders named only by unclassified or protected items are not even created.
  EXPECT_FALSE(fs::exists(p("out/Loose")));
  EXPECT_FALSE(fs::exists(p("out/P")));
}

TEST_F(Execute, AFileAlreadyInPlaceGivesNoLine) {
  write_file(p("Docs/a.txt"), "a");
  // The first three spellings mean the same folder and must be recognised as such, or the file
  // would clash with itself and become "a.txt (1)". The fourth also leads there but contains "..".
  for (const std::string& target : {p("Docs"), p("Docs/"), p("Docs//"), p("x/../Docs")}) {
    json lines = run({{"Docs", json::array({item(p("Docs/a.txt"), target)})}});
    if (target.find("..") != std::string::npos) {
      // Refused before anything, so the file stays too.
      ASSERT_EQ(lines.size(), 1u);
    } else {
      EXPECT_EQ(lines, json::array()) << target;
    }
    EXPECT_EQ(read_file(p("Docs/a.txt")), "a");
    // Exactly one entry: no copy and no renamed twin was left beside the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(p("Docs")), fs::directory_iterator()), 1) << target;
  }
}

TEST_F(Execute, UnsafeItemsFailAndTheRestGoesOn) {
  write_file(p("f.txt"), "f");
  write_file(p("blocker"), "a file where a folder should be");
  write_file(p("last.txt"), "l");
  struct Case {
    std::string path, target, reason;
  };
  // The first five are refused by checks on the strings alone. The last passes them and fails only
  // when the folder is to be made below a regular file, so its reason is the system's message.
  const std::vector<Case> cases = {
      {"f.txt", p("T"), "file path is not absolute"},
      {p("f.txt"), "", "target folder is empty"},
      {p("f.txt"), "T", "target folder is not absolute"},
      {p("f.txt"), p("T/.."), "target folder holds \".\" or \"..\" parts"},
      {p("f.txt"), p("T/./U"), "target folder holds \".\" or \"..\" parts"},
      {p("f.txt"), p("blocker/T"), "Not a directory"},
  };
  json items = json::array();
  for (const auto& c : cases) items.push_back(item(c.path, c.target));
  // A good item at the end shows that the failures before it did not stop the run.
  items.push_back(item(p("last.txt"), p("Done")));
  json lines = run({{"K", items}});

  ASSERT_EQ(lines.size(), cases.size() + 1) << lines.dump(1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string want = "Failed: " + cases[i].path + kArrow + cases[i].reason;
    EXPECT_TRUE(lines[i].get<std::string>().starts_with(want)) << lines[i] << " / " << want;
  }
  EXPECT_EQ(lines.back(), p("last.txt") + kArrow + p("Done/last.txt"));
  EXPECT_EQ(read_file(p("f.txt")), "f");
  // Several refused items name T or a path below it. Its absence shows that the checks come before
  // any folder is made.
  EXPECT_FALSE(fs::exists(p("T")));
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "f.txt"));
}

TEST_F(Execute, TheTargetFolderIsMadeEvenWhenTheMoveFails) {
  json lines = run({{"K", json::array({item(p("nope.txt"), p("new/deep"))})}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].get<std::string>().starts_with("Failed: "));
  // The folder is made before the move is tried and is not removed when the move fails.
  EXPECT_TRUE(fs::is_directory(p("new/deep")));
}

TEST_F(Execute, AnEmptyPlanDoesNothing) { EXPECT_EQ(run(json::object()), json::array()); }

}  // namespace
