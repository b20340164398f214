// Only std::shared_ptr from qpdf: its old PointerHolder API is not used here.
#define POINTERHOLDER_TRANSITION 4
#include "doc_fixtures.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace qv::fixtures {

namespace {

// Low byte first, as ZIP fields are stored. Bits above the lowest 16 are dropped without notice,
// so callers must keep values in range.
void put16(std::string& o, std::uint32_t v) {
  o.push_back(static_cast<char>(v & 0xFF));
  o.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low half first, so 0x04034b50 comes out as the bytes 50 4B 03 04, which begin with PK.
void put32(std::string& o, std::uint32_t v) {
  put16(o, v & 0xFFFF);
  put16(o, v >> 16);
}

// The method numbers of the ZIP format. build_zip also derives the needed version from them, so a
// new method has to be fitted in there as well.
std::uint16_t method_number(ZipMethod m) {
  switch (m) {
    case ZipMethod::Store: return 0;
    case ZipMethod::Deflate: return 8;
    case ZipMethod::Bzip2: return 12;
    case ZipMethod::Zstd: return 93;
    case ZipMethod::Xz: return 95;
  }
  return 0;
}

}  // namespace

// Gives the bytes as a ZIP entry stores them, in one call per library with a buffer sized for the
// worst case. A library failure throws std::runtime_error.
std::string compress(ZipMethod method, const std::string& data) {
  switch (method) {
    case ZipMethod::Store:
      return data;
    case ZipMethod::Deflate: {
      z_stream zs{};
      // Negative window bits ask for a raw deflate stream; ZIP entries carry no zlib header or
      // checksum.
      if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
      std::string out(deflateBound(&zs, data.size()) + 16, '\0');
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      zs.avail_in = static_cast<uInt>(data.size());
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      // All input is given at once and the buffer has room for the bound, so a single call must
      // reach the end of the stream. Another result means failure.
      int r = deflate(&zs, Z_FINISH);
      // Freed before the result is checked, so that the throw doesn't leak the state.
      deflateEnd(&zs);
      if (r != Z_STREAM_END) throw std::runtime_error("deflate");
      out.resize(zs.total_out);
      return out;
    }
    case ZipMethod::Bzip2: {
      // Used both ways: the capacity going in, the compressed size coming out. The library asks
      // for the input size plus one percent plus 600 bytes, and this is a little more.
      unsigned int len = static_cast<unsigned int>(data.size() + data.size() / 100 + 1024);
      std::string out(len, '\0');
      if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                   static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK) {
        throw std::runtime_error("bzip2");
      }
      out.resize(len);
      return out;
    }
    case ZipMethod::Zstd: {
      std::string out(ZSTD_compressBound(data.size()), '\0');
      std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
      // Size and error code share one return value, so it must be checked before it is used as a
      // length.
      if (ZSTD_isError(n)) throw std::runtime_error("zstd");
      out.resize(n);
      return out;
    }
    case ZipMethod::Xz: {
      std::string out(lzma_stream_buffer_bound(data.size()), '\0');
      std::size_t pos = 0;
      // Writes a complete .xz stream at preset 1 and moves pos on from 0 to the compressed size.
      if (lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                  data.size(), reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK) {
        throw std::runtime_error("xz");
      }
      out.resize(pos);
      return out;
    }
  }
  return data;
}

// Writes the local headers and payloads to out while collecting the central directory in central,
// then appends the directory and the end record. The crc and size members of an entry replace the
// true values, which is how a test makes a package that lies about its content. Counts are 16 bits
// and sizes and offsets 32 bits wide, with no Zip64 records, so fixtures must stay below those
// ranges.
std::string build_zip(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const ZipEntry& e : entries) {
    std::string payload = compress(e.method, e.data);
    if (e.damage_stream && !payload.empty()) {
      // Overwrites up to eight bytes from the middle on. The payload length stays the same, and
      // the CRC below is still that of the good data.
      std::size_t mid = payload.size() / 2;
      for (std::size_t k = mid; k < std::min(payload.size(), mid + 8); ++k) payload[k] = static_cast<char>(0xA5 ^ k);
    }
    // Taken over the uncompressed data, as the format wants.
    const std::uint32_t crc = e.crc.value_or(static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size())));
    const std::uint32_t usize = e.size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const std::uint16_t method = method_number(e.method);
    // The version needed to extract: 6.3 for zstd and xz, 4.6 for bzip2, 2.0 for the others.
    const std::uint16_t version = method >= 93 ? 63 : method == 12 ? 46 : 20;
    // Bit 0 marks the entry as encrypted, though the payload is not changed. Bit 11 (0x800) says
    // that the name is UTF-8.
    const std::uint16_t flags = static_cast<std::uint16_t>((e.encrypted ? 1 : 0) | 0x800);
    // Must be read before the local header is appended, since the central directory points at the
    // start of that header.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    // The run of fields that local and central headers share, from the needed version to the extra
    // field length. Writing both through one lambda keeps them in agreement, overridden values
    // included.
    auto header_common = [&](std::string& o) {
      put16(o, version);
      put16(o, flags);
      put16(o, method);
      put16(o, 0x6000);  // 12:00:00
      put16(o, 0x5921);  // 2024-09-01
      put32(o, crc);
      put32(o, static_cast<std::uint32_t>(payload.size()));
      put32(o, usize);
      put16(o, static_cast<std::uint32_t>(e.name.size()));
      put16(o, 0);
    };
    put32(out, 0x04034b50);
    header_common(out);
    out += e.name;
    out += payload;

    put32(central, 0x02014b50);
    put16(central, 0x0300 | version);  // made by: Unix
    header_common(central);
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // The Unix mode, a regular file with rw-r--r--, goes in the upper 16 bits of the external
    // attributes.
    put32(central, 0100644u << 16);
    put32(central, offset);
    central += e.name;
  }
  // Read before the directory is appended, for the end record must give where it starts.
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // Written twice: the entries on this disk and the entries in all, which are equal in a
  // single-disk archive.
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

