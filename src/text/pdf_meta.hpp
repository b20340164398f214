#pragma once
// What is read of a PDF: its document information and its page count, never its body text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

class QPDFObjectHandle;

namespace qv::text {

inline constexpr std::uint64_t PDF_SIZE_LIMIT = 52'428'800;

struct PdfMeta {
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::string> subject;
  std::optional<std::string> keywords;
  std::uint64_t page_count = 0;
  bool operator==(const PdfMeta& o) const {
    return title == o.title && author == o.author && subject == o.subject && keywords == o.keywords &&
           page_count == o.page_count;
  }
};

// None when the file is over 50 MiB, cannot be opened or read, is not a regular file, or is no
// PDF that the reader can load. An encrypted document gives its page count only.
std::optional<PdfMeta> read_pdf_meta(const std::filesystem::path& path);

// The same over the bytes of a whole file (for fuzzing).
std::optional<PdfMeta> read_pdf_meta_bytes(std::string_view bytes);

// The text of an Info entry: UTF-16BE after FE FF (strict), UTF-8 when the bytes are UTF-8 or
// carry its byte-order mark, else PDFDocEncoding; trimmed; none when absent, not a direct
// string, or blank.
std::optional<std::string> pdf_info_text(QPDFObjectHandle info, std::string_view key);

// The decoding step of pdf_info_text on raw string bytes (before trimming).
std::string decode_pdf_text_string(std::string_view bytes);

// "Title: ...", "Author: ...", "Subject: ...", "Keywords: ..." lines for the present fields, then
// "Pages: N"; none when no text field is present.
std::optional<std::string> pdf_meta_text(const PdfMeta& meta);

}  // namespace qv::text
