#pragma once
// What one fuzz input goes through; shared by the libFuzzer targets and the test that replays
// the committed corpus and every kept crash input under the sanitizers.
#include <sys/mman.h>
#include <unistd.h>

#include <string_view>

#include "text/pdf_meta.hpp"
#include "core/utf8.hpp"
#include "text/xml_text.hpp"
#include "text/zip_text.hpp"

namespace qv::fuzz {

inline void office_one(std::string_view data) {
  // The scanners straight on the bytes: inside a package a mutated part rarely passes its CRC.
  const std::string text = core::to_valid_utf8(data);
  (void)text::xml_text_walk(text);
  (void)text::xps_attribute_scan(text);
  for (auto kind : {text::DocKind::Word, text::DocKind::Spreadsheet, text::DocKind::Presentation, text::DocKind::Ofd,
                    text::DocKind::Xps}) {
    int fd = ::memfd_create("package", MFD_CLOEXEC);
    if (fd < 0) return;
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    (void)text::extract_zip_xml_text_fd(fd, kind);
  }
}

inline void pdf_one(std::string_view data) {
  if (auto meta = text::read_pdf_meta_bytes(data)) (void)text::pdf_meta_text(*meta);
  (void)text::decode_pdf_text_string(data.substr(0, 4096));
}

}  // namespace qv::fuzz