// The double quote is escaped because xps_page_xml puts its text in a double-quoted attribute.
// Apostrophes pass unchanged.
std::string xml_escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '&': o += "&amp;"; break;
      case '"': o += "&quot;"; break;
      default: o.push_back(c);
    }
  }
  return o;
}

// No newline follows the declaration, and the builders below put none between elements: the text
// walk keeps white space between tags, so it would turn up in the expected texts.
static const char* XML_DECL = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

// Each paragraph is one run with nothing between paragraphs, so One and Two read back as OneTwo.
std::string word_body_xml(const std::vector<std::string>& paragraphs) {
  std::string o = XML_DECL;
  o += "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  for (const auto& p : paragraphs) o += "<w:p><w:r><w:t xml:space=\"preserve\">" + xml_escape(p) + "</w:t></w:r></w:p>";
  o += "<w:sectPr/></w:body></w:document>";
  return o;
}

// The root is w:hdr for a header and w:ftr for a footer. It needs the w prefix, the one namespace
// declared here.
std::string word_header_xml(const std::string& text, const char* root) {
  return std::string(XML_DECL) + "<" + root + " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">" +
         "<w:p><w:r><w:t>" + xml_escape(text) + "</w:t></w:r></w:p></" + root + ">";
}

std::string shared_strings_xml(const std::vector<std::string>& strings) {
  std::string o = XML_DECL;
  o += "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"" +
       std::to_string(strings.size()) + "\">";
  for (const auto& s : strings) o += "<si><t>" + xml_escape(s) + "</t></si>";
  return o + "</sst>";
}

// One value per row, all in column A: two values fill A1 and A2. The cells carry no type
// attribute, so a number stays a bare number even where a sheet is meant to point at shared
// strings.
std::string worksheet_xml(const std::vector<std::string>& values) {
  std::string o = XML_DECL;
  o += "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  int row = 1;
  for (const auto& v : values) {
    o += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) + "\"><v>" + xml_escape(v) +
         "</v></c></row>";
    ++row;
  }
  return o + "</sheetData></worksheet>";
}

