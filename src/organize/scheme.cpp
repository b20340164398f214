#include "organize/scheme.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace qv::organize {

namespace {

// Cuts valid UTF-8 text at every code point for which `is_cut` holds; the cut points are dropped.
template <class Pred>
std::vector<std::string_view> cut_at(std::string_view s, Pred is_cut) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t c = core::next_code_point(s, i);
    if (is_cut(c)) {
      pieces.push_back(s.substr(start, at - start));
      start = i;
    }
  }
  pieces.push_back(s.substr(start));
  return pieces;
}

bool is_entry_cut(char32_t c) {
  return c == U'\n' || c == U'\r' || c == U',' || c == U';' || c == U'、' || c == U'，' || c == U'；';
}

bool is_keyword_cut(char32_t c) {
  return c == U' ' || c == U',' || c == U'/' || c == U';' || c == 0x3000 || c == U'、' || c == U'，' ||
         c == U'；';
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> split_at_white_space(std::string_view s) {
  std::vector<std::string> pieces;
  for (auto piece : cut_at(s, core::is_white_space))
    if (!piece.empty()) pieces.emplace_back(piece);
  return pieces;
}

std::string clean_category_name(std::string_view name_part) {
  const std::string valid = core::to_valid_utf8(name_part);
  std::string cut(core::first_chars(valid, kMaxNameChars));
  std::replace(cut.begin(), cut.end(), '/', ' ');
  std::replace(cut.begin(), cut.end(), '\\', ' ');
  std::string name = join(split_at_white_space(cut), " ");
  // The name becomes a folder under the file's own folder: these would move files elsewhere.
  if (name == "." || name == ".." || name.find('\0') != std::string::npos) return {};
  return name;
}

std::vector<std::string> split_scheme_keywords(std::string_view description) {
  const std::string valid = core::to_valid_utf8(description);
  std::vector<std::string> keywords;
  for (auto piece : cut_at(valid, is_keyword_cut)) {
    auto t = core::trim_white_space(piece);
    if (t.empty()) continue;
    keywords.emplace_back(t);
    if (keywords.size() == kMaxEntryKeywords) break;
  }
  return keywords;
}

std::vector<SchemeCategory> parse_scheme_text(std::string_view text_in) {
  const std::string valid = core::to_valid_utf8(text_in);
  std::vector<SchemeCategory> list;
  for (auto raw : cut_at(core::trim_white_space(valid), is_entry_cut)) {
    auto entry = core::trim_white_space(raw);
    if (entry.empty()) continue;
    std::string_view name_part = entry, description;
    std::size_t i = 0;
    while (i < entry.size()) {
      std::size_t at = i;
      char32_t c = core::next_code_point(entry, i);
      if (c == U':' || c == U'：') {
        name_part = entry.substr(0, at);
        description = entry.substr(i);
        break;
      }
    }
    std::string name = clean_category_name(core::trim_white_space(name_part));
    if (name.empty()) continue;
    auto keywords = split_scheme_keywords(core::trim_white_space(description));
    auto same = std::find_if(list.begin(), list.end(), [&](const SchemeCategory& c) { return c.name == name; });
    if (same != list.end()) {
      for (auto& k : keywords)
        if (std::find(same->keywords.begin(), same->keywords.end(), k) == same->keywords.end())
          same->keywords.push_back(std::move(k));
    } else if (list.size() < kMaxSchemeCategories) {
      list.push_back({std::move(name), std::move(keywords)});
    }
  }
  return list;
}

std::pair<std::vector<std::string>, std::vector<PrototypeSource>> build_scheme_prototype_texts(
    const std::vector<SchemeCategory>& categories) {
  std::vector<std::string> texts;
  std::vector<PrototypeSource> sources;
  for (std::size_t i = 0; i < categories.size(); ++i) {
    const auto& c = categories[i];
    PrototypeSource src{"custom:" + std::to_string(i), c.name, c.keywords, texts.size()};
    texts.push_back(c.name);
    if (!c.keywords.empty()) {
      texts.push_back(c.name + "相关的文件：" + join(c.keywords, "、"));
      texts.push_back(join(c.keywords, " "));
    } else {
      texts.push_back(c.name + "相关的文件");
    }
    src.keywords.push_back(c.name);
    sources.push_back(std::move(src));
  }
  return {std::move(texts), std::move(sources)};
}

}  // namespace qv::organize
