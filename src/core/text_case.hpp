#pragma once
// Full Unicode lower-casing (ICU, root locale: no language-specific mappings such as the
// Turkish dotless i; final sigma included), with ASCII text lower-cased without ICU.
#include <unicode/edits.h>

#include <string>
#include <string_view>

namespace qv::core {

// What becomes of ill-formed UTF-8: one U+FFFD for each maximal ill-formed subpart (text that
// is read or matched), or the bytes kept as they are (keys that must stay as distinct as the
// names they come from).
enum class IllFormed { Replace, Keep };

std::string lower_utf8(std::string_view text, IllFormed ill = IllFormed::Replace);
void lower_utf8_into(std::string_view text, std::string& out, IllFormed ill = IllFormed::Replace);

// Lower-cases well-formed UTF-8 through ICU, recording in `edits` where lengths changed, so
// that a position in the result can be traced back to the text as read.
void lower_utf8_with_edits(std::string_view valid, std::string& out, icu::Edits& edits);

}  // namespace qv::core