std::string slide_xml(const std::string& text) {
  return std::string(XML_DECL) +
         "<p:sld xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
         "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"><p:cSld><p:spTree><p:sp><p:txBody>"
         "<a:p><a:r><a:t>" +
         xml_escape(text) + "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

// The text sits in the UnicodeString attribute and not between tags, so walking the elements would
// find none. The runs are set 20 units apart, from 100 down the page.
std::string xps_page_xml(const std::vector<std::string>& runs) {
  std::string o = "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" Height=\"1056\">";
  int y = 100;
  for (const auto& r : runs) {
    o += "<Glyphs OriginX=\"96\" OriginY=\"" + std::to_string(y) + "\" FontRenderingEmSize=\"12\" UnicodeString=\"" +
         xml_escape(r) + "\" Fill=\"#ff000000\"/>";
    y += 20;
  }
  return o + "</FixedPage>";
}

std::string ofd_content_xml(const std::string& text) {
  return std::string(XML_DECL) +
         "<ofd:Page xmlns:ofd=\"http://www.ofdspec.org/2016\"><ofd:Content><ofd:Layer ID=\"1\">"
         "<ofd:TextObject ID=\"2\" Boundary=\"0 0 100 10\" Font=\"3\" Size=\"3.5\"><ofd:TextCode X=\"0\" Y=\"3\">" +
         xml_escape(text) + "</ofd:TextCode></ofd:TextObject></ofd:Layer></ofd:Content></ofd:Page>";
}

namespace {
// Sets name, data and method and leaves the other members at their defaults.
ZipEntry entry(std::string name, std::string data, ZipMethod m) { return ZipEntry{std::move(name), std::move(data), m}; }

std::string content_types(const std::string& overrides) {
  return std::string(XML_DECL) +
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>" +
         overrides + "</Types>";
}
const char* ROOT_RELS =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
    "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>";
}  // namespace

// The header is stored before the document part and the footer after it, so package order differs
// from the name order in which the text is expected: document, footer, header.
std::string make_docx(const std::vector<std::string>& paragraphs, const std::optional<std::string>& header,
                      const std::optional<std::string>& footer, ZipMethod m) {
  std::vector<ZipEntry> e{entry("[Content_Types].xml", content_types(""), m), entry("_rels/.rels", ROOT_RELS, m)};
  if (header) e.push_back(entry("word/header1.xml", word_header_xml(*header, "w:hdr"), m));
  e.push_back(entry("word/document.xml", word_body_xml(paragraphs), m));
  if (footer) e.push_back(entry("word/footer1.xml", word_header_xml(*footer, "w:ftr"), m));
  e.push_back(entry("word/styles.xml", std::string(XML_DECL) + "<w:styles/>", m));
  return build_zip(e);
}

std::string make_xlsx(const std::vector<std::string>& shared, const std::vector<std::vector<std::string>>& sheets,
                      ZipMethod m) {
  std::vector<ZipEntry> e{entry("[Content_Types].xml", content_types(""), m), entry("_rels/.rels", ROOT_RELS, m),
                          entry("xl/workbook.xml", std::string(XML_DECL) + "<workbook/>", m)};
  // Sheets stored in reverse so that the reader's natural order has to put them right.
  for (std::size_t i = sheets.size(); i-- > 0;) {
    e.push_back(entry("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", worksheet_xml(sheets[i]), m));
  }
  // Stored last, yet its text is expected first, because xl/sharedStrings.xml sorts before
  // xl/worksheets.
  e.push_back(entry("xl/sharedStrings.xml", shared_strings_xml(shared), m));
  return build_zip(e);
}

std::string make_pptx(const std::vector<std::string>& slides, ZipMethod m) {
  std::vector<ZipEntry> e{entry("[Content_Types].xml", content_types(""), m), entry("_rels/.rels", ROOT_RELS, m)};
  // Package order 1, 10, 11, ..., 2, 3: the order a plain name sort would give.
  std::vector<std::string> names;
  for (std::size_t i = 0; i < slides.size(); ++i) names.push_back(std::to_string(i + 1));
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    // The number in the name leads back to the slide: the name 10 takes slides[9]. The text
    // therefore stays with its number through the string sort.
    e.push_back(entry("ppt/slides/slide" + n + ".xml", slide_xml(slides[std::stoul(n) - 1]), m));
    // A name under the slides folder that is_text_part must refuse.
    e.push_back(entry("ppt/slides/_rels/slide" + n + ".xml.rels", ROOT_RELS, m));
  }
  // Added to each deck: if notes were taken as text, speaker notes would turn up in the result.
  e.push_back(entry("ppt/notesSlides/notesSlide1.xml", slide_xml("speaker notes"), m));
  return build_zip(e);
}

std::string make_ofd(const std::vector<std::string>& pages, ZipMethod m) {
  std::vector<ZipEntry> e{entry("OFD.xml", std::string(XML_DECL) + "<ofd:OFD xmlns:ofd=\"http://www.ofdspec.org/2016\"/>", m),
                          entry("Doc_0/Document.xml", std::string(XML_DECL) + "<ofd:Document/>", m)};
  // Pages are numbered from 0 and stored last to first. The test comes before the decrement, so
  // the unsigned index ends properly at 0 and an empty list runs no round.
  for (std::size_t i = pages.size(); i-- > 0;) {
    e.push_back(entry("Doc_0/Pages/Page_" + std::to_string(i) + "/Content.xml", ofd_content_xml(pages[i]), m));
  }
  return build_zip(e);
}

std::string make_xps(const std::vector<std::vector<std::string>>& pages, ZipMethod m) {
  std::vector<ZipEntry> e{entry("[Content_Types].xml", content_types(""), m),
                          entry("FixedDocSeq.fdseq", "<FixedDocumentSequence/>", m)};
  // Unlike the sheets and OFD pages, these are stored in reading order, numbered from 1.
  for (std::size_t i = 0; i < pages.size(); ++i) {
    e.push_back(entry("Documents/1/Pages/" + std::to_string(i + 1) + ".fpage", xps_page_xml(pages[i]), m));
  }
  return build_zip(e);
}

