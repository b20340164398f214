/*
 * Tests the string-level pieces of document text extraction without any package around them.
 * xml_text_walk drops markup and decodes entities with decode_xml_entity's rules,
 * xps_attribute_scan collects attribute values instead of element text, is_text_part picks the
 * package parts to read and natural_cmp compares their names. Malformed input has a defined result
 * in each table: it is kept as written, skipped, or read to the end.
 */
#include <gtest/gtest.h>

#include "text/xml_text.hpp"

namespace {

using qv::text::DocKind;

TEST(XmlText, EntityDecoding) {
  struct Case {
    std::string in;
    std::string out;
  };
  // An entity that can't be decoded stays as written. That covers surrogates, 1114112, which is
  // 0x110000 and one past the last code point, and 4294967296, which is 2 to the 32nd and would
  // wrap to 0 in a 32-bit sum. The longest accepted name, #x0000000041, has exactly twelve bytes.
  const Case cases[] = {
      {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
      {"&amp;lt;", "&lt;"},
      {"&nbsp;", "&nbsp;"},
      {"&#x4E2D;&#X4e2d;&#20013;", "\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD"},
      {"&#+65;&#x+41;", "AA"},
      {"&#0;", std::string("\0", 1)},
      {"&#xD800;", "&#xD800;"},
      {"&#1114112;", "&#1114112;"},
      {"&#x110000;", "&#x110000;"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#4294967296;", "&#4294967296;"},
      {"&#;&#x;&#-5;&#12a;&;", "&#;&#x;&#-5;&#12a;&;"},
      {"&LT;", "&LT;"},
      // Twelve bytes of name are gathered; a thirteenth character ends the attempt.
      {"&#x0000000041;", "A"},
      {"&#x00000000041;", "&#x00000000041;"},
      {"&abcdefghijklm;", "&abcdefghijklm;"},
      {"a & b", "a & b"},
      {"tail &amp", "tail &amp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(qv::text::xml_text_walk(c.in), c.out);
  }
  // The second argument is the position of the ampersand, and the second result is where reading
  // goes on: from 1 past the semicolon at 5 to 6.
  auto [text, next] = qv::text::decode_xml_entity("x&amp;y", 1);
  EXPECT_EQ(text, "&");
  EXPECT_EQ(next, 6u);
  // For an unknown name only the ampersand is consumed, so the caller goes on at 2 and copies
  // bogus; as ordinary text.
  auto [text2, next2] = qv::text::decode_xml_entity("x&bogus;y", 1);
  EXPECT_EQ(text2, "&");
  EXPECT_EQ(next2, 2u);
}

TEST(XmlText, WalkDropsMarkupAndKeepsCdata) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // A tag ends at the first greater-than sign, even inside quotes, which is why y"> shows up as
  // text in the last case. The dashes that open a comment can't also close it, so <!--> is still
  // open.
  const Case cases[] = {
      {"runs join", "<w:p><w:r><w:t>Hello</w:t></w:r><w:r><w:t>World</w:t></w:r></w:p>", "HelloWorld"},
      {"white space between tags stays", "<a>one</a>\n  <b>two</b>", "one\n  two"},
      {"declaration and pi", "<?xml version=\"1.0\"?><!DOCTYPE x><r>t</r>", "t"},
      {"comment", "a<!-- <b>hidden</b> -->c", "ac"},
      {"comment needs its own dashes", "a<!-->b-->c", "ac"},
      {"unclosed comment hides the rest", "a<!-- never closed <b>x</b>", "a"},
      {"cdata as written", "<t><![CDATA[a &amp; <b>]]></t>", "a &amp; <b>"},
      {"unclosed cdata runs to the end", "x<![CDATA[rest &lt;", "xrest &lt;"},
      {"empty cdata", "<![CDATA[]]>z", "z"},
      {"less-than without greater-than", "ok<broken tag", "ok"},
      {"greater-than in attribute ends the tag", "<a title=\"x>y\">t</a>", "y\">t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qv::text::xml_text_walk(c.in), c.out);
  }
}

TEST(XmlText, PartTextStopsAtItsLimitOnACharacterBoundary) {
  // One byte is left under the limit when the three-byte character begins. It is kept whole, so
  // the text ends two bytes over the limit and nothing after it is taken.
  std::string part = "<t>" + std::string(qv::text::PART_TEXT_LIMIT - 1, 'a') + "\xE4\xB8\xAD" + "more</t><t>&amp;</t>";
  std::string text = qv::text::xml_text_walk(part);
  EXPECT_EQ(text.size(), qv::text::PART_TEXT_LIMIT - 1 + 3);
  EXPECT_TRUE(text.ends_with("\xE4\xB8\xAD"));
}

TEST(XmlText, XpsAttributeScan) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The attribute name is searched for as plain text: it matches at the end of xUnicodeString and
  // outside a tag too. A hit without an equals sign and a quote is passed over and the search goes
  // on. Each value that isn't blank is followed by a newline.
  const Case cases[] = {
      {"two runs", "<Glyphs UnicodeString=\"Hello\"/><Glyphs UnicodeString='World'/>", "Hello\nWorld\n"},
      {"blank value adds nothing", "<Glyphs UnicodeString=\"   \"/><Glyphs UnicodeString=\"x\"/>", "x\n"},
      {"spaces around equals", "<G UnicodeString \t= \"a&amp;b\"/>", "a&b\n"},
      {"longer attribute name", "<G xUnicodeString=\"k\"/>", "k\n"},
      {"no equals", "<G UnicodeString \"no\"/> UnicodeString=\"yes\"", "yes\n"},
      {"no quote", "<G UnicodeString=yes/>", ""},
      {"unterminated value", "<G UnicodeString=\"tail", "tail\n"},
      {"value kept untrimmed", "<G UnicodeString=\" a \"/>", " a \n"},
      {"other text ignored", "<Canvas>Text outside</Canvas>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qv::text::xps_attribute_scan(c.in), c.out);
  }
}

TEST(XmlText, NaturalOrder) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering want;
  };
  // Runs of digits compare by value, so 2 comes before 10 and 01 equals 1. The two long numbers
  // don't fit in 64 bits and must still compare rightly. Other characters compare as unsigned
  // bytes: \xC3 comes after z, which a signed char would reverse.
  const Case cases[] = {
      {"slide2.xml", "slide10.xml", std::strong_ordering::less},
      {"slide10.xml", "slide9.xml", std::strong_ordering::greater},
      {"slide01.xml", "slide1.xml", std::strong_ordering::equal},
      {"Z", "a", std::strong_ordering::less},
      {"abc", "ab", std::strong_ordering::greater},
      {"", "", std::strong_ordering::equal},
      {"a2b", "a2c", std::strong_ordering::less},
      {"x99999999999999999999999", "x100000000000000000000000", std::strong_ordering::less},
      {"\xC3\xA9", "z", std::strong_ordering::greater},
      {"1", "a", std::strong_ordering::less},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(qv::text::natural_cmp(c.a, c.b), c.want);
  }
}

TEST(XmlText, TextPartsByKind) {
  struct Case {
    DocKind kind;
    const char* name;
    bool taken;
  };
  // Names match with their case, and relationship parts are refused though they lie beneath the
  // same folders. Kinds that are not packages take nothing, even a name that Word would take.
  const Case cases[] = {
      {DocKind::Word, "word/document.xml", true},
      {DocKind::Word, "word/header2.xml", true},
      {DocKind::Word, "word/footer1.xml", true},
      {DocKind::Word, "word/footnotes.xml", false},
      {DocKind::Word, "Word/document.xml", false},
      {DocKind::Word, "word/_rels/document.xml.rels", false},
      {DocKind::Spreadsheet, "xl/sharedStrings.xml", true},
      {DocKind::Spreadsheet, "xl/worksheets/sheet1.xml", true},
      {DocKind::Spreadsheet, "xl/worksheets/_rels/sheet1.xml.rels", false},
      {DocKind::Spreadsheet, "xl/styles.xml", false},
      {DocKind::Presentation, "ppt/slides/slide3.xml", true},
      {DocKind::Presentation, "ppt/slides/_rels/slide1.xml.rels", false},
      {DocKind::Presentation, "ppt/notesSlides/notesSlide1.xml", false},
      {DocKind::Xps, "Documents/1/Pages/1.fpage", true},
      {DocKind::Xps, "Documents/1/Pages/1.FPAGE", false},
      {DocKind::Ofd, "Doc_0/Pages/Page_0/Content.xml", true},
      {DocKind::Ofd, "Doc_0/Pages/Page_0/content.xml", false},
      {DocKind::Pdf, "word/document.xml", false},
      {DocKind::PlainText, "word/document.xml", false},
      {DocKind::Unsupported, "Content.xml", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qv::text::is_text_part(c.kind, c.name), c.taken);
  }
}

}  // namespace
