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
            json({{"restored", 1}, {"failed", json::array()}}));
  EXPECT_EQ(read_file(p("one\xE9.txt")), "1");
  EXPECT_EQ(read_file(p("two\xE9.txt")), "2");
}

}  // namespace
