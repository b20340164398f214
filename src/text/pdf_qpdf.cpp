// The part of PDF reading that talks to qpdf. Kept free of C++20 so that it also builds in
// the clang fuzzing configuration, where qpdf's headers do not compile as C++20 or later.
// Only std::shared_ptr from qpdf: its old PointerHolder API is not used here.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstring>

#include "text/pdf_meta.hpp"
#include "core/utf8.hpp"

namespace qv::text {

std::optional<std::string> pdf_info_text(QPDFObjectHandle info, std::string_view key) {
  const std::string k = "/" + std::string(key);
  if (!info.hasKey(k)) return std::nullopt;
  QPDFObjectHandle v = info.getKey(k);
  // A reference to a string is not followed.
  if (v.isIndirect() || !v.isString()) return std::nullopt;
  std::string text = decode_pdf_text_string(v.getStringValue());
  std::string_view trimmed = core::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

namespace {

// qpdf refuses to load a document whose user password is not empty. Only strings and streams
// are encrypted, so the page tree of such a document reads as it stands: it is loaded again with
// the trailer's /Encrypt key renamed in place (the same length, so every offset holds), and only
// the page count is taken. Pages kept in (encrypted) object streams cannot be counted: none.
std::optional<PdfMeta> page_count_behind_password(std::string_view bytes) {
  std::string copy(bytes);
  static const char key[] = "/Encrypt";
  const std::size_t len = sizeof key - 1;
  for (std::size_t at = copy.find(key); at != std::string::npos; at = copy.find(key, at + len)) {
    const char next = at + len < copy.size() ? copy[at + len] : ' ';
    // "/EncryptMetadata" and the like are other keys.
    if (next == '\0' || std::strchr(" \t\r\n\f()<>[]{}/%", next) != nullptr) copy[at + len - 1] = 'x';
  }
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processMemoryFile("document", copy.data(), copy.size());
    PdfMeta meta;
    meta.page_count = pdf.getAllPages().size();
    return meta;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<PdfMeta> read_pdf_meta_bytes(std::string_view bytes) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processMemoryFile("document", bytes.data(), bytes.size());
    PdfMeta meta;
    meta.page_count = pdf.getAllPages().size();
    QPDFObjectHandle trailer = pdf.getTrailer();
    if (trailer.hasKey("/Encrypt")) return meta;
    QPDFObjectHandle info = trailer.getKey("/Info");
    if (!info.isDictionary()) return meta;
    meta.title = pdf_info_text(info, "Title");
    meta.author = pdf_info_text(info, "Author");
    meta.subject = pdf_info_text(info, "Subject");
    meta.keywords = pdf_info_text(info, "Keywords");
    return meta;
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) return page_count_behind_password(bytes);
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace qv::text
