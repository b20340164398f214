/*
 * Builds packages in memory, writes them to a temporary folder and checks the text that
 * extract_zip_xml_text joins from the parts chosen for a document kind. Parts come in natural name
 * order, whatever their order in the package, and each ends with a newline. One damaged chosen
 * part makes the whole result nullopt, whereas an encrypted part is just left out. The last tests
 * hold the reader to its limits on part data, joined text, total data and number of parts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "doc_fixtures.hpp"
#include "support/test_support.hpp"
#include "text/zip_text.hpp"

namespace {

namespace fx = qv::fixtures;
using fx::ZipEntry;
using fx::ZipMethod;
using qv::test::TempDir;
using qv::test::write_file;
using qv::text::DocKind;

std::optional<std::string> extract(const TempDir& dir, const std::string& name, const std::string& bytes, DocKind kind) {
  write_file(dir / name, bytes);
  return qv::text::extract_zip_xml_text(dir / name, kind);
}

TEST(ZipText, EachDocumentKindGivesItsPartsInNaturalOrder) {
  TempDir dir;
  std::vector<std::string> slides;
  // Twelve slides, so that a plain name sort would put slide10 before slide2 and fail.
  for (int i = 1; i <= 12; ++i) slides.push_back("S" + std::to_string(i));
  std::string slide_text;
  for (const auto& s : slides) slide_text += s + "\n";

  struct Case {
    const char* name;
    std::string bytes;
    DocKind kind;
    std::string text;
  };
  // The footer comes before the header because the parts follow their names. Worksheet values are
  // taken as stored: 0 and 1 give 01 and are not looked up in the shared strings. In the XPS case
  // the blank run adds nothing, and the empty line is the newline that ends the page.
  const Case cases[] = {
      {"body.docx", fx::make_docx({"Hello"}, std::string("Top")), DocKind::Word, "Hello\nTop\n"},
      {"footer.docx", fx::make_docx({"Hello"}, std::string("Top"), std::string("Bottom")), DocKind::Word,
       "Hello\nBottom\nTop\n"},
      {"two-paragraphs.docx", fx::make_docx({"One", "Two"}), DocKind::Word, "OneTwo\n"},
      {"deck.pptx", fx::make_pptx(slides), DocKind::Presentation, slide_text},
      {"book.xlsx", fx::make_xlsx({"Name", "Total"}, {{"0", "1"}, {"42"}}), DocKind::Spreadsheet,
       "NameTotal\n01\n42\n"},
      {"doc.ofd", fx::make_ofd({"\xE7\xAC\xAC\xE4\xB8\x80\xE9\xA1\xB5", "second & last"}), DocKind::Ofd,
       "\xE7\xAC\xAC\xE4\xB8\x80\xE9\xA1\xB5\nsecond & last\n"},
      {"doc.xps", fx::make_xps({{"Hello", "World", "  "}, {"Page two"}}), DocKind::Xps,
       "Hello\nWorld\n\nPage two\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract(dir, c.name, c.bytes, c.kind), c.text);
  }
}

TEST(ZipText, EveryStorageMethodGivesTheSameText) {
  TempDir dir;
  for (auto m : {ZipMethod::Store, ZipMethod::Deflate, ZipMethod::Bzip2, ZipMethod::Zstd, ZipMethod::Xz}) {
    SCOPED_TRACE(static_cast<int>(m));
    EXPECT_EQ(extract(dir, "m.docx", fx::make_docx({"Body text"}, std::string("Head"), {}, m), DocKind::Word),
              "Body text\nHead\n");
  }
}

TEST(ZipText, DamagedOrMislabelledChosenPartGivesNone) {
  TempDir dir;
  const std::string body = fx::word_body_xml({"Body"});
  const std::string header = fx::word_header_xml("Head");
  struct Case {
    const char* name;
    ZipEntry bad;
  };
  // Each bad header is packed beside a sound word/document.xml, so a result of Body alone would
  // mean that the damage was passed over.
  std::vector<Case> cases;
  for (auto m : {ZipMethod::Store, ZipMethod::Deflate, ZipMethod::Bzip2, ZipMethod::Zstd, ZipMethod::Xz}) {
    cases.push_back({"wrong crc", {"word/header1.xml", header, m, false, 0x12345678u}});
    cases.push_back({"damaged stream", {"word/header1.xml", header, m, false, {}, {}, true}});
  }
  // Our own decoders also check the declared size.
  for (auto m : {ZipMethod::Zstd, ZipMethod::Xz}) {
    // The header part is longer than 10 bytes and far shorter than 100000, so both sizes are wrong
    // whatever the method.
    cases.push_back({"declared size too small", {"word/header1.xml", header, m, false, {}, 10u}});
    cases.push_back({"declared size too large", {"word/header1.xml", header, m, false, {}, 100000u}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " method " + std::to_string(static_cast<int>(c.bad.method)));
    std::string zip = fx::build_zip({{"word/document.xml", body}, c.bad});
    EXPECT_EQ(extract(dir, "bad.docx", zip, DocKind::Word), std::nullopt);
  }
}

TEST(ZipText, EncryptedEntriesAreLeftOut) {
  TempDir dir;
  const std::string body = fx::word_body_xml({"Body"});
  // Only the encryption flag is set and the payload stays readable, so text would come out if the
  // flag were ignored.
  ZipEntry secret{"word/document.xml", body, ZipMethod::Store, true};
  EXPECT_EQ(extract(dir, "enc.docx", fx::build_zip({secret}), DocKind::Word), std::nullopt);

  // An encrypted entry that is no text part must not spoil the document either.
  ZipEntry other{"secret.bin", "payload", ZipMethod::Store, true};
  ZipEntry zstd_secret{"word/header1.xml", fx::word_header_xml("Hidden"), ZipMethod::Zstd, true};
  EXPECT_EQ(extract(dir, "mixed.docx", fx::build_zip({other, zstd_secret, {"word/document.xml", body}}), DocKind::Word),
            "Body\n");
}

TEST(ZipText, NoTextForOtherFormatsAndBrokenFiles) {
  TempDir dir;
  const std::string odt = fx::build_zip({{"mimetype", "application/vnd.oasis.opendocument.text", ZipMethod::Store},
                                         {"content.xml", "<office:text>Hi</office:text>"}});
  EXPECT_EQ(extract(dir, "a.odt", odt, DocKind::Word), std::nullopt);
  EXPECT_EQ(extract(dir, "a.doc", "\xD0\xCF\x11\xE0 old binary", DocKind::Word), std::nullopt);
  EXPECT_EQ(extract(dir, "a.csv", "a,b\n1,2\n", DocKind::Spreadsheet), std::nullopt);
  std::string docx = fx::make_docx({"Hello"});
  // The last 30 bytes hold the 22-byte end record and the tail of the central directory, so the
  // entries can't be found.
  EXPECT_EQ(extract(dir, "cut.docx", docx.substr(0, docx.size() - 30), DocKind::Word), std::nullopt);
  EXPECT_EQ(extract(dir, "blank.docx", fx::make_docx({"  ", "\n"}), DocKind::Word), std::nullopt);
  // The package is sound; the kind alone, which takes no parts, leads to none.
  EXPECT_EQ(extract(dir, "kind.docx", docx, DocKind::Pdf), std::nullopt);
  EXPECT_EQ(qv::text::extract_zip_xml_text(dir / "missing.docx", DocKind::Word), std::nullopt);

  auto fifo = dir / "pipe.docx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(qv::text::extract_zip_xml_text(fifo, DocKind::Word), std::nullopt);
}

TEST(ZipText, PartDataIsCutAtSixteenMebibytes) {
  TempDir dir;
  // The comment closes only after the cap, so the tail is seen only if the cap is ignored.
  std::string sheet = "<c>head</c><!--" + std::string(qv::text::PART_DATA_LIMIT, ' ') + "--><c>tail</c>";
  std::string zip = fx::build_zip({{"xl/worksheets/sheet1.xml", sheet}});
  // Cut at the limit, the comment is left unclosed and hides the rest, so head alone remains.
  EXPECT_EQ(extract(dir, "big.xlsx", zip, DocKind::Spreadsheet), "head\n");
  // The same through our zstd decoder.
  zip = fx::build_zip({{"xl/worksheets/sheet1.xml", sheet, ZipMethod::Zstd}});
  EXPECT_EQ(extract(dir, "big.xlsx", zip, DocKind::Spreadsheet), "head\n");
}

TEST(ZipText, NoPartIsBegunOnceTheTextIsFull) {
  TempDir dir;
  std::string first = "<v>" + std::string(qv::text::JOINED_TEXT_LIMIT, 'x') + "</v>";
  std::string zip = fx::build_zip({{"xl/worksheets/sheet1.xml", first},
                                   {"xl/worksheets/sheet2.xml", "<v>LATER</v>"}});
  auto text = extract(dir, "full.xlsx", zip, DocKind::Spreadsheet);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("LATER"), std::string::npos);
  // The extra byte is the newline that ends the first part.
  EXPECT_EQ(text->size(), qv::text::JOINED_TEXT_LIMIT + 1);
}

TEST(ZipText, DocumentWorkIsBoundedInDataAndParts) {
  TempDir dir;
  // Five parts of nearly 16 MiB that yield one letter each: only 64 MiB are decompressed.
  std::vector<ZipEntry> big;
  for (int i = 1; i <= 5; ++i) {
    // The 16 bytes taken off are the 4 and 3 of the comment marks and the 9 of <v>P1</v>. Each
    // part is thus exactly PART_DATA_LIMIT long: its last tag is still read, and four parts use up
    // the 64 MiB.
    std::string part = "<!--" + std::string(qv::text::PART_DATA_LIMIT - 16, ' ') + "--><v>P" + std::to_string(i) + "</v>";
    big.push_back({"xl/worksheets/sheet" + std::to_string(i) + ".xml", part});
  }
  EXPECT_EQ(extract(dir, "bomb.xlsx", fx::build_zip(big), DocKind::Spreadsheet), "P1\nP2\nP3\nP4\n");

  // More parts than the part cap: the text stops after the cap.
  std::vector<ZipEntry> many;
  for (std::size_t i = 1; i <= qv::text::DOCUMENT_PART_LIMIT + 5; ++i) {
    many.push_back({"p/" + std::to_string(i) + ".fpage", "<G UnicodeString=\"w\"/>", ZipMethod::Store});
  }
  auto text = extract(dir, "many.xps", fx::build_zip(many), DocKind::Xps);
  ASSERT_TRUE(text);
  // Each page gives 3 bytes: w, the newline of the run and the newline of the part.
  EXPECT_EQ(text->size(), qv::text::DOCUMENT_PART_LIMIT * 3);
}

}  // namespace
