// Writes the sample documents of the fuzz seed corpus: make_text_fixtures <office-dir> <pdf-dir>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "doc_fixtures.hpp"

namespace fx = qv::fixtures;

// Binary mode keeps zip and PDF bytes from newline translation on Windows, and opening truncates,
// so a rerun replaces earlier samples.
static void put(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_text_fixtures <office-dir> <pdf-dir>\n";
    return 2;
  }
  std::filesystem::path office = argv[1], pdf = argv[2];
  // Must precede the writes, since an ofstream creates files but not their directories; existing
  // directories are accepted.
  std::filesystem::create_directories(office);
  std::filesystem::create_directories(pdf);
  put(office / "body-header-footer.docx", fx::make_docx({"Hello &amp; <b>", "Second"}, std::string("Top"), std::string("Bottom")));
  put(office / "zstd.docx", fx::make_docx({"Zstandard body"}, {}, {}, fx::ZipMethod::Zstd));
  put(office / "xz.docx", fx::make_docx({"XZ body"}, {}, {}, fx::ZipMethod::Xz));
  put(office / "bzip2.xlsx", fx::make_xlsx({"Name", "Total"}, {{"1", "2"}, {"3"}}, fx::ZipMethod::Bzip2));
  put(office / "stored.pptx", fx::make_pptx({"One", "Two", "Three"}, fx::ZipMethod::Store));
  put(office / "pages.ofd", fx::make_ofd({"First page", "Second page"}));
  put(office / "glyphs.xps", fx::make_xps({{"Hello", "World"}, {"&#x4E2D;"}}, fx::ZipMethod::Store));
  // Bare markup, not a package: a quoted ">", malformed "&#x+41;", unknown "&bad;", and CDATA,
  // where "&lt;" stays literal.
  put(office / "markup.xml",
      "<?xml?><!-- c --><a x='1>2'>t&amp;&#65;&#x+41;&bad;<![CDATA[raw &lt;]]></a><G UnicodeString = \"v\"/>");
  put(pdf / "info.pdf", fx::make_pdf({{{"Title", "(Annual Report)"}, {"Author", "<FEFF0041>"}}, true, true, 2}));
  // Subject's "9 0 R" resolves to "(Hidden)", because extra objects are numbered from 9. The
  // positional false is info_indirect, so field order in PdfSpec matters here.
  put(pdf / "direct.pdf", fx::make_pdf({{{"Title", fx::pdf_literal("R\xE9sum\xE9")}, {"Subject", "9 0 R"}}, false, true, 1,
                                        {"(Hidden)"}}));
  // The defaults apply: empty user password and revision 6, hence AES-256.
  put(pdf / "encrypted.pdf", fx::encrypt_pdf(fx::make_pdf({{{"Title", "(Secret)"}}, true, true, 3})));
  return 0;
}
