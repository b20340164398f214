#pragma once
// Content words of a natural-language query in any of the interface's seven languages.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv::text {

// Grouped by language; the order matters, since an earlier entry can cut into a later one.
extern const std::array<std::string_view, 227> STOP_WORDS;

inline constexpr std::size_t MAX_KEYWORDS = 8;

// Up to 8 distinct keywords of at least `min_chars` characters, in query order, with the stop
// words cut out of longer tokens. Keywords keep the case they have in the query.
std::vector<std::string> extract_keywords(std::string_view query, std::size_t min_chars);

}  // namespace qv::text