// Parentheses and the backslash get a backslash, so a(b becomes (a\(b). Other bytes go in raw,
// which lets a test choose the encoding of the string.
std::string pdf_literal(const std::string& bytes) {
  std::string o = "(";
  for (char c : bytes) {
    if (c == '(' || c == ')' || c == '\\') o.push_back('\\');
    o.push_back(c);
  }
  return o + ")";
}

static std::string make_pdf_padded(const PdfSpec& spec, std::size_t pad);

// Without pad_to the file has its natural size; with it, the result has exactly that many bytes or
// the call throws. The target must be the natural size itself or at least two bytes more.
std::string make_pdf(const PdfSpec& spec) {
  if (spec.pad_to == 0) return make_pdf_padded(spec, 0);
  // Offsets and the startxref number grow with the padding: settle it in a few rounds.
  std::size_t pad = 0;
  for (int round = 0; round < 8; ++round) {
    std::string out = make_pdf_padded(spec, pad);
    if (out.size() == spec.pad_to) return out;
    // Say the bare file has 400 bytes with its table at 250, and the target is 2000. A pad of 1600
    // gives 2001 bytes, because the startxref number grows to four digits; the next round uses
    // 1599 and fits.
    pad = pad + spec.pad_to - out.size();
  }
  // A target one byte above the bare size ends here: a pad of 1 adds nothing, 2 adds one too many,
  // and the rounds swing between them.
  throw std::runtime_error("pdf padding did not settle");
}

static std::string make_pdf_padded(const PdfSpec& spec, std::size_t pad) {
  // Ordered by object number, which the cross-reference table and the highest number below rely
  // on.
  std::map<int, std::string> objects;
  objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  std::string kids;
  for (int i = 0; i < spec.pages; ++i) {
    // Pages are numbered from 100 and extra objects from 9, so up to 91 extra objects fit before
    // one would replace a page.
    int num = 100 + i;
    kids += std::to_string(num) + " 0 R ";
    objects[num] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>";
  }
  objects[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(spec.pages) + " >>";
  std::string info = "<<";
  for (const auto& [k, v] : spec.info) info += " /" + k + " " + v;
  info += " >>";
  std::string trailer_info;
  if (spec.with_info) {
    // Either the dictionary is object 3 with a reference in the trailer, or it stands in the
    // trailer itself. Without with_info the entries are not written at all.
    if (spec.info_indirect) {
      objects[3] = info;
      trailer_info = " /Info 3 0 R";
    } else {
      trailer_info = " /Info " + info;
    }
  }
  for (std::size_t i = 0; i < spec.extra_objects.size(); ++i) objects[9 + static_cast<int>(i)] = spec.extra_objects[i];

  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  // A comment line of exactly pad bytes: the percent sign, pad - 2 letters and the newline. It
  // comes before the objects, so their offsets move with it.
  if (pad >= 2) out += "%" + std::string(pad - 2, 'x') + "\n";
  std::map<int, std::size_t> offsets;
  for (const auto& [num, body] : objects) {
    // Taken just before the object is written, as the table must point at its first digit.
    offsets[num] = out.size();
    out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  int max_num = objects.rbegin()->first;
  // Entry 0 is the head of the free list. The object numbers have gaps, so each object gets a
  // subsection of its own with a count of 1.
  out += "xref\n0 1\n0000000000 65535 f \n";
  for (const auto& [num, off] : offsets) {
    char line[32];
    // An entry must be 20 bytes: ten digits, a space, five digits, a space, n, a space and the
    // newline. The fixed width also means that padding doesn't change the size of the table.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += std::to_string(num) + " 1\n" + line;
  }
  // Size is one more than the highest number, so 101 for a file with one page, not the count of
  // objects.
  out += "trailer\n<< /Size " + std::to_string(max_num + 1) + " /Root 1 0 R" + trailer_info + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Reads a finished PDF and writes it again with encryption. With an empty user password the file
// opens without one. Revision 4 is chosen by its number and any other value gives revision 6.
std::string encrypt_pdf(const std::string& pdf, const std::string& user_password, int revision) {
  QPDF q;
  q.setSuppressWarnings(true);
  // The bytes are read from the caller's string, which has to stay alive until the writing is
  // done.
  q.processMemoryFile("fixture", pdf.data(), pdf.size());
  QPDFWriter w(q);
  w.setOutputMemory();
  // Puts a fixed file identifier in place of a generated one.
  w.setStaticID(true);
  if (revision == 4)
    w.setR4EncryptionParametersInsecure(user_password.c_str(), "owner", true, true, true, true, true, true,
                                        qpdf_r3p_full, true, true);
  else
    w.setR6EncryptionParameters(user_password.c_str(), "owner", true, true, true, true, true, true, qpdf_r3p_full,
                                true);
  // The memory buffer can be fetched only after this call; its bytes are then copied into the
  // returned string.
  w.write();
  auto buf = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

}  // namespace qv::fixtures
