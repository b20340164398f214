/*
 * Runs extract_keywords over a table of queries and compares the exact, ordered word list. The
 * table shows the path of a query: it is split at blanks, underscores and punctuation, ASCII or
 * CJK, stop words are dropped or cut off the token, and what is left must reach a minimum length.
 * A second test checks the stop word table itself.
 */
#include <gtest/gtest.h>

#include <set>

#include "text/keywords.hpp"

namespace {

using Words = std::vector<std::string>;

TEST(Keywords, Extraction) {
  struct Case {
    std::string query;
    // Counted in characters, not bytes: the two characters left of the third CJK query pass at 2,
    // but at 3 the whole four-character token comes back instead.
    std::size_t min;
    Words want;
  };
  const Case cases[] = {
      {"", 2, {}},
      {" ,.!? \xE3\x80\x82 ", 2, {}},
      {"find the latest report", 3, {"latest", "report"}},
      {"The Report", 3, {"Report"}},
      {"\xE6\x88\x91\xE7\x9A\x84\xE6\x96\x87\xE4\xBB\xB6", 2, {"\xE6\x96\x87\xE4\xBB\xB6"}},
      {"\xE6\x88\x91\xE7\x9A\x84\xE6\x96\x87\xE4\xBB\xB6", 3, {"\xE6\x88\x91\xE7\x9A\x84\xE6\x96\x87\xE4\xBB\xB6"}},
      {"the2024", 2, {"2024"}},
      {"other", 2, {"other"}},
      {"\xE7\x9A\x84\xE6\x8A\xA5\xE5\x91\x8A", 2, {"\xE7\x9A\x84\xE6\x8A\xA5\xE5\x91\x8A"}},
      {"snake_case_name", 2, {"snake", "case", "name"}},
      {"2024", 2, {"2024"}},
      {"report report REPORT", 2, {"report", "REPORT"}},
      {"alpha bravo charlie delta echo foxtrot golf hotel india juliet", 2,
       {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"}},
      {"F\xC3\xBCr", 2, {"F\xC3\xBCr"}},
      {"F\xC3\xBCr", 3, {"F\xC3\xBCr"}},
      // An earlier entry cuts into a later, longer one.
      {"\xE6\x80\x8E\xE4\xB9\x88\xE6\xA0\xB7\xE7\x9A\x84\xE6\x96\x87\xE4\xBB\xB6", 2, {"\xE6\x96\x87\xE4\xBB\xB6"}},
      // A token that is a stop word as a whole is dropped whatever its length.
      {"\xE6\x80\x8E\xE4\xB9\x88\xE6\xA0\xB7", 1, {}},
      {"please FIND invoices", 3, {"invoices"}},
      {"fürBericht", 3, {"Bericht"}},
      {"\xE3\x80\x8Aquarterly\xE3\x80\x8B\xEF\xBC\x8C\xE2\x80\x9C" "budget\xE2\x80\x9D", 3, {"quarterly", "budget"}},
      {"ab", 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " / " + std::to_string(c.min));
    EXPECT_EQ(qv::text::extract_keywords(c.query, c.min), c.want);
  }
}

TEST(Keywords, StopWordTableIsDistinctAndLowerCase) {
  std::set<std::string_view> seen(qv::text::STOP_WORDS.begin(), qv::text::STOP_WORDS.end());
  // A repeated entry would make the set smaller than the table.
  EXPECT_EQ(seen.size(), qv::text::STOP_WORDS.size());
  for (auto w : qv::text::STOP_WORDS) {
    for (char c : w) EXPECT_FALSE(c >= 'A' && c <= 'Z') << w;
  }
}

}  // namespace
