#pragma once
// Case-insensitive matching by full Unicode lower-casing (core/text_case.hpp), with hit
// positions reported in characters of the text as read.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::scan {

struct Hit {
  std::size_t start = 0;  // characters of the text as read
  std::size_t end = 0;
};

// A needle prepared once for many texts: lower-cased, with the shortcuts that keep matching
// fast on ASCII text.
class Needle {
 public:
  explicit Needle(std::string_view text);
  const std::string& lowered() const { return lowered_; }
  bool empty() const { return lowered_.empty(); }

  // Whether the lower-cased `text` holds the needle.
  bool contained_in(std::string_view text) const;
  // The first hit in valid UTF-8 `text`, in characters of `text` as read.
  std::optional<Hit> find(std::string_view text) const;

 private:
  // Lower-cases `text` into scratch when it may hold a hit; false when it surely holds none.
  bool lower_candidate(std::string_view text, std::string& scratch, bool& ascii_only) const;

  std::string lowered_;
  bool ascii_ = true;
};

// True when ASCII lower-casing gives the full lower-case form of `text` as far as ASCII
// needles are concerned: no character outside ASCII lower-cases to ASCII letters.
bool ascii_case_is_exact(std::string_view text);

}  // namespace qv::scan
