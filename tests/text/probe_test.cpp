/*
 * Sends the probe_text_extraction command through the command harness for one file of each kind
 * and compares the reply. The reply names the source of the text (plain, zip_xml or none), its
 * length and a preview of its start. Files without text and missing files get an ordinary reply
 * with source none, not an error.
 */
#include <gtest/gtest.h>

#include "doc_fixtures.hpp"
#include "support/test_support.hpp"

namespace {

namespace fx = qv::fixtures;
using qv::core::json;
using qv::test::CommandHarness;
using qv::test::TempDir;
using qv::test::write_file;

json probe(CommandHarness& h, const std::filesystem::path& p) {
  return h.ok("probe_text_extraction", json{{"path", p.string()}});
}

TEST(Probe, AnswersForEachKind) {
  TempDir dir;
  CommandHarness h;
  // Two blanks and 9998 letters make 10000 characters. The blanks count in the length and open the
  // 300-character preview, so neither is trimmed.
  std::string ten_k = "  " + std::string(9998, 'w');
  struct Case {
    const char* name;
    std::string content;
    const char* source;
    std::uint64_t len;
    std::string preview;
  };
  // Lengths are in characters: the two CJK characters of the .md file are 6 bytes but count 2. Run
  // gives 5, since the run and its page each add a newline.
  const Case cases[] = {
      {"meta.pdf", fx::make_pdf({{{"Title", "(Has metadata)"}}}), "none", 0, ""},
      {"table.csv", "name,total\nA,1\n", "plain", 15, "name,total\nA,1\n"},
      {"old.doc", "binary", "none", 0, ""},
      {"old.xls", "binary", "none", 0, ""},
      {"old.ppt", "binary", "none", 0, ""},
      {"open.odt", fx::build_zip({{"content.xml", "<t>hi</t>"}}), "none", 0, ""},
      {"blank.txt", " \n\t ", "none", 0, ""},
      {"ten-k.txt", ten_k, "plain", 10000, ten_k.substr(0, 300)},
      {"\xE4\xB8\xAD.md", "\xE4\xB8\xAD\xE6\x96\x87", "plain", 2, "\xE4\xB8\xAD\xE6\x96\x87"},
      {"body.docx", fx::make_docx({"Body first"}, std::string("Header")), "zip_xml", 18, "Body first\nHeader\n"},
      {"book.xlsx", fx::make_xlsx({"Cell"}, {{"7"}}), "zip_xml", 7, "Cell\n7\n"},
      {"deck.pptx", fx::make_pptx({"One", "Two"}), "zip_xml", 8, "One\nTwo\n"},
      {"doc.ofd", fx::make_ofd({"Page"}), "zip_xml", 5, "Page\n"},
      {"doc.xps", fx::make_xps({{"Run"}}), "zip_xml", 5, "Run\n\n"},
      {"image.png", "\x89PNG", "none", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / c.name, c.content);
    json r = probe(h, dir / c.name);
    EXPECT_EQ(r, (json{{"source", c.source}, {"text_len", c.len}, {"preview", c.preview}}));
  }
  json missing = probe(h, dir / "missing.txt");
  EXPECT_EQ(missing.dump(), R"({"preview":"","source":"none","text_len":0})");
}

TEST(Probe, ReplyFieldOrderAndPlainTextCap) {
  TempDir dir;
  CommandHarness h;
  write_file(dir / "big.txt", std::string(12 * 1024 * 1024, 'z'));
  // The raw reply text is compared here, because a parsed json dumps its members sorted, as the
  // missing file above shows, and the order sent would be lost.
  auto out = h.call("probe_text_extraction", json{{"path", (dir / "big.txt").string()}});
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.text, R"({"source":"plain","text_len":8388608,"preview":")" + std::string(300, 'z') + "\"}");
}

}  // namespace
