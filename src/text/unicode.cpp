/*
 * Walks UTF-8 text by code point to encode, count, cut and trim it, and turns raw bytes into valid
 * UTF-8. The walking functions rely on valid input, so bytes of unknown origin go through the
 * decoder first. Cutting and trimming return views into the caller's text, which must outlive
 * them.
 */
#include "text/unicode.hpp"

#include "core/json.hpp"

namespace qv::text {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+20AC gives E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!is_white_space(next_code_point(s, i))) return false;
  }
  return true;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes are 10xxxxxx, so counting the other bytes counts the lead bytes: C3 A9 adds
  // one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += utf8_len(static_cast<unsigned char>(s[i]));
  return s.substr(0, std::min(i, s.size()));
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t j = start;
    if (!is_white_space(next_code_point(s, j))) break;
    start = j;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Steps back over continuation bytes to the lead byte of the last character; for U+3000, E3 80
    // 80, that is two bytes.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t j = k;
    if (!is_white_space(next_code_point(s, j))) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string decode_utf8_lossy(std::string_view bytes) {
  // Most text is ASCII or already valid: copy it in one piece.
  if (core::is_valid_utf8(bytes)) return std::string(bytes);
  return core::to_valid_utf8(bytes);
}

}  // namespace qv::text
