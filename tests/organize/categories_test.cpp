/*
 * Pins the built-in category table, the lookups that turn a category name into a folder and a
 * folder into an id, the path splitters and the file-name rules. The lookup tests feed on the
 * groups of a freshly built table, so a changed name, id or group shows up there too. Most cases
 * are rows of input and expected output; a wrong row prints its input and the loop goes on to the
 * next. Nothing here touches the disk.
 */
#include <gtest/gtest.h>

#include <set>

#include "organize/categories.hpp"

namespace {

using namespace qv::organize;

TEST(CategoryTable, SevenGroupsOfTwentyFiveUniqueCategories) {
  const auto t = builtin_category_table();
  EXPECT_FLOAT_EQ(t.high_threshold, 0.65f);
  EXPECT_FLOAT_EQ(t.low_threshold, 0.45f);
  std::vector<std::string> group_ids;
  std::set<std::string> ids, names;
  std::vector<std::string> order;
  // The sets outlive the group loop, so an id or name used twice fails even when two different
  // groups hold it: insert().second is false for a value already seen.
  for (const auto& g : t.groups) {
    group_ids.push_back(g.id);
    for (const auto& c : g.categories) {
      EXPECT_TRUE(ids.insert(c.id).second) << c.id;
      EXPECT_TRUE(names.insert(c.name).second) << c.name;
      // Folders are spelled "group/category", so a slash inside a category name would blur where
      // the group ends.
      EXPECT_EQ(c.name.find('/'), std::string::npos);
      EXPECT_FALSE(c.keywords.empty());
      // The keywords sit in one string parted by single spaces. A leading, trailing or doubled
      // space would give an empty word when the string is split, and an empty word is found in any
      // name.
      EXPECT_NE(c.keywords.front(), ' ');
      EXPECT_NE(c.keywords.back(), ' ');
      EXPECT_EQ(c.keywords.find("  "), std::string::npos);
      order.push_back(c.id);
    }
  }
  EXPECT_EQ(group_ids, (std::vector<std::string>{"work", "life", "education", "family", "assets", "media",
                                                 "uncategorized"}));
  ASSERT_EQ(order.size(), 25u);
  EXPECT_EQ(order.front(), "finance");
  EXPECT_EQ(order[7], "personal");
  EXPECT_EQ(order.back(), "pending");
  // A bare name can mean a group or a category when a folder is looked up, so the two sets of
  // names must not overlap.
  for (const auto& g : t.groups) EXPECT_EQ(names.count(g.name), 0u) << g.name;
  EXPECT_EQ(t.groups.back().name, "兜底");
  EXPECT_EQ(t.groups.back().categories.back().name, "待分类");
  // Keywords keep their case: upper-case ones can never hit a lower-cased name.
  EXPECT_NE(t.groups[0].categories[1].keywords.find("API"), std::string::npos);
  EXPECT_EQ(builtin_category_table(), t);
}

TEST(CategoryTable, FolderForName) {
  const auto g = builtin_category_table().groups;
  // A category gains its group as parent, but the fallback "待分类" stays at the top level. A group
  // name or an unknown name comes back unchanged, and matching is exact: the leading space in "
  // 财务报销" makes it unknown.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"财务报销", "工作办公/财务报销"}, {"待分类", "待分类"},   {"工作办公", "工作办公"},
      {"其他", "其他"},                  {"2024/05", "2024/05"}, {"设计素材", "媒体设计/设计素材"},
      {" 财务报销", " 财务报销"},
  };
  for (const auto& [name, folder] : cases) EXPECT_EQ(category_folder_for_name(g, name), folder) << name;
}

TEST(CategoryTable, IdForFolder) {
  const auto g = builtin_category_table().groups;
  // A full path, a bare category or a bare group all resolve. "个人生活/财务报销" gives an empty id
  // because that category belongs to another group.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"工作办公/财务报销", "finance"}, {"财务报销", "finance"}, {"工作办公", "work"},
      {"待分类", "pending"},            {"兜底/待分类", "pending"}, {"个人生活/财务报销", ""},
      {"其他", ""},                     {"2024/05", ""},            {"财务报销 ", ""},
      {"媒体设计", "media"},
  };
  for (const auto& [folder, id] : cases) EXPECT_EQ(category_id_for_folder(g, folder), id) << folder;
}

TEST(CategoryTable, ParentAndFileName) {
  struct Case {
    std::string path, parent, name;
  };
  // A trailing slash is dropped before the split, so "/a/b/" gives "/a" and "b". A last part of
  // ".." has a parent but no file name.
  const std::vector<Case> cases = {
      {"/a/b.txt", "/a", "b.txt"}, {"/a/b/", "/a", "b"}, {"b.txt", "", "b.txt"}, {"/", "", ""},
      {"", "", ""},                {"/a", "/", "a"},     {"/a/..", "/a", ""},     {"x/y", "x", "y"},
      // On this platform "\" is an ordinary name character.
      {"C:\\x\\y.txt", "", "C:\\x\\y.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parent_dir_string(c.path), c.parent) << c.path;
    EXPECT_EQ(file_name_string(c.path), c.name) << c.path;
  }
  // The byte 0xFF is not valid UTF-8 and comes back as U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(parent_dir_string("/d\xff/x"), "/d\xEF\xBF\xBD");
}

TEST(RuleGuess, Table) {
  struct Case {
    std::string name, kind;
    std::optional<RuleGuess> want;
  };
  // The reason tells which step answered. Keywords go before extensions: photo.jpg gets 0.75 by
  // keyword although its extension alone gives 0.95, as IMG_0001.JPG shows. The kind is the last
  // resort and is case-sensitive, so "TEXT" yields nothing.
  const std::vector<Case> cases = {
      {"Invoice_2024.PDF", "pdf", RuleGuess{"财务报销", 0.8f, "Filename keyword"}},
      {"旅行收据.txt", "text", RuleGuess{"旅行出游", 0.8f, "Filename keyword"}},
      {"发票hotel.pdf", "pdf", RuleGuess{"旅行出游", 0.8f, "Filename keyword"}},
      {"周会纪要会议记录报告.docx", "word", RuleGuess{"会议纪要", 0.8f, "Filename keyword"}},
      {"photo.jpg", "image", RuleGuess{"图片媒体", 0.75f, "Filename keyword"}},
      {"IMG_0001.JPG", "image", RuleGuess{"图片媒体", 0.95f, "File extension"}},
      {"main.rs", "code", RuleGuess{"技术文档", 0.85f, "File extension"}},
      {"config.yml", "config", RuleGuess{"技术文档", 0.8f, "File extension"}},
      {"data.tar.gz", "archive", RuleGuess{"待分类", 0.5f, "File extension"}},
      {"setup.exe", "other", RuleGuess{"待分类", 0.8f, "Filename keyword"}},
      {"x.psd", "image", RuleGuess{"设计素材", 0.8f, "Filename keyword"}},
      {"RÉUNION-lundi.txt", "text", RuleGuess{"会议纪要", 0.8f, "Filename keyword"}},
      {".bashrc", "text", RuleGuess{"个人随笔", 0.4f, "File type"}},
      {"notes", "image", RuleGuess{"图片媒体", 0.7f, "File type"}},
      {"blob.bin", "archive", RuleGuess{"待分类", 0.5f, "File type"}},
      {"a.", "other", std::nullopt},
      {"plain.txt", "TEXT", std::nullopt},
      {"doc.pdf", "pdf", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(guess_category_by_rules(c.name, c.kind), c.want) << c.name;
}

}  // namespace
