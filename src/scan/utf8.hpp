#pragma once
// Byte-level UTF-8 helpers for the hot loops of the scans.
#include <cstdint>
#include <cstring>
#include <string_view>


namespace qv::scan {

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

// Length of the valid multi-byte sequence at p[i] (lead byte >= 0x80), or 0.
[[gnu::always_inline]] inline std::size_t utf8_multibyte_len(const unsigned char* p, std::size_t i, std::size_t n) {
  const unsigned char c = p[i];
  auto cont = [&](std::size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const unsigned char d = p[i + 1];
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F)) return 0;  // overlong, surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const unsigned char d = p[i + 1];
    if ((c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F)) return 0;  // overlong, beyond U+10FFFF
    return 4;
  }
  return 0;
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
inline std::size_t count_newlines(const char* p, std::size_t n) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    std::uint64_t x = w ^ ('\n' * ones);  // zero bytes where "\n" was
    // High bit set exactly in the zero bytes (no borrow across bytes with this form).
    std::uint64_t zero = ~(((x & (0x7F * ones)) + (0x7F * ones)) | x | (0x7F * ones));
    count += static_cast<std::size_t>(__builtin_popcountll(zero));
  }
  for (; i < n; ++i) count += p[i] == '\n' ? 1 : 0;
  return count;
}

// ASCII runs are skipped a word at a time; only multi-byte sequences are looked at closely.
inline bool is_valid_utf8_fast(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
    }
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
    if (i >= n) break;
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    while (i < n && u[i] >= 0x80) {
      std::size_t len = utf8_multibyte_len(u, i, n);
      if (len == 0) return false;
      i += len;
    }
  }
  return true;
}

}  // namespace qv::scan
