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
    // Each flagged byte becomes 1; the multiplication sums the eight bytes into the top one.
    count += static_cast<std::size_t>((((zero >> 7) * ones) >> 56));
  }
  for (; i < n; ++i) count += p[i] == '\n' ? 1 : 0;
  return count;
}

// ASCII runs are skipped a word at a time; multi-byte sequences are checked in place.
inline bool is_valid_utf8_fast(std::string_view s) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, u + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = u[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      if (i + 1 >= n || (u[i + 1] & 0xC0) != 0x80) return false;
      i += 2;
      continue;
    }
    if (c >= 0xE0 && c <= 0xEF) {
      if (i + 2 >= n) return false;
      const unsigned char b1 = u[i + 1], b2 = u[i + 2];
      if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return false;
      if ((c == 0xE0 && b1 < 0xA0) || (c == 0xED && b1 > 0x9F)) return false;  // overlong, surrogate
      i += 3;
      continue;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (i + 3 >= n) return false;
      const unsigned char b1 = u[i + 1];
      if ((b1 & 0xC0) != 0x80 || (u[i + 2] & 0xC0) != 0x80 || (u[i + 3] & 0xC0) != 0x80) return false;
      if ((c == 0xF0 && b1 < 0x90) || (c == 0xF4 && b1 > 0x8F)) return false;  // overlong, beyond U+10FFFF
      i += 4;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace qv::scan
