#pragma once
// UTF-8 text: checking, lenient decoding, code points and the byte-level helpers of hot loops.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qv::core {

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

// Text as code points, decoded as to_valid_utf8 reads it (each maximal ill-formed subpart is
// one U+FFFD), and back. Work that steps through characters by index uses these.
std::u32string utf8_to_u32(std::string_view s);
std::string u32_to_utf8(std::u32string_view s);
std::u32string_view trim_white_space(std::u32string_view s);
std::u32string_view trim_white_space_end(std::u32string_view s);

// Whether `s` is well-formed UTF-8 (no overlongs, surrogates or values beyond U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Lenient UTF-8 decoding: each maximal ill-formed subpart becomes one U+FFFD.
std::string to_valid_utf8(std::string_view s);

// Appends the sequence at s[i] to `out`, or one U+FFFD for the maximal ill-formed subpart that
// starts there; returns the bytes consumed.
std::size_t copy_utf8_seq(std::string& out, std::string_view s, std::size_t i);

inline bool is_ascii(std::string_view s) {
  const char* p = s.data();
  std::size_t n = s.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  return true;
}

// Word-at-a-time ASCII lower-casing; bytes of 0x80 and above are left as they are.
inline void ascii_lower_copy(const char* src, char* dst, std::size_t n) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);
    const std::uint64_t low7 = w & (0x7F * ones);
    const std::uint64_t ge_a = low7 + (0x80 - 'A') * ones;  // high bit set when >= 'A'
    const std::uint64_t gt_z = low7 + (0x7F - 'Z') * ones;  // high bit set when > 'Z'
    const std::uint64_t upper = (ge_a ^ gt_z) & ~w & (0x80 * ones);
    w ^= upper >> 2;
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i) {
    char c = src[i];
    dst[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
}

// Number of "\n" bytes, a word at a time.
inline std::size_t count_newlines_scalar(const char* p, std::size_t n) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    std::uint64_t x = w ^ ('\n' * ones);  // zero bytes where "\n" was
    // High bit set exactly in the zero bytes (no borrow across bytes with this form).
    std::uint64_t zero = ~(((x & (0x7F * ones)) + (0x7F * ones)) | x | (0x7F * ones));
    // Each flagged byte becomes 1; the multiplication sums the eight bytes into the top one.
    count += static_cast<std::size_t>((((zero >> 7) * ones) >> 56));
  }
  for (; i < n; ++i) count += p[i] == '\n' ? 1 : 0;
  return count;
}

// Number of "\n" bytes; 32 at a time where the processor allows.
std::size_t count_newlines(const char* p, std::size_t n);

// Offset of the first place where `text`, lower-cased as ascii_lower_copy does, holds
// `lowered` (lower-case ASCII); npos when none, 0 for an empty needle. Searches 32 places at a
// time where the processor allows, without lower-casing the text.
std::size_t find_ascii_caseless(std::string_view text, std::string_view lowered);

}  // namespace qv::core
