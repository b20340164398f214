#include <gtest/gtest.h>

#include <string>

#include "core/utf8.hpp"

namespace {

using namespace qv;

// Chunking and the query split index text by code point; ill-formed bytes must count as the
// U+FFFD that to_valid_utf8 writes for them, or chunk bounds and stored text disagree.
TEST(Utf8, CodePointsReadIllFormedTextAsToValidUtf8Does) {
  struct Case {
    const char* name;
    std::string in;
    std::u32string want;
  };
  const Case cases[] = {
      {"ascii and two-, three-, four-byte forms", "a\xC3\xA9\xE6\x96\x87\xF0\x9F\x98\x80", U"a\u00E9\u6587\U0001F600"},
      {"lone continuation byte", "a\x80z", U"a\uFFFDz"},
      {"truncated three-byte form is one replacement", "\xE6\x96z", U"\uFFFDz"},
      {"overlong form of a space is not a space", "\xC0\xA0", U"\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"cut off at the end", "ok\xF0\x9F\x98", U"ok\uFFFD"},
  };
  for (const auto& c : cases) {
    const std::u32string got = core::utf8_to_u32(c.in);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(core::u32_to_utf8(got), core::to_valid_utf8(c.in)) << c.name;
  }
}

TEST(Utf8, CodePointTrimTakesUnicodeWhiteSpaceOnly) {
  const std::u32string s = U"\u3000\t x\u00A0y \u2028\n";
  EXPECT_EQ(core::trim_white_space(std::u32string_view(s)), U"x\u00A0y");
  EXPECT_EQ(core::trim_white_space_end(std::u32string_view(s)), U"\u3000\t x\u00A0y");
  EXPECT_EQ(core::trim_white_space(std::u32string_view(U"\uFFFD \uFEFF")), U"\uFFFD \uFEFF");  // BOM is not White_Space
  EXPECT_TRUE(core::trim_white_space(std::u32string_view(U" \r\n\u0085")).empty());
}

}  // namespace
