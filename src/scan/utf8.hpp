#pragma once
// Byte-level UTF-8 helpers for the hot loops of the scans.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/json.hpp"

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

// A valid multi-byte sequence holds no ASCII byte, so each run of non-ASCII bytes can be
// checked on its own while the ASCII runs are skipped a word at a time.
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
    std::size_t j = i;
    while (j < n && static_cast<unsigned char>(p[j]) >= 0x80) ++j;
    if (!core::is_valid_utf8(s.substr(i, j - i))) return false;
    i = j;
  }
  return true;
}

}  // namespace qv::scan
