/*
 * Decodes possibly ill-formed UTF-8 into UTF-32 for trimming, blank tests and cutting, so these
 * work on whole code points rather than bytes, and encodes the result again where UTF-8 text is
 * returned.
 */
#include "index/unicode_text.hpp"

#include "core/json.hpp"
#include "core/utf8.hpp"

namespace qv::index {

std::u32string utf8_to_u32(std::string_view in) {
  const std::string s = core::to_valid_utf8(in);
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(core::next_code_point(s, i));
  return out;
}

std::string u32_to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) core::append_utf8(out, c);
  return out;
}

bool is_white_space(char32_t c) { return core::is_white_space(c); }

std::u32string_view trim_ws_end(std::u32string_view s) {
  while (!s.empty() && is_white_space(s.back())) s.remove_suffix(1);
  return s;
}

std::u32string_view trim_ws(std::u32string_view s) {
  while (!s.empty() && is_white_space(s.front())) s.remove_prefix(1);
  return trim_ws_end(s);
}

std::string trim_ws(std::string_view s) {
  auto u = utf8_to_u32(s);
  // The inner trim returns a view into u, so u must outlive the encoding.
  return u32_to_utf8(trim_ws(std::u32string_view(u)));
}

bool is_blank(std::string_view s) {
  for (char32_t c : utf8_to_u32(s))
    if (!is_white_space(c)) return false;
  return true;
}

std::size_t char_count(std::string_view s) {
  // Only valid text can be counted by its bytes; for ill-formed text the count must include the
  // replacement characters.
  if (!core::is_valid_utf8(s)) return utf8_to_u32(s).size();
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and add nothing: é, stored as C3 A9, counts once.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string first_chars(std::string_view s, std::size_t n) {
  auto u = utf8_to_u32(s);
  if (u.size() > n) u.resize(n);
  return u32_to_utf8(u);
}


}  // namespace qv::index
