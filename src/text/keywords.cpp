/*
 * Reduces a free-form query to a few search words without a dictionary or word segmentation.
 * extract_keywords repairs the UTF-8, splits at is_separator, then passes each longer token
 * through cut_out once per stop word, so that scripts written without spaces also break into
 * content words. What is left is filtered by length, by is_stop_word and against earlier results.
 * For example, "帮我找一下合同文件" with min_chars 2 is cut into "找" and "合同文件", and only the second is
 * kept.
 */
#include "text/keywords.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "core/utf8.hpp"

namespace qv::text {

// The size must equal the number of entries: a shortfall would leave empty words at the end, on
// which cut_out would never advance. ASCII entries must be lower case, since only the query side
// is folded. 帮我 stands before 帮 so that no 我 is left over.
const std::array<std::string_view, 227> STOP_WORDS = {
    // Chinese
    "的", "了", "吗", "呢", "吧", "啊", "呀", "哦", "在", "是", "和", "与", "或", "及", "都", "也", "就", "还",
    "要", "会", "能", "可以", "这个", "那个", "这种", "那种", "请", "帮我", "帮", "麻烦", "一下", "一些", "看看",
    "怎么", "怎么样", "如何", "什么", "为啥", "为什么", "哪", "哪个", "哪些", "哪里", "我想", "我需要", "我想要",
    "给我",
    // English
    "the", "a", "an", "and", "or", "of", "to", "for", "with", "is", "are", "was", "were", "be", "been", "this",
    "that", "these", "those", "it", "its", "as", "at", "by", "from", "in", "on", "my", "me", "i", "you", "your",
    "we", "our", "all", "some", "any", "please", "find", "show", "want", "need", "how", "what", "which", "where",
    "who", "when",
    // Japanese
    "の", "は", "が", "を", "に", "で", "と", "か", "も", "や", "て", "た", "など", "これ", "それ", "あの", "です",
    "ます", "から", "まで", "ですが", "検索", "見つけて", "探して", "整理", "全部",
    // Korean
    "에서", "으로", "하고", "그리고", "무엇", "어디", "어떤", "찾아", "찾기", "정리", "정리해", "전체", "모든",
    "주세요", "해줘", "보여줘", "모아",
    // German
    "der", "die", "das", "den", "dem", "des", "ein", "eine", "einen", "einem", "eines", "und", "oder", "mit",
    "für", "von", "zu", "im", "am", "auf", "ist", "sind", "alle", "mein", "meine", "bitte", "finde", "suchen",
    "zeigt", "wie", "wo",
    // Spanish
    "el", "la", "los", "las", "un", "una", "unos", "unas", "y", "o", "de", "del", "al", "en", "con", "por",
    "para", "son", "está", "están", "como", "mi", "mis", "favor", "busca", "buscar", "encontrar", "qué",
    "dónde", "cuál", "cuáles", "que", "todos",
    // French
    "le", "les", "une", "du", "et", "ou", "avec", "pour", "dans", "sur", "sont", "comment", "mon", "ma", "mes",
    "merci", "est", "toute", "trouve", "trouver", "cherche", "chercher", "quel", "quelle", "où",
};

namespace {

// ASCII punctuation counts in full, so "report_2024.pdf" splits into three tokens.
bool is_separator(char32_t c) {
  if (core::is_white_space(c)) return true;
  if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E)) {
    return true;
  }
  switch (c) {
    case 0x00B7: case 0x2014: case 0x2018: case 0x2019: case 0x201C: case 0x201D: case 0x2026:
    case 0x3001: case 0x3002:
    case 0xFF01: case 0xFF08: case 0xFF09: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F:
    case 0xFF3B: case 0xFF3D: case 0xFF5C: case 0xFF5E:
      return true;
    default:
      return c >= 0x300A && c <= 0x3011;
  }
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_ascii_word(std::string_view s) { return std::all_of(s.begin(), s.end(), is_ascii_letter); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds `text` only; `lower` must already be lower case.
bool equals_ascii_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower[i]) return false;
  }
  return true;
}

// The pieces of `part` left when every occurrence of `word` is cut out, empty pieces dropped.
void cut_out(std::string_view part, std::string_view word, bool whole_word, std::vector<std::string>& pieces) {
  std::size_t start = 0, pos = 0;
  auto emit = [&](std::size_t end) {
    if (end > start) pieces.emplace_back(part.substr(start, end - start));
  };
  // Stepping by bytes cannot split a character: both sides are valid UTF-8, where the first byte
  // of a word never equals a continuation byte.
  while (pos + word.size() <= part.size()) {
    bool hit;
    if (whole_word) {
      // Only ASCII letters on either side block a match: "the" stays in "theme" but is cut from
      // "the合同模板".
      hit = equals_ascii_lower(part.substr(pos, word.size()), word) && (pos == 0 || !is_ascii_letter(part[pos - 1])) &&
            (pos + word.size() == part.size() || !is_ascii_letter(part[pos + word.size()]));
    } else {
      hit = part.compare(pos, word.size(), word) == 0;
    }
    if (hit) {
      emit(pos);
      pos += word.size();
      start = pos;
    } else {
      ++pos;
    }
  }
  emit(part.size());
}

// Catches whole stop words that cutting did not remove: tokens too short to be cut, and tokens
// restored after cutting left nothing.
bool is_stop_word(std::string_view part) {
  const bool ascii = std::all_of(part.begin(), part.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  for (std::string_view w : STOP_WORDS) {
    if (part == w || (ascii && equals_ascii_lower(part, w))) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> extract_keywords(std::string_view raw_query, std::size_t min_chars) {
  std::vector<std::string> result;
  // The tokens are views into this string, so it must outlive them and stay unchanged.
  const std::string query = core::to_valid_utf8(raw_query);
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  for (std::size_t i = 0; i < query.size();) {
    std::size_t at = i;
    // next_code_point moves i past the character, so `at` is where the token ends and i is where
    // the next may begin.
    if (is_separator(core::next_code_point(query, i))) {
      if (at > start) tokens.emplace_back(std::string_view(query).substr(start, at - start));
      start = i;
    }
  }
  if (query.size() > start) tokens.emplace_back(std::string_view(query).substr(start));

  std::vector<std::string> parts, next;
  for (std::string_view token : tokens) {
    parts.assign(1, std::string(token));
    // Short tokens stay whole, as cutting would damage real words: 要求 would lose 要 and leave 求.
    if (core::count_chars(token) >= 4) {
      for (std::string_view w : STOP_WORDS) {
        const bool whole_word = is_ascii_word(w);
        next.clear();
        // Each word works on the pieces left by the words before it.
        for (const std::string& p : parts) cut_out(p, w, whole_word, next);
        parts.swap(next);
      }
      std::erase_if(parts, [&](const std::string& p) { return core::count_chars(p) < min_chars; });
      // With nothing long enough left, the whole token gets another chance: "可以看看" comes back and
      // is kept, while "with" comes back and is_stop_word drops it.
      if (parts.empty()) parts.assign(1, std::string(token));
    }
    for (const std::string& p : parts) {
      if (core::count_chars(p) < min_chars) continue;
      if (is_stop_word(p)) continue;
      // Duplicates are compared with exact case, so "PDF" and "pdf" both stay.
      if (std::find(result.begin(), result.end(), p) != result.end()) continue;
      result.push_back(p);
      if (result.size() == MAX_KEYWORDS) return result;
    }
  }
  return result;
}

}  // namespace qv::text
