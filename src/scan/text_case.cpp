#include "scan/text_case.hpp"

#include <unicode/edits.h>

#include <cstdint>
#include <cstring>

#include "core/text_case.hpp"
#include "core/utf8.hpp"

namespace qv::scan {

namespace {

void ascii_lower_into(std::string_view text, std::string& out) {
  out.resize(text.size());
  core::ascii_lower_copy(text.data(), out.data(), text.size());
}

}  // namespace

bool ascii_case_is_exact(std::string_view text) {
  // U+212A KELVIN SIGN lower-cases to "k" and U+0130 to "i" + U+0307; every other character
  // outside ASCII lower-cases to characters outside ASCII (checked against ICU in the tests).
  return text.find("\xE2\x84\xAA") == std::string_view::npos && text.find("\xC4\xB0") == std::string_view::npos;
}

Needle::Needle(std::string_view text) {
  core::lower_utf8_into(text, lowered_);
  ascii_ = core::is_ascii(lowered_);
}

bool Needle::lower_candidate(std::string_view text, std::string& scratch, bool& ascii_only) const {
  ascii_only = core::is_ascii(text);
  if (ascii_only) {
    if (!ascii_) return false;  // ASCII lower-cases to ASCII, so it cannot hold this needle
    ascii_lower_into(text, scratch);
    return true;
  }
  core::lower_utf8_into(text, scratch);
  return true;
}

bool Needle::contained_in(std::string_view text) const {
  if (lowered_.empty()) return true;
  thread_local std::string scratch;
  bool ascii_only = false;
  if (ascii_ && !core::is_ascii(text) && ascii_case_is_exact(text) && core::is_valid_utf8(text)) {
    // ASCII needle: non-ASCII characters can neither take part in nor hide a hit here.
    ascii_lower_into(text, scratch);
  } else if (!lower_candidate(text, scratch, ascii_only)) {
    return false;
  }
  return std::string_view(scratch).find(lowered_) != std::string_view::npos;
}

std::optional<Hit> Needle::find(std::string_view text) const {
  if (lowered_.empty()) return Hit{0, 0};
  thread_local std::string scratch;
  if (core::is_ascii(text)) {
    if (!ascii_) return std::nullopt;
    ascii_lower_into(text, scratch);
    auto at = std::string_view(scratch).find(lowered_);
    if (at == std::string_view::npos) return std::nullopt;
    return Hit{at, at + lowered_.size()};
  }
  if (ascii_ && ascii_case_is_exact(text)) {
    ascii_lower_into(text, scratch);
    auto at = std::string_view(scratch).find(lowered_);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t start = core::count_chars(text.substr(0, at));
    return Hit{start, start + lowered_.size()};
  }

  icu::Edits edits;
  core::lower_utf8_with_edits(text, scratch, edits);
  std::string_view low(scratch);
  auto at = low.find(lowered_);
  if (at == std::string_view::npos) return std::nullopt;

  // Source span of the character as read whose lower-case form holds the byte `d` of `low`.
  auto source_char = [&](std::size_t d) -> std::pair<std::size_t, std::size_t> {
    UErrorCode ec = U_ZERO_ERROR;
    auto it = edits.getFineIterator();
    if (!it.findDestinationIndex(static_cast<int32_t>(d), ec) || U_FAILURE(ec)) return {d, d};
    auto src = static_cast<std::size_t>(it.sourceIndex());
    if (it.hasChange()) return {src, src + static_cast<std::size_t>(it.oldLength())};
    std::size_t s = src + (d - static_cast<std::size_t>(it.destinationIndex()));
    return {s, s + core::utf8_len(static_cast<unsigned char>(text[s]))};
  };

  std::size_t first = source_char(at).first;
  std::size_t last_byte = at + lowered_.size() - 1;
  while (last_byte > at && (static_cast<unsigned char>(low[last_byte]) & 0xC0) == 0x80) --last_byte;
  std::size_t end = source_char(last_byte).second;
  return Hit{core::count_chars(text.substr(0, first)), core::count_chars(text.substr(0, end))};
}

}  // namespace qv::scan
