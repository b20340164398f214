// Names that are not valid UTF-8 are listed with U+FFFD in their place; the listed text must
// lead back to the one real item it stands for, and never to a neighbour that looks the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qv::core::json;
using qv::test::read_file;
using qv::test::write_file;

const std::string kFffd = "\xEF\xBF\xBD";

class ShownNames : public qv::test::CommandTest {
 protected:
  // The path a listing of `folder` gives for the row named `shown`.
  std::string listed_path(const std::string& folder, const std::string& shown) {
    for (const auto& e : h.ok("list_directory", {{"path", folder}}))
      if (e.at("name") == shown) return e.at("path").get<std::string>();
    ADD_FAILURE() << shown << " is not listed in " << folder;
    return {};
  }
};

TEST_F(ShownNames, AListedNameActsOnItsOwnItemAndAnAmbiguousOneOnNone) {
  const std::string latin1 = p("x\xFF.txt");
  const std::string real_fffd = p("x" + kFffd + ".txt");
  write_file(latin1, "latin1");
  write_file(real_fffd, "replacement character");
  const std::string shown = listed_path(dir.path().string(), "x" + kFffd + ".txt");
  ASSERT_EQ(shown, real_fffd);
  // Both real names read the same: every path-taking command refuses and nothing changes.
  for (auto [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"delete_item", {{"path", shown}}},
           {"move_to_trash", {{"path", shown}}},
           {"move_to_trash_batch", {{"paths", {shown}}}},
           {"rename_item", {{"oldPath", shown}, {"newName", "y.txt"}}},
           {"copy_item", {{"src", shown}, {"destDir", p("")}}},
           {"move_entries", {{"paths", {p("y"), shown}}, {"destDir", p("")}}},
       }) {
    auto out = h.call(cmd, args);
    ASSERT_FALSE(out.ok) << cmd;
    EXPECT_EQ(out.text, "Ambiguous name: x" + kFffd + ".txt stands for 2 items in " + dir.path().string() +
                            " whose names differ only in bytes that are not valid UTF-8; nothing was changed")
        << cmd;
  }
  EXPECT_EQ(read_file(latin1), "latin1");
  EXPECT_EQ(read_file(real_fffd), "replacement character");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  // Once the name is no longer shared, the same text reaches the real item behind it.
  fs::remove(real_fffd);
  EXPECT_EQ(h.call("delete_item", {{"path", shown}}).ok, true);
  EXPECT_FALSE(fs::exists(latin1));
}

TEST_F(ShownNames, FoldersAndFilesWithUndecodableNamesCanBeActedOn) {
  const std::string folder = p("d\xFE");
  write_file(folder + "/a\xE9.txt", "inside");
  const std::string shown_folder = listed_path(dir.path().string(), "d" + kFffd);
  const std::string shown_file = listed_path(shown_folder, "a" + kFffd + ".txt");
  EXPECT_EQ(shown_file, shown_folder + "/a" + kFffd + ".txt");
  EXPECT_EQ(h.ok("read_text_file", {{"path", shown_file}}), "inside");
  // The copy keeps the real name's bytes, and the reply shows it as the listing would.
  EXPECT_EQ(h.ok("copy_item", {{"src", shown_file}, {"destDir", p("")}}), p("a" + kFffd + ".txt"));
  EXPECT_EQ(read_file(p("a\xE9.txt")), "inside");
  EXPECT_EQ(h.ok("rename_item", {{"oldPath", shown_folder}, {"newName", "plain"}}), p("plain"));
  EXPECT_EQ(read_file(p("plain/a\xE9.txt")), "inside");
  // A real name holding U+FFFD itself, alone in its folder, is still itself.
  write_file(p("plain/" + kFffd), "real");
  h.ok("move_to_trash", {{"path", p("plain/" + kFffd)}});
  EXPECT_FALSE(fs::exists(p("plain/" + kFffd)));
  // Nothing there: the text is used as it stands, and the command says what the system says.
  EXPECT_EQ(h.err("delete_item", {{"path", p("none" + kFffd)}}), "IO error: No such file or directory (os error 2)");
}

