// Case-insensitive matching: hit positions in characters of the text as read.
#include <gtest/gtest.h>

#include <unicode/utf8.h>

#include <algorithm>
#include <random>

#include "core/text_case.hpp"
#include "core/utf8.hpp"
#include "scan/text_case.hpp"

using qv::scan::Needle;

TEST(TextCase, HitPositionsCountCharactersOfTheTextAsRead) {
  struct Case {
    const char* needle;
    const char* text;
    std::optional<std::pair<std::size_t, std::size_t>> hit;
  } cases[] = {
      {"WORLD", "Hello World", {{6, 11}}},
      {"文件", "中文字文件夹", {{3, 5}}},
      {"kelvin", "\u212Aelvin", {{0, 6}}},               // KELVIN SIGN lower-cases to k
      {"i\u0307x", "a\u0130X", {{1, 3}}},                // one character as read, two lower-cased
      {"\u0307", "a\u0130b", {{1, 2}}},                  // a hit inside one character's lower-case form
      {"σς", "ΟΔΟΣΣ", {{3, 5}}},                          // final sigma by context
      {"café", "UN CAFÉ", {{3, 7}}},
      {"x", "ÀÉÎ x", {{4, 5}}},
      {"needle", "nothing here", std::nullopt},
      {"ü", "plain ascii", std::nullopt},
      {"", "anything", {{0, 0}}},
      {"", "", {{0, 0}}},
  };
  for (const auto& c : cases) {
    auto got = Needle(c.needle).find(c.text);
    if (!c.hit) {
      EXPECT_FALSE(got) << c.needle << " in " << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.needle << " in " << c.text;
    EXPECT_EQ(got->start, c.hit->first) << c.needle << " in " << c.text;
    EXPECT_EQ(got->end, c.hit->second) << c.needle << " in " << c.text;
    EXPECT_TRUE(Needle(c.needle).contained_in(c.text));
  }
}

TEST(TextCase, OnlyKelvinAndDottedCapitalILowerCaseIntoAscii) {
  // The ASCII shortcut of the matcher relies on this property of the Unicode tables.
  std::vector<UChar32> found;
  for (UChar32 cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, cp);
    std::string lower = qv::core::lower_utf8(std::string_view(buf, static_cast<std::size_t>(n)));
    for (unsigned char ch : lower)
      if (ch < 0x80) {
        found.push_back(cp);
        break;
      }
  }
  EXPECT_EQ(found, (std::vector<UChar32>{0x130, 0x212A}));
}

TEST(TextCase, IllFormedBytesAreReplacedOrKeptAsAsked) {
  using qv::core::IllFormed;
  using qv::core::lower_utf8;
  EXPECT_EQ(lower_utf8("ÄB\xFF"), "äb\xEF\xBF\xBD");
  EXPECT_EQ(lower_utf8("ÄB\xFF", IllFormed::Keep), "äb\xFF");
  // Names that differ only in ill-formed bytes keep distinct keys.
  EXPECT_NE(lower_utf8("Ä\xFE", IllFormed::Keep), lower_utf8("Ä\xFF", IllFormed::Keep));
  EXPECT_EQ(lower_utf8("ΟΔΟΣ"), "οδος");
}

TEST(Utf8, WordCheckAndNewlineCountAgreeWithTheSimpleForms) {
  const std::string samples[] = {
      "", "plain ascii text that is longer than one word", "отчёт 報告書 🙂 done", "\xC3\x28", "\xE0\x80\x80",
      "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF0\x8F\xBF\xBF", "\xF8\x88\x80\x80\x80", "abc\xE2\x82", "abcdefgh\xC2",
      "\xC1\xBF", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF", "12345678\x80", "\n\n\r\nx\ny\n\n\n\n\n\n\n\n\n\nend\n"};
  for (const auto& s : samples) {
    bool valid = true;
    for (int32_t i = 0, n = static_cast<int32_t>(s.size()); i < n && valid;) {
      UChar32 c;
      U8_NEXT(s.data(), i, n, c);
      valid = c >= 0;
    }
    EXPECT_EQ(qv::core::is_valid_utf8(s), valid) << s;
    EXPECT_EQ(qv::core::count_newlines(s.data(), s.size()), static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')))
        << s;
  }
}

// The vector search and count against lower-casing the whole text and std::string's own find,
// on texts long and short around the 32-byte steps, with bytes one case bit away from the
// needle's ("@" and "`", "[" and "{", 0xC1 and 0xE1) and hits at both ends.
TEST(Utf8, CaselessFindAndNewlineCountAgreeWithLowerCasingTheText) {
  std::mt19937 rng(3);
  const std::string alphabet = "aAqQzZyY@`[{\n\r \x80\xC1\xE1";
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 200, ' ');
    for (auto& c : text) c = alphabet[rng() % alphabet.size()];
    std::string lowered(text.size(), ' ');
    qv::core::ascii_lower_copy(text.data(), lowered.data(), text.size());
    std::string needle;
    if (!text.empty() && rng() % 2 == 0) {
      // A piece of the text itself, so that most rounds have a hit.
      const std::size_t from = rng() % text.size();
      needle = lowered.substr(from, 1 + rng() % 40);
      if (needle.find_first_of("\x80\xC1\xE1") != std::string::npos) continue;
    } else {
      needle.resize(1 + rng() % 4);
      for (auto& c : needle) c = "aqzy@`[{\n "[rng() % 10];
    }
    EXPECT_EQ(qv::core::find_ascii_caseless(text, needle), lowered.find(needle)) << text << " / " << needle;
    EXPECT_EQ(qv::core::count_newlines(text.data(), text.size()),
              static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  }
  EXPECT_EQ(qv::core::find_ascii_caseless("abc", ""), 0u);
  EXPECT_EQ(qv::core::find_ascii_caseless("ab", "abc"), std::string::npos);
}
