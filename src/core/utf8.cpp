#include "core/utf8.hpp"

#include "core/testing.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qv::core {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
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
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t j = k;
    if (!is_white_space(next_code_point(s, j))) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::u32string utf8_to_u32(std::string_view in) {
  const std::string s = to_valid_utf8(in);
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i));
  return out;
}

std::string u32_to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::u32string_view trim_white_space_end(std::u32string_view s) {
  while (!s.empty() && is_white_space(s.back())) s.remove_suffix(1);
  return s;
}

std::u32string_view trim_white_space(std::u32string_view s) {
  while (!s.empty() && is_white_space(s.front())) s.remove_prefix(1);
  return trim_white_space_end(s);
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return (i + 1 < n && p[i + 1] >= 0xA0 && p[i + 1] <= 0xBF && cont(2)) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return (cont(1) && cont(2)) ? 3 : 0;
  if (c == 0xED) return (i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F && cont(2)) ? 3 : 0;
  if (c == 0xF0) return (i + 1 < n && p[i + 1] >= 0x90 && p[i + 1] <= 0xBF && cont(2) && cont(3)) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return (cont(1) && cont(2) && cont(3)) ? 4 : 0;
  if (c == 0xF4) return (i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x8F && cont(2) && cont(3)) ? 4 : 0;
  return 0;
}

// Length of the maximal prefix of an invalid sequence, so that one U+FFFD replaces it.
std::size_t invalid_prefix_len(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c = p[i];
  std::size_t want = c >= 0xF5 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
  std::size_t k = 1;
  while (k < want && i + k < s.size() && (p[i + k] & 0xC0) == 0x80) {
    // Stop where the sequence can no longer become valid (overlong or surrogate second bytes).
    if (k == 1) {
      unsigned char d = p[i + 1];
      if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F)) break;
    }
    ++k;
  }
  return k;
}
}  // namespace

// ASCII runs are skipped a word at a time; multi-byte sequences are checked in place.
bool is_valid_utf8_scalar(std::string_view s) {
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

#if defined(__x86_64__)
namespace {

// Thirty-two bytes at a time with AVX2: every byte is classed by three table look-ups (the
// high and low half of the byte before it, the high half of itself), whose common bits name
// what is wrong with that pair; the lead bytes of three- and four-byte forms are checked by
// the bytes two and three places on. Text is mostly ASCII or short runs of letters of one
// script, where byte-at-a-time branching costs the most.
[[gnu::target("avx2")]] inline __m256i prev_bytes(__m256i input, __m256i prev_input, int n) {
  const __m256i joined = _mm256_permute2x128_si256(prev_input, input, 0x21);
  switch (n) {
    case 1: return _mm256_alignr_epi8(input, joined, 15);
    case 2: return _mm256_alignr_epi8(input, joined, 14);
    default: return _mm256_alignr_epi8(input, joined, 13);
  }
}

struct Utf8State {
  __m256i error;
  __m256i prev_input;
  __m256i prev_incomplete;
};

[[gnu::target("avx2"), gnu::always_inline]] inline void check_utf8_block(Utf8State& st, __m256i input) {
  constexpr std::uint8_t kTooShort = 1 << 0;     // a lead byte not followed by a continuation
  constexpr std::uint8_t kTooLong = 1 << 1;      // a continuation after ASCII
  constexpr std::uint8_t kOverlong3 = 1 << 2;    // 11100000 100_____
  constexpr std::uint8_t kTooLarge = 1 << 3;     // beyond U+10FFFF
  constexpr std::uint8_t kSurrogate = 1 << 4;    // 11101101 101_____
  constexpr std::uint8_t kOverlong2 = 1 << 5;    // 1100000_ 10______
  constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // 11110101 1000____ and above
  constexpr std::uint8_t kOverlong4 = 1 << 6;    // 11110000 1000____
  constexpr std::uint8_t kTwoConts = 1 << 7;     // a continuation after a continuation
  constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;
  const __m256i byte_1_high_table = _mm256_setr_epi8(
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts, kTwoConts,
      kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
      kTooShort | kTooLarge | kTooLarge1000 | kOverlong4, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
      kTooLong, kTooLong, kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
      kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);
  constexpr char kHigh = static_cast<char>(kCarry | kTooLarge | kTooLarge1000);
  const __m256i byte_1_low_table = _mm256_setr_epi8(
      kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge, kHigh,
      kHigh, kHigh, kHigh, kHigh, kHigh, kHigh, kHigh, static_cast<char>(kHigh | kSurrogate), kHigh, kHigh,
      kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge, kHigh,
      kHigh, kHigh, kHigh, kHigh, kHigh, kHigh, kHigh, static_cast<char>(kHigh | kSurrogate), kHigh, kHigh);
  constexpr char k1000 = static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4);
  constexpr char k1001 = static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge);
  constexpr char k101 = static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge);
  const __m256i byte_2_high_table = _mm256_setr_epi8(
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, k1000, k1001, k101,
      k101, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
      kTooShort, kTooShort, kTooShort, k1000, k1001, k101, k101, kTooShort, kTooShort, kTooShort, kTooShort);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  // The last three bytes of a block may begin a form that the next block completes.
  const __m256i incomplete_max = _mm256_setr_epi8(
      -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
      -1, static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));

  if (_mm256_movemask_epi8(input) == 0) {
    st.error = _mm256_or_si256(st.error, st.prev_incomplete);
  } else {
    const __m256i prev1 = prev_bytes(input, st.prev_input, 1);
    const __m256i b1h = _mm256_shuffle_epi8(byte_1_high_table, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble));
    const __m256i b1l = _mm256_shuffle_epi8(byte_1_low_table, _mm256_and_si256(prev1, nibble));
    const __m256i b2h = _mm256_shuffle_epi8(byte_2_high_table, _mm256_and_si256(_mm256_srli_epi16(input, 4), nibble));
    const __m256i special = _mm256_and_si256(_mm256_and_si256(b1h, b1l), b2h);
    const __m256i prev2 = prev_bytes(input, st.prev_input, 2);
    const __m256i prev3 = prev_bytes(input, st.prev_input, 3);
    const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m256i must23 = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    st.error = _mm256_or_si256(st.error, _mm256_xor_si256(must23, special));
    st.prev_incomplete = _mm256_subs_epu8(input, incomplete_max);
  }
  st.prev_input = input;
}

