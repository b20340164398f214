#pragma once
// Builders of small documents for tests, fuzz corpora and benchmarks: ZIP packages written
// byte by byte (so that methods the packaged libzip cannot write, zstd and xz, and damaged
// entries can be made), Office/OFD/XPS packages on top, and PDFs with chosen Info entries.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::fixtures {

enum class ZipMethod { Store, Deflate, Bzip2, Zstd, Xz };

struct ZipEntry {
  std::string name;
  std::string data;
  ZipMethod method = ZipMethod::Deflate;
  bool encrypted = false;                   // marks the entry as encrypted (traditional)
  std::optional<std::uint32_t> crc = {};       // a wrong CRC-32 to store instead of the real one
  std::optional<std::uint32_t> size = {};       // a wrong uncompressed size to store
  bool damage_stream = false;               // overwrite the middle of the compressed bytes
};

std::string build_zip(const std::vector<ZipEntry>& entries);
std::string compress(ZipMethod method, const std::string& data);

// XML parts with the text given (escaped for XML).
std::string xml_escape(const std::string& s);
std::string word_body_xml(const std::vector<std::string>& paragraphs);
std::string word_header_xml(const std::string& text, const char* root = "w:hdr");
std::string shared_strings_xml(const std::vector<std::string>& strings);
std::string worksheet_xml(const std::vector<std::string>& inline_values);
std::string slide_xml(const std::string& text);
std::string xps_page_xml(const std::vector<std::string>& glyph_runs);
std::string ofd_content_xml(const std::string& text);

// Whole packages: the text parts plus the usual furniture ([Content_Types].xml, rels).
std::string make_docx(const std::vector<std::string>& paragraphs, const std::optional<std::string>& header = {},
                      const std::optional<std::string>& footer = {}, ZipMethod method = ZipMethod::Deflate);
std::string make_xlsx(const std::vector<std::string>& shared, const std::vector<std::vector<std::string>>& sheets,
                      ZipMethod method = ZipMethod::Deflate);
std::string make_pptx(const std::vector<std::string>& slides, ZipMethod method = ZipMethod::Deflate);
std::string make_ofd(const std::vector<std::string>& pages, ZipMethod method = ZipMethod::Deflate);
std::string make_xps(const std::vector<std::vector<std::string>>& pages, ZipMethod method = ZipMethod::Deflate);

struct PdfSpec {
  // Info entries: key without the slash, and the raw PDF object text of the value
  // ("(Annual Report)", "<FEFF0041>", "/Name", "42", "9 0 R").
  std::vector<std::pair<std::string, std::string>> info = {};
  bool info_indirect = true;
  bool with_info = true;
  int pages = 1;
  // Extra objects, numbered 9, 10, ... in order (for references from Info entries).
  std::vector<std::string> extra_objects = {};
  // When set, a comment after the header pads the file to exactly this many bytes.
  std::size_t pad_to = 0;
};

// A PDF literal string of raw bytes: "(" + escaped bytes + ")".
std::string pdf_literal(const std::string& bytes);
std::string make_pdf(const PdfSpec& spec);
// The same document encrypted by qpdf: AES-256 (revision 6) or AES-128 (revision 4), with an
// empty user password unless one is given.
std::string encrypt_pdf(const std::string& pdf, const std::string& user_password = "", int revision = 6);

}  // namespace qv::fixtures
