/*
 * Lower-cases UTF-8 by two routes, a plain byte copy for ASCII and ICU for the rest; the variant
 * that records edits takes the ICU route even for ASCII.
 */
#include "core/text_case.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>

#include "core/utf8.hpp"

namespace qv::core {

namespace {

void icu_lower(std::string_view text, std::string& out, icu::Edits* edits) {
  // The sink appends, so text left from an earlier call must go first.
  out.clear();
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode ec = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, edits, ec);
  if (U_FAILURE(ec)) {
    // Only an allocation failure gets here; callers then go on with the text as read.
    out.assign(text);
    // The output now equals the input, so edits recorded before the failure would misplace
    // positions.
    if (edits) edits->reset();
  }
}

}  // namespace

void lower_utf8_into(std::string_view text, std::string& out, IllFormed ill) {
  if (is_ascii(text)) {
    out.resize(text.size());
    ascii_lower_copy(text.data(), out.data(), text.size());
    return;
  }
  // ICU copies ill-formed sequences through unchanged.
  if (ill == IllFormed::Replace && !is_valid_utf8(text)) {
    // Bytes 41 FF 42 become A, U+FFFD, B here, then a, U+FFFD, b.
    icu_lower(to_valid_utf8(text), out, nullptr);
    return;
  }
  icu_lower(text, out, nullptr);
}

std::string lower_utf8(std::string_view text, IllFormed ill) {
  std::string out;
  lower_utf8_into(text, out, ill);
  return out;
}

void lower_utf8_with_edits(std::string_view valid, std::string& out, icu::Edits& edits) { icu_lower(valid, out, &edits); }

}  // namespace qv::core
