#pragma once
// A classification scheme described by the user in plain words: one category per entry,
// "Name: keyword keyword", parsed into categories and the texts embedded as their prototypes.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::organize {

inline constexpr std::size_t kMaxSchemeCategories = 12;
inline constexpr std::size_t kMaxNameChars = 30;
inline constexpr std::size_t kMaxEntryKeywords = 8;

struct SchemeCategory {
  std::string name;
  std::vector<std::string> keywords;
  bool operator==(const SchemeCategory&) const = default;
};

// The texts of one category to embed start at `first` in the shared text list.
struct PrototypeSource {
  std::string id;
  std::string name;
  std::vector<std::string> keywords;
  std::size_t first = 0;
  bool operator==(const PrototypeSource&) const = default;
};

// The pieces of a text between runs of Unicode White_Space, empty ones dropped.
std::vector<std::string> split_at_white_space(std::string_view text);

std::vector<SchemeCategory> parse_scheme_text(std::string_view text);

// First 30 characters, "/" and "\" turned into blanks, white space collapsed. Empty (refused)
// when nothing is left or the result could not serve as one folder name: "." , ".." or a NUL.
std::string clean_category_name(std::string_view name_part);

// At most 8 keywords, cut at blanks, ",", "/", ";", U+3000, "、", "，", "；".
std::vector<std::string> split_scheme_keywords(std::string_view description);

std::pair<std::vector<std::string>, std::vector<PrototypeSource>> build_scheme_prototype_texts(
    const std::vector<SchemeCategory>& categories);

}  // namespace qv::organize
