#pragma once
// Text helpers of the index: lengths in Unicode scalar values of text that may hold ill-formed
// UTF-8, White_Space trimming.
#include <cstddef>
#include <string>
#include <string_view>

namespace qv::index {

// Decodes UTF-8 leniently: each ill-formed sequence becomes U+FFFD.
std::u32string utf8_to_u32(std::string_view s);
std::string u32_to_utf8(std::u32string_view s);

bool is_white_space(char32_t c);
std::u32string_view trim_ws(std::u32string_view s);
std::u32string_view trim_ws_end(std::u32string_view s);
std::string trim_ws(std::string_view s);
bool is_blank(std::string_view s);

// Number of scalar values of (leniently decoded) UTF-8 text.
std::size_t char_count(std::string_view s);
// The first n scalar values of the text, as UTF-8.
std::string first_chars(std::string_view s, std::size_t n);

}  // namespace qv::index