[[gnu::target("avx2")]] bool is_valid_utf8_avx2(std::string_view s) {
  Utf8State st{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  for (; i + 32 <= s.size(); i += 32) {
    check_utf8_block(st, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    if ((i & 1023) == 0 && !_mm256_testz_si256(st.error, st.error)) return false;
  }
  if (i < s.size()) {
    // The rest, padded with NUL bytes: ASCII, which ends any form left open as too short.
    alignas(32) unsigned char tail[32] = {};
    std::memcpy(tail, p + i, s.size() - i);
    check_utf8_block(st, _mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
  }
  st.error = _mm256_or_si256(st.error, st.prev_incomplete);
  return _mm256_testz_si256(st.error, st.error);
}

const bool g_has_avx2 = __builtin_cpu_supports("avx2");

}  // namespace

bool is_valid_utf8(std::string_view s) {
  // Short texts (names, keys) are not worth the vector set-up.
  if (s.size() >= 64 && g_has_avx2) return is_valid_utf8_avx2(s);
  return is_valid_utf8_scalar(s);
}
#else
bool is_valid_utf8(std::string_view s) { return is_valid_utf8_scalar(s); }
#endif

namespace {

// The bit that tells a lower-case ASCII letter from its upper-case form; 0 for other bytes,
// which match only themselves.
char case_bit(char c) { return c >= 'a' && c <= 'z' ? 0x20 : 0; }

bool equal_caseless(const char* text, std::string_view lowered) {
  for (std::size_t j = 0; j < lowered.size(); ++j) {
    const char c = text[j];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != lowered[j]) return false;
  }
  return true;
}

// Places from `from` on, one at a time: the first byte is tested before the rest.
std::size_t find_ascii_caseless_scalar(std::string_view text, std::string_view lowered, std::size_t from) {
  const char first = lowered[0];
  const char bit = case_bit(first);
  for (std::size_t i = from; i + lowered.size() <= text.size(); ++i)
    if (static_cast<char>(text[i] | bit) == first && equal_caseless(text.data() + i, lowered)) return i;
  return std::string_view::npos;
}

#if defined(__x86_64__)
// Thirty-two places at a time: a place is a candidate when its byte matches the needle's first
// byte and the byte n-1 on matches its last, both in either case (setting the case bit of a
// letter's byte gives the lower-case letter, and no other byte becomes it); only candidates
// are compared in full.
[[gnu::target("avx2")]] std::size_t find_ascii_caseless_avx2(std::string_view text, std::string_view lowered) {
  const std::size_t n = lowered.size();
  const char* p = text.data();
  const __m256i first = _mm256_set1_epi8(lowered[0]);
  const __m256i first_bit = _mm256_set1_epi8(case_bit(lowered[0]));
  const __m256i last = _mm256_set1_epi8(lowered[n - 1]);
  const __m256i last_bit = _mm256_set1_epi8(case_bit(lowered[n - 1]));
  std::size_t i = 0;
  for (; i + n - 1 + 32 <= text.size(); i += 32) {
    const __m256i a = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), first_bit);
    const __m256i b = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + n - 1)), last_bit);
    auto mask = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (equal_caseless(p + at, lowered)) return at;
      mask &= mask - 1;
    }
  }
  return find_ascii_caseless_scalar(text, lowered, i);
}

[[gnu::target("avx2")]] std::size_t count_newlines_avx2(const char* p, std::size_t n) {
  const __m256i lf = _mm256_set1_epi8('\n');
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    count += static_cast<std::size_t>(
        __builtin_popcount(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, lf)))));
  }
  return count + count_newlines_scalar(p + i, n - i);
}

#endif

}  // namespace

std::size_t count_newlines(const char* p, std::size_t n) {
#if defined(__x86_64__)
  if (n >= 64 && g_has_avx2) return count_newlines_avx2(p, n);
#endif
  return count_newlines_scalar(p, n);
}

std::size_t find_ascii_caseless(std::string_view text, std::string_view lowered) {
  if (lowered.empty()) return 0;
  if (lowered.size() > text.size()) return std::string_view::npos;
#if defined(__x86_64__)
  if (g_has_avx2) return find_ascii_caseless_avx2(text, lowered);
#endif
  return find_ascii_caseless_scalar(text, lowered, 0);
}


std::size_t copy_utf8_seq(std::string& out, std::string_view s, std::size_t i) {
  std::size_t n = utf8_seq_len(s, i);
  if (n == 0) {
    out += "\xEF\xBF\xBD";
    return invalid_prefix_len(s, i);
  }
  out.append(s.substr(i, n));
  return n;
}

std::string to_valid_utf8(std::string_view s) {
  // Most text is ASCII or already valid: copy it in one piece.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) i += copy_utf8_seq(out, s, i);
  return out;
}

}  // namespace qv::core
