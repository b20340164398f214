#include "index/unicode_text.hpp"

#include <openssl/evp.h>

#include "core/json.hpp"
#include "text/unicode.hpp"

namespace qv::index {

std::u32string utf8_to_u32(std::string_view in) {
  const std::string s = text::decode_utf8_lossy(in);
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(text::next_code_point(s, i));
  return out;
}

std::string u32_to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) text::append_utf8(out, c);
  return out;
}

bool is_white_space(char32_t c) { return text::is_white_space(c); }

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
  return u32_to_utf8(trim_ws(std::u32string_view(u)));
}

bool is_blank(std::string_view s) {
  for (char32_t c : utf8_to_u32(s))
    if (!is_white_space(c)) return false;
  return true;
}

std::size_t char_count(std::string_view s) {
  if (!core::is_valid_utf8(s)) return utf8_to_u32(s).size();
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string first_chars(std::string_view s, std::size_t n) {
  auto u = utf8_to_u32(s);
  if (u.size() > n) u.resize(n);
  return u32_to_utf8(u);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = hex[md[i] >> 4];
    out[2 * i + 1] = hex[md[i] & 15];
  }
  return out;
}

}  // namespace qv::index