// Plans and file lists carry paths inside their records: each is the real item behind the
// listed text, and a plan holding one ambiguous path changes nothing at all.
TEST_F(ShownNames, PlansAndFileListsActOnTheRealItemsBehindTheirPaths) {
  write_file(p("d\xFE/x\xFF.txt"), "latin1");
  write_file(p("d\xFE/plain.txt"), "plain");
  const std::string folder = listed_path(dir.path().string(), "d" + kFffd);
  const std::string shown = listed_path(folder, "x" + kFffd + ".txt");
  auto item = [&](const std::string& path, const std::string& target) {
    return json{{"file_path", path}, {"file_name", fs::path(path).filename().string()},
                {"category", "Docs"}, {"tag", "Docs"}, {"target_folder", target}, {"confidence", 0.5},
                {"reason", ""}, {"is_protected", false}, {"protection_reason", ""}};
  };
  auto plan = [](const json& items) {
    return json{{"categories", {{"Docs", items}}}, {"unclassified", json::array()},
                {"protected", json::array()}, {"total_files", items.size()}, {"confidence_avg", 0.5}};
  };

  // Classification looks at the real file (by time: its date, not "Unknown date").
  json by_time = h.ok("ai_classify_files", {{"files", {{shown, "x" + kFffd + ".txt", "document"}}}, {"strategy", "by-time"}});
  ASSERT_EQ(by_time["categories"].size(), 1u) << by_time;
  EXPECT_FALSE(by_time["categories"].contains("Unknown date")) << by_time;
  EXPECT_EQ(by_time["categories"].begin().value()[0]["file_path"], shown);

  // Tag, then move: the file and the folder named like the listing are the real ones, and the
  // tag follows the file to where it went.
  const json lone = plan(json::array({item(shown, folder + "/Sorted")}));
  h.ok("ai_tag_files", {{"plan", lone}});
  EXPECT_EQ(h.ok("ai_get_tag_files")["Docs"], json({shown}));
  EXPECT_EQ(h.ok("ai_execute_classify", {{"plan", lone}}), json({shown + " \xE2\x86\x92 " + folder + "/Sorted/x" + kFffd + ".txt"}));
  EXPECT_EQ(read_file(p("d\xFE/Sorted/x\xFF.txt")), "latin1");
  EXPECT_FALSE(fs::exists(p("d" + kFffd)));
  json rows = h.ok("ai_tag_file_entries", {{"tag", "Docs"}});
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_EQ(rows[0]["path"], folder + "/Sorted/x" + kFffd + ".txt");
  EXPECT_EQ(h.ok("ai_get_tag_files")["Docs"], json({folder + "/Sorted/x" + kFffd + ".txt"}));

  // Two look-alikes: every command refuses the whole list, before anything is tagged or moved.
  write_file(p("d\xFE/y\xFF.txt"), "latin1");
  write_file(p("d\xFE/y" + kFffd + ".txt"), "replacement character");
  const std::string ambiguous = folder + "/y" + kFffd + ".txt";
  const std::string refusal = "Ambiguous name: y" + kFffd + ".txt stands for 2 items in " + folder +
                              " whose names differ only in bytes that are not valid UTF-8; nothing was changed";
  const json mixed = plan(json::array({item(folder + "/plain.txt", folder + "/Sorted"), item(ambiguous, folder + "/Sorted")}));
  EXPECT_EQ(h.err("ai_tag_files", {{"plan", mixed}}), refusal);
  EXPECT_EQ(h.err("ai_execute_classify", {{"plan", mixed}}), refusal);
  EXPECT_EQ(h.err("ai_classify_files", {{"files", {{folder + "/plain.txt", "plain.txt", "document"}, {ambiguous, "y.txt", "document"}}}}),
            refusal);
  EXPECT_EQ(read_file(p("d\xFE/plain.txt")), "plain");
  EXPECT_EQ(h.ok("ai_get_tag_files"), json({{"Docs", {folder + "/Sorted/x" + kFffd + ".txt"}}}));
  // A target folder is resolved too: an ambiguous one refuses the plan.
  fs::create_directories(p("d\xFE/t\xFF"));
  fs::create_directories(p("d\xFE/t" + kFffd));
  EXPECT_TRUE(h.err("ai_execute_classify", {{"plan", plan(json::array({item(folder + "/plain.txt", folder + "/t" + kFffd + "/in")}))}})
                  .starts_with("Ambiguous name: t" + kFffd + " stands for 2 items"));
  EXPECT_EQ(read_file(p("d\xFE/plain.txt")), "plain");
  // A tagged text that now stands for two items shows neither, and stays.
  h.ok("ai_add_tag", {{"path", ambiguous}, {"tag", "Both"}});
  EXPECT_EQ(h.ok("ai_tag_file_entries", {{"tag", "Both"}}), json::array());
  EXPECT_EQ(h.ok("ai_get_tag_files")["Both"], json({ambiguous}));
}

// Places in the trash are listed and looked up by their shown text; the original places are
// the real names.
TEST_F(ShownNames, TrashedItemsWithUndecodableNamesComeBack) {
  write_file(p("one\xE9.txt"), "1");
  write_file(p("two\xE9.txt"), "2");
  for (const std::string n : {"one", "two"}) h.ok("move_to_trash", {{"path", p(n + kFffd + ".txt")}});
  std::map<std::string, std::string> trashed;  // original path -> place in the trash, as listed
  for (const auto& item : h.ok("list_trash")) trashed[item.at("original_path")] = item.at("trash_path");
  ASSERT_EQ(trashed.size(), 2u);
  h.ok("restore_from_trash", {{"trashPath", trashed[p("one" + kFffd + ".txt")]}, {"originalPath", p("one" + kFffd + ".txt")}});
  EXPECT_EQ(h.ok("restore_from_trash_batch",
                 {{"items", {{{"trash_path", trashed[p("two" + kFffd + ".txt")]}, {"original_path", ""}}}}}),
            json({{"restored", 1}, {"failed", json::array()}, {"reasons", json::array()}, {"renamed", json::array()}}));
  EXPECT_EQ(read_file(p("one\xE9.txt")), "1");
  EXPECT_EQ(read_file(p("two\xE9.txt")), "2");
}

}  // namespace
