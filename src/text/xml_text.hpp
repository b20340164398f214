#pragma once
// Reading the text out of the XML parts of Office, OFD and XPS packages. This is a scanner,
// not an XML parser on purpose: a conforming parser refuses or reinterprets malformed parts that
// still carry readable text, and the text must come out the same whatever the markup's quality.
// Indices are byte offsets into valid UTF-8 text.
#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "text/doc_kind.hpp"

namespace qv::text {

inline constexpr std::size_t PART_TEXT_LIMIT = 1'000'000;

// Whether a package entry carries document text for the kind (exact, case-sensitive names).
bool is_text_part(DocKind kind, std::string_view entry_name);

// Natural order: runs of ASCII digits compare by value (slide2 < slide10), other characters
// by code point, with no case folding.
std::strong_ordering natural_cmp(std::string_view a, std::string_view b);

// The replacement for the entity at text[amp] (an "&") and the index where reading resumes.
// An unrecognised entity gives "&" and amp + 1, so what follows is read as text.
std::pair<std::string, std::size_t> decode_xml_entity(std::string_view text, std::size_t amp);

// The character data of a part: tags, comments and declarations dropped, CDATA kept as written,
// entities decoded; nothing more is appended once the text holds PART_TEXT_LIMIT bytes.
std::string xml_text_walk(std::string_view part);

// The values of UnicodeString attributes of an XPS page, one non-blank value per line.
std::string xps_attribute_scan(std::string_view part);

}  // namespace qv::text
