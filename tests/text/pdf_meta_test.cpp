/*
 * Writes small generated PDFs to disk, reads them back through read_pdf_meta and compares the
 * whole PdfMeta: title, author, subject, keywords, page count. The fixtures build the PDF from a
 * spec, and encrypt_pdf can wrap the result. A file that can't be read gives nullopt, while a
 * readable one without usable entries still gives its page count. pdf_meta_text is tested apart
 * from any file, on values made by hand.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "doc_fixtures.hpp"
#include "support/test_support.hpp"
#include "text/pdf_meta.hpp"

namespace {

namespace fx = qv::fixtures;
using qv::test::TempDir;
using qv::test::write_file;
using qv::text::PdfMeta;

// Overwrites the same doc.pdf on each call, so the cases of a loop can share one folder.
std::optional<PdfMeta> read(const TempDir& dir, const std::string& bytes) {
  write_file(dir / "doc.pdf", bytes);
  return qv::text::read_pdf_meta(dir / "doc.pdf");
}

TEST(PdfMeta, InfoEntriesAndTheirEncodings) {
  struct Case {
    const char* name;
    fx::PdfSpec spec;
    PdfMeta want;
  };
  // In the name, number and reference case the extra object gets number 9, so 9 0 R does lead to
  // the string (Hidden); the subject must stay empty all the same. Where the spec ends after its
  // entries, one page is expected.
  const Case cases[] = {
      {"direct info", {{{"Title", "(Annual Report)"}, {"Subject", "(Finance)"}}, false, true, 12},
       {"Annual Report", {}, "Finance", {}, 12}},
      {"info by reference", {{{"Author", "(Ann)"}, {"Keywords", "(a, b)"}}, true, true, 3}, {{}, "Ann", {}, "a, b", 3}},
      {"utf-16be", {{{"Title", "<FEFF004100E9D83DDE00>"}}}, {"A\xC3\xA9\xF0\x9F\x98\x80", {}, {}, {}, 1}},
      {"unpaired surrogate gives no title", {{{"Title", "<FEFFD83D0041>"}}}, {{}, {}, {}, {}, 1}},
      {"odd trailing byte dropped", {{{"Title", "<FEFF004100>"}}}, {"A", {}, {}, {}, 1}},
      {"pdfdocencoding", {{{"Title", fx::pdf_literal("R\xE9sum\xE9 \x8Dq\x8E")}}},
       {"R\xC3\xA9sum\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D", {}, {}, {}, 1}},
      {"utf-8", {{{"Title", fx::pdf_literal("R\xC3\xA9sum\xC3\xA9")}}}, {"R\xC3\xA9sum\xC3\xA9", {}, {}, {}, 1}},
      {"utf-8 with its mark", {{{"Title", fx::pdf_literal("\xEF\xBB\xBFZ\xC3\xBC")}}}, {"Z\xC3\xBC", {}, {}, {}, 1}},
      {"blank and trimmed", {{{"Title", "(   )"}, {"Author", "( \\t Bo \\n)"}}}, {{}, "Bo", {}, {}, 1}},
      {"inner line breaks stay", {{{"Subject", "(a\\nb)"}}}, {{}, {}, "a\nb", {}, 1}},
      {"name, number and reference give nothing",
       {{{"Title", "/Name"}, {"Author", "42"}, {"Subject", "9 0 R"}}, true, true, 2, {"(Hidden)"}},
       {{}, {}, {}, {}, 2}},
      {"no info", {{}, true, false, 4}, {{}, {}, {}, {}, 4}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(dir, fx::make_pdf(c.spec)), c.want);
  }
}

TEST(PdfMeta, EncryptedDocumentGivesOnlyItsPageCount) {
  TempDir dir;
  // The title is there to be seen if the reader lets anything but the page count through.
  fx::PdfSpec spec{{{"Title", "(Secret)"}}, true, true, 5};
  // Opened without a password or not, an encrypted document gives its page count only.
  for (const auto& [password, revision] : std::vector<std::pair<std::string, int>>{{"", 6}, {"user-pass", 6}, {"user-pass", 4}}) {
    SCOPED_TRACE(password + " r" + std::to_string(revision));
    auto meta = read(dir, fx::encrypt_pdf(fx::make_pdf(spec), password, revision));
    ASSERT_TRUE(meta);
    EXPECT_EQ(*meta, (PdfMeta{{}, {}, {}, {}, 5}));
    EXPECT_EQ(qv::text::pdf_meta_text(*meta), std::nullopt);
  }
}

TEST(PdfMeta, SizeLimitOnTheOpenFile) {
  TempDir dir;
  fx::PdfSpec spec{{{"Title", "(Big)"}}};
  // The limit is inclusive: a file of exactly PDF_SIZE_LIMIT bytes is read, and one byte more
  // gives none.
  spec.pad_to = qv::text::PDF_SIZE_LIMIT;
  auto meta = read(dir, fx::make_pdf(spec));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->title, "Big");
  spec.pad_to = qv::text::PDF_SIZE_LIMIT + 1;
  EXPECT_EQ(read(dir, fx::make_pdf(spec)), std::nullopt);
}

TEST(PdfMeta, NonPdfAndSpecialFilesGiveNone) {
  TempDir dir;
  EXPECT_EQ(read(dir, "just some text, no PDF here\n"), std::nullopt);
  EXPECT_EQ(read(dir, ""), std::nullopt);
  EXPECT_EQ(qv::text::read_pdf_meta(dir / "missing.pdf"), std::nullopt);
  // With no writer on the pipe, a blocking open would hang the test here instead of failing it.
  auto fifo = dir / "pipe.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(qv::text::read_pdf_meta(fifo), std::nullopt);
}

TEST(PdfMeta, MetadataText) {
  // Empty fields leave no line, and there is no newline at the end. A count of 0 is still printed
  // beside other fields, but a page count alone gives no text, as the last check shows with 40
  // pages.
  PdfMeta m{"Annual Report", {}, "Finance", {}, 12};
  EXPECT_EQ(qv::text::pdf_meta_text(m), "Title: Annual Report\nSubject: Finance\nPages: 12");
  EXPECT_EQ(qv::text::pdf_meta_text(PdfMeta{{}, "Ann", {}, {}, 3}), "Author: Ann\nPages: 3");
  EXPECT_EQ(qv::text::pdf_meta_text(PdfMeta{"T", "A", "S", "K", 0}), "Title: T\nAuthor: A\nSubject: S\nKeywords: K\nPages: 0");
  EXPECT_EQ(qv::text::pdf_meta_text(PdfMeta{{}, {}, {}, {}, 40}), std::nullopt);
}

}  // namespace
