/*
 * Reads classification plans from JSON, writes them back and pins the messages for malformed ones.
 * Tests start from one valid plan and change a copy, so a refusal can be traced to the edit. Plans
 * pass through JSON text before the reader sees them, as they would on arrival from outside. The
 * last test sends a bad plan through two commands to see the reader's message reach the caller.
 */
#include <gtest/gtest.h>

#include <limits>

#include "organize/plan.hpp"
#include "support/test_support.hpp"

namespace {

using qv::core::json;
using namespace qv::organize;

// Holds all ten fields, so a test can remove or spoil exactly one.
json item_json(const std::string& path = "/d/a.txt") {
  return {{"file_path", path},      {"file_name", "a.txt"},  {"category", "Docs"},    {"category_id", "docs"},
          {"tag", "Docs"},          {"target_folder", "/d/Docs"}, {"confidence", 0.8}, {"reason", "Match 80%"},
          {"is_protected", false},  {"protection_reason", ""}};
}

json plan_json() {
  return {{"categories", {{"Docs", json::array({item_json()})}}},
          {"category_ids", {{"Docs", "docs"}}},
          {"unclassified", json::array()},
          {"protected", json::array()},
          {"total_files", 1},
          {"confidence_avg", 0.8}};
}

// As the front end sends it: through JSON text, which is also how integers get their JSON types.
std::expected<ClassifyPlan, std::string> read_text(const json& plan) {
  // dump() writes valid JSON, so the parse result is used without a check. Going through text
  // keeps 3.0 a float and -1 a signed integer, which the number cases below depend on.
  return read_classify_plan(*qv::core::parse_json(plan.dump()));
}

std::string read_error(const json& plan) {
  auto r = read_text(plan);
  EXPECT_FALSE(r.has_value()) << plan.dump();
  // An accepted plan yields an empty string, so the caller's search for a message fails as well.
  return r ? std::string() : r.error();
}

TEST(ClassifyPlanRecords, ReadsObjectFormWithDefaultsAndIgnoresUnknownKeys) {
  json p = plan_json();
  // Of the fields removed here, category_ids becomes an empty map and category_id an empty string.
  // They may be absent, while other fields are required.
  p.erase("category_ids");
  p["extra"] = 1;
  p["categories"]["Docs"][0].erase("category_id");
  p["categories"]["Docs"][0]["extra"] = "x";
  p["categories"]["Docs"][0]["confidence"] = 1;  // an integer is a float too
  p["protected"] = json::array({item_json("/d/p.txt")});
  p["protected"][0]["is_protected"] = true;

  auto plan = read_text(p);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(plan->category_ids.empty());
  ASSERT_EQ(plan->categories.at("Docs").size(), 1u);
  const auto& item = plan->categories.at("Docs")[0];
  EXPECT_EQ(item.file_path, "/d/a.txt");
  EXPECT_EQ(item.category_id, "");
  EXPECT_EQ(item.confidence, 1.0f);
  EXPECT_EQ(item.target_folder, "/d/Docs");
  ASSERT_EQ(plan->protected_items.size(), 1u);
  EXPECT_TRUE(plan->protected_items[0].is_protected);
  EXPECT_EQ(plan->total_files, 1u);
  // The JSON number is a double; narrowed to float it must equal 0.8f exactly.
  EXPECT_EQ(plan->confidence_avg, 0.8f);
}

TEST(ClassifyPlanRecords, OneFaultAnywhereRefusesThePlan) {
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    std::string expected;  // part of the reader's message
  };
  // Numbers convert one way only: an integer may fill a float field, but 3.0 is refused as a count
  // even though it is whole. Absent and null also differ: category_id may be left out but not be
  // null. The faults are spread over all three item lists because an item is checked equally
  // strictly in each.
  const std::vector<Case> cases = {
      {"no unclassified", [](json& p) { p.erase("unclassified"); }, "missing field `unclassified`"},
      {"item without file_name", [](json& p) { p["categories"]["Docs"][0].erase("file_name"); }, "missing field `file_name`"},
      {"fractional total", [](json& p) { p["total_files"] = 3.0; }, "invalid type: floating point `3.0`, expected u64"},
      {"negative total", [](json& p) { p["total_files"] = -1; }, "invalid value: integer `-1`, expected u64"},
      {"null category in protected",
       [](json& p) {
         p["protected"] = json::array({item_json()});
         p["protected"][0]["category"] = nullptr;
       },
       "invalid type: null, expected a string"},
      {"string is_protected in unclassified",
       [](json& p) {
         p["unclassified"] = json::array({item_json()});
         p["unclassified"][0]["is_protected"] = "false";
       },
       "expected a boolean"},
      {"null category_id", [](json& p) { p["categories"]["Docs"][0]["category_id"] = nullptr; }, "expected a string"},
      {"null category_ids", [](json& p) { p["category_ids"] = nullptr; }, "expected a map"},
      {"category list not an array", [](json& p) { p["categories"]["Docs"] = "x"; }, "expected a sequence"},
      {"id not a string", [](json& p) { p["category_ids"]["Docs"] = 1; }, "expected a string"},
      {"plan not a record", [](json& p) { p = "plan"; }, "expected struct ClassifyPlan"},
      {"short item array", [](json& p) { p["categories"]["Docs"][0] = json::array({"/a", "a"}); },
       "invalid length 2, expected struct ClassifyItem with 10 elements"},
      {"long plan array",
       [](json& p) { p = json::array({json::object(), json::object(), json::array(), json::array(), 0, 0, 0}); },
       "invalid length 7, expected fewer elements in array"},
      {"short plan array", [](json& p) { p = json::array({json::object(), json::object(), json::array()}); },
       "expected struct ClassifyPlan with 6 elements"},
  };
  for (const auto& c : cases) {
    // A fresh plan per case keeps the edits from adding up.
    json p = plan_json();
    c.edit(p);
    // Only part of the message is compared, so text around it may change.
    EXPECT_NE(read_error(p).find(c.expected), std::string::npos) << c.what << ": " << read_error(p);
  }
}

