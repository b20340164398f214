#pragma once
// Small code-point helpers over UTF-8 text that is already valid (decoded leniently first).
#include <cstddef>
#include <string>
#include <string_view>

namespace qv::text {

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point at s[i] of valid UTF-8 text and advances i past it. A sequence cut
// off by the end of the text gives U+FFFD, so that a caller's bad input never reads past it.
inline char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  char32_t cp;
  std::size_t n;
  const std::size_t need = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (i + need > s.size()) {
    ++i;
    return 0xFFFD;
  }
  if (c < 0x80) {
    cp = c;
    n = 1;
  } else if (c < 0xE0) {
    cp = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    n = 2;
  } else if (c < 0xF0) {
    cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    n = 3;
  } else {
    cp = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    n = 4;
  }
  i += n;
  return cp;
}

// Byte length of the UTF-8 sequence that begins with `lead` in valid text.
constexpr std::size_t utf8_len(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

void append_utf8(std::string& out, char32_t cp);

// True when the text is empty or holds only White_Space.
bool is_blank(std::string_view s);

// Number of code points of valid UTF-8 text.
std::size_t count_chars(std::string_view s);

// The first `n` code points of valid UTF-8 text (all of it when shorter).
std::string_view first_chars(std::string_view s, std::size_t n);

// Removes White_Space from both ends.
std::string_view trim_white_space(std::string_view s);

// Lenient UTF-8 decoding: each maximal ill-formed subpart becomes one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace qv::text
