/*
 * Checks how a user's typed sorting scheme becomes categories with keywords, and how those become
 * texts to embed. Parsing splits the text into entries, cleans each name so that it can serve as a
 * single folder, and merges repeated names. The prototype builder then flattens the categories
 * into one list of texts, plus a source record for each category that points back into that list.
 */
#include <gtest/gtest.h>

#include "organize/scheme.hpp"

namespace {

using namespace qv::organize;
using Cats = std::vector<SchemeCategory>;

TEST(SchemeText, ParseTable) {
  // Commas end an entry, so "Work: reports, invoices" makes two categories, and just the first
  // colon separates name from keywords. One line gives at most eight keywords. Repeats within a
  // category's first line stay, while a merge skips words already there: "x x" then "y y" gives x,
  // x, y.
  const std::vector<std::pair<std::string, Cats>> cases = {
      {"", {}},
      {" \n,;\r\n ;; ", {}},
      {"工作项目\n学习笔记: 考研 论文 课件", {{"工作项目", {}}, {"学习笔记", {"考研", "论文", "课件"}}}},
      {"Work: reports, invoices", {{"Work", {"reports"}}, {"invoices", {}}}},
      {"A: b:c", {{"A", {"b:c"}}}},
      {": lost\n：也丢\nB", {{"B", {}}}},
      {"X\r\n\r\nY", {{"X", {}}, {"Y", {}}}},
      {"Photos: a b\nPhotos: b c\nphotos", {{"Photos", {"a", "b", "c"}}, {"photos", {}}}},
      {"A: x x\nA: y y", {{"A", {"x", "x", "y"}}}},
      {"A：甲　乙/丙", {{"A", {"甲", "乙", "丙"}}}},
      {"A: a\tb", {{"A", {"a\tb"}}}},
      {"A: 1 2 3 4 5 6 7 8 9 10", {{"A", {"1", "2", "3", "4", "5", "6", "7", "8"}}}},
      {"../x: k\n..: k\n.: k", {{".. x", {"k"}}}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_scheme_text(text), want) << text;
}

TEST(SchemeText, TwelveCategoriesAtMostButRepeatsStillMerge) {
  // c0 to c12 are thirteen names, so c12 and later A are dropped, but c1 already exists and still
  // gains "extra".
  std::string text;
  for (int i = 0; i < 13; ++i) text += "c" + std::to_string(i) + ": k\n";
  text += "c1: extra\n";
  text += "A: 1 2 3 4 5 6 7 8\nA: 9 10 11 12 13 14 15 16\n";
  auto cats = parse_scheme_text(text);
  ASSERT_EQ(cats.size(), 12u);
  EXPECT_EQ(cats.back().name, "c11");
  EXPECT_EQ(cats[1].keywords, (std::vector<std::string>{"k", "extra"}));

  // The limit of eight holds for each line, not for the merged category, so two lines reach 16.
  auto merged = parse_scheme_text("A: 1 2 3 4 5 6 7 8\nA: 9 10 11 12 13 14 15 16");
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].keywords.size(), 16u);
}

TEST(SchemeText, CleanCategoryName) {
  // Length counts characters, not bytes. Cutting the "tail" row at 30 leaves a trailing space,
  // which is trimmed to give 29. Separators become spaces before the dot check, so "./" ends as
  // "." and is refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b", "a b"},
      {"a \\ b", "a b"},
      {"  many   inner\tspaces ", "many inner spaces"},
      {std::string(29, 'x') + " tail", std::string(29, 'x')},
      {std::string(40, 'y'), std::string(30, 'y')},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十超出", "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十"},
      // Names that would not stay one folder inside the file's own folder are refused.
      {"", ""},
      {"   ", ""},
      {".", ""},
      {"..", ""},
      {" .. ", ""},
      {"/", ""},
      {"\\", ""},
      {std::string("a\0b", 3), ""},
      {"...", "..."},
      {"./", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean_category_name(in), want) << in;
}

TEST(SchemeText, PrototypeTextsAndSources) {
  // A category without keywords yields two texts and one with keywords yields three, so the second
  // category starts at index 2, the last field of its source.
  auto [texts, sources] = build_scheme_prototype_texts(parse_scheme_text("工作项目\n学习笔记: 考研 论文 课件"));
  EXPECT_EQ(texts, (std::vector<std::string>{"工作项目", "工作项目相关的文件", "学习笔记",
                                             "学习笔记相关的文件：考研、论文、课件", "考研 论文 课件"}));
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0], (PrototypeSource{"custom:0", "工作项目", {"工作项目"}, 0}));
  EXPECT_EQ(sources[1], (PrototypeSource{"custom:1", "学习笔记", {"考研", "论文", "课件", "学习笔记"}, 2}));
}

}  // namespace