TEST(ClassifyPlanRecords, ArrayFormsRead) {
  // Fields are taken by position, in the same order as in item_json(). None can be left out here,
  // not even category_id, which is passed as an empty string.
  json item = json::array({"/d/a.txt", "a.txt", "Docs", "", "Docs", "/d/Docs", 0.5, "r", false, ""});
  // Six positions: the two maps, the two lists, then the count and the average.
  json p = json::array({{{"Docs", json::array({item})}}, json::object(), json::array(), json::array(), 1, 0.5});
  auto plan = read_text(p);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->categories.at("Docs")[0].target_folder, "/d/Docs");
  EXPECT_EQ(plan->categories.at("Docs")[0].confidence, 0.5f);
}

TEST(ClassifyPlanRecords, WrittenPlanReadsBackEqualUnlessAFloatIsNotFinite) {
  ClassifyPlan plan = *read_text(plan_json());
  // An empty category must survive the round trip, and the quotes in its name must be escaped when
  // written and restored when read.
  plan.categories["2024/03 \"q\""] = {};
  plan.unclassified.push_back(plan.categories.at("Docs")[0]);
  // 0.1 has no exact binary form, so this checks that the short text written for it reads back as
  // the very same float.
  plan.unclassified.back().confidence = 0.1f;
  plan.category_ids["Ünï"] = "x";

  std::string text = to_json_text(plan);
  // Widened to double first, 0.8f would be written as 0.800000011920929.
  EXPECT_NE(text.find("\"confidence\":0.8,"), std::string::npos) << text;  // shortest float form
  auto parsed = qv::core::parse_json(text);
  ASSERT_TRUE(parsed);
  auto back = read_classify_plan(*parsed);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, plan);

  // JSON has no NaN, so null is written in its place. The reader wants a number there and refuses
  // null, so such a plan can be written but not read back.
  plan.confidence_avg = std::numeric_limits<float>::quiet_NaN();
  text = to_json_text(plan);
  EXPECT_NE(text.find("\"confidence_avg\":null"), std::string::npos);
  EXPECT_FALSE(read_classify_plan(*qv::core::parse_json(text)));
}

TEST(ClassifyPlanRecords, CommandsRefuseABadPlanWithTheArgumentError) {
  qv::test::CommandHarness h;
  json p = plan_json();
  p.erase("protected");
  // Both commands take the same plan argument. The error must name the argument, the command and
  // the missing field, so the caller can tell which call was wrong and why.
  for (const char* cmd : {"ai_execute_classify", "ai_tag_files"}) {
    std::string err = h.err(cmd, {{"plan", p}});
    EXPECT_NE(err.find("`plan`"), std::string::npos) << err;
    EXPECT_NE(err.find(cmd), std::string::npos) << err;
    EXPECT_NE(err.find("missing field `protected`"), std::string::npos) << err;
  }
}

}  // namespace
