// Only std::shared_ptr from qpdf: its old PointerHolder API is not used here.
#define POINTERHOLDER_TRANSITION 4
#include "text/pdf_meta.hpp"

#include <qpdf/QUtil.hh>

#include "core/json.hpp"
#include "core/file_read.hpp"
#include "core/utf8.hpp"

namespace qv::text {

namespace {

// Strict UTF-16BE: an unpaired surrogate makes the whole text empty.
std::string decode_utf16be_strict(std::string_view b) {
  std::string out;
  const std::size_t units = b.size() / 2;
  auto unit = [&](std::size_t k) {
    return static_cast<char16_t>((static_cast<unsigned char>(b[2 * k]) << 8) | static_cast<unsigned char>(b[2 * k + 1]));
  };
  for (std::size_t k = 0; k < units; ++k) {
    char16_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (k + 1 >= units) return {};
      char16_t lo = unit(k + 1);
      if (lo < 0xDC00 || lo > 0xDFFF) return {};
      core::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
      ++k;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return {};
    } else {
      core::append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace

std::string decode_pdf_text_string(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE && static_cast<unsigned char>(bytes[1]) == 0xFF) {
    return decode_utf16be_strict(bytes.substr(2));
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) return core::to_valid_utf8(bytes.substr(3));
  if (core::is_valid_utf8(bytes)) return std::string(bytes);
  // Bytes that are no UTF-8 are the PDF's own single-byte text encoding.
  return QUtil::pdf_doc_to_utf8(std::string(bytes));
}

std::optional<PdfMeta> read_pdf_meta(const std::filesystem::path& path) {
  auto f = core::open_regular_file(path);
  if (!f || f->size > PDF_SIZE_LIMIT) return std::nullopt;
  // A file that grows after the size test is still read no further than the limit.
  auto bytes = core::read_up_to(f->fd.get(), PDF_SIZE_LIMIT + 1);
  f->fd = core::UniqueFd();
  if (!bytes || bytes->size() > PDF_SIZE_LIMIT) return std::nullopt;
  return read_pdf_meta_bytes(*bytes);
}

std::optional<std::string> pdf_meta_text(const PdfMeta& meta) {
  std::string out;
  auto line = [&](std::string_view label, const std::optional<std::string>& v) {
    if (!v) return;
    if (!out.empty()) out.push_back('\n');
    out.append(label).append(*v);
  };
  line("Title: ", meta.title);
  line("Author: ", meta.author);
  line("Subject: ", meta.subject);
  line("Keywords: ", meta.keywords);
  if (out.empty()) return std::nullopt;
  out.append("\nPages: ").append(std::to_string(meta.page_count));
  return out;
}

}  // namespace qv::text
