/*
 * Pins down how a path's name alone decides the document kind, whether it counts as a zip
 * document, its lower-case extension and where its text is read from. A table covers the first
 * three together, a loop checks the list of text extensions, and the last test sets the text
 * source against the kind. No files are opened by the tests themselves, so the paths need not
 * exist.
 */
#include <gtest/gtest.h>

#include "text/doc_kind.hpp"

namespace {

using qv::text::DocKind;
using qv::text::TextSource;

// One path with the three answers expected for it; ext is UTF-8 without the dot, empty when there
// is none.
struct KindCase {
  const char* path;
  DocKind kind;
  bool zip;
  const char* ext;
};

TEST(DocKind, ExtensionDecidesKindZipAndLowercaseExtension) {
  // The extension follows the last dot of the last path component: backup.tar.gz gives gz, and
  // /dir.txt/ gives txt despite its slash. A leading dot does not start one, so .gitignore has
  // none while rules.gitignore is plain text. An unsupported kind still reports its extension.
  const KindCase cases[] = {
      {"a.PDF", DocKind::Pdf, false, "pdf"},
      {"/x/a.pdf", DocKind::Pdf, false, "pdf"},
      {"a.Docx", DocKind::Word, true, "docx"},
      {"data.csv", DocKind::Spreadsheet, false, "csv"},
      {"old.doc", DocKind::Word, false, "doc"},
      {"old.xls", DocKind::Spreadsheet, false, "xls"},
      {"old.ppt", DocKind::Presentation, false, "ppt"},
      {"old.wps", DocKind::Word, false, "wps"},
      {"old.et", DocKind::Spreadsheet, false, "et"},
      {"old.dps", DocKind::Presentation, false, "dps"},
      {"a.odt", DocKind::Word, true, "odt"},
      {"a.ods", DocKind::Spreadsheet, true, "ods"},
      {"a.odp", DocKind::Presentation, true, "odp"},
      {"a.ofd", DocKind::Ofd, true, "ofd"},
      {"a.xps", DocKind::Xps, true, "xps"},
      {"a.xlsx", DocKind::Spreadsheet, true, "xlsx"},
      {"a.pptx", DocKind::Presentation, true, "pptx"},
      {"README", DocKind::Unsupported, false, ""},
      {"trailing.", DocKind::Unsupported, false, ""},
      {".gitignore", DocKind::Unsupported, false, ""},
      {"/p/.env", DocKind::Unsupported, false, ""},
      {"rules.gitignore", DocKind::PlainText, false, "gitignore"},
      {"backup.tar.gz", DocKind::Unsupported, false, "gz"},
      {"main.rs", DocKind::PlainText, false, "rs"},
      {"notes.TXT", DocKind::PlainText, false, "txt"},
      {"/a/b/..", DocKind::Unsupported, false, ""},
      {"..", DocKind::Unsupported, false, ""},
      {"/", DocKind::Unsupported, false, ""},
      {"", DocKind::Unsupported, false, ""},
      {"/dir.txt/", DocKind::PlainText, false, "txt"},
      {"/dir.d/file", DocKind::Unsupported, false, ""},
      {"...", DocKind::Unsupported, false, ""},
      // Full Unicode lower-casing, not only A to Z.
      {"x.\xC3\x89T\xC3\x89", DocKind::Unsupported, false, "\xC3\xA9t\xC3\xA9"},
      {"x.\xC4\xB0", DocKind::Unsupported, false, "i\xCC\x87"},
      // Bytes that are no UTF-8 become U+FFFD before the mapping.
      {"x.T\xFF", DocKind::Unsupported, false, "t\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(qv::text::document_kind(c.path), c.kind);
    EXPECT_EQ(qv::text::is_zip_document(c.path), c.zip);
    EXPECT_EQ(qv::text::lowercase_extension(c.path), c.ext);
  }
}

// Runs over the list itself, so an extension added there is checked without a change here.
TEST(DocKind, EveryTextExtensionButCsvIsPlainText) {
  for (auto ext : qv::text::TEXT_EXTENSIONS) {
    std::string name = "f." + std::string(ext);
    EXPECT_EQ(qv::text::document_kind(name), ext == "csv" ? DocKind::Spreadsheet : DocKind::PlainText) << name;
  }
}

TEST(DocKind, CsvIsReadAsPlainTextWhileKeepingItsKind) {
  EXPECT_EQ(qv::text::text_source("t.CSV"), TextSource::Plain);
  EXPECT_EQ(qv::text::text_source("t.xlsx"), TextSource::ZipXml);
  // The text source does not follow is_zip_document: the table above expects false for old.xls,
  // yet its source is ZipXml, the same as for xlsx.
  EXPECT_EQ(qv::text::text_source("t.xls"), TextSource::ZipXml);
  EXPECT_EQ(qv::text::text_source("t.md"), TextSource::Plain);
  // None covers both a known kind, pdf, and an extension such as bin.
  EXPECT_EQ(qv::text::text_source("t.pdf"), TextSource::None);
  EXPECT_EQ(qv::text::text_source("t.bin"), TextSource::None);
}

}  // namespace
