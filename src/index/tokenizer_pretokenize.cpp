// Pre-tokenisation: added tokens cut out of the text, then Metaspace words.
#include <string>

#include "index/tokenizer_stages.hpp"

namespace qv::index::tokenizer_detail {

// Splits seg.text at every occurrence of one of `tokens`, leftmost match first and the longest
// among those starting there. lstrip/rstrip take neighbouring whitespace into the match;
// single_word needs non-word characters (or the ends) on both sides.
void split_added(const std::vector<AddedToken>& tokens, const Segment& seg, std::vector<Segment>& out) {
  const std::string& s = seg.text;
  size_t emitted = 0;  // bytes of s already handed out
  size_t search = 0;
  auto push_text = [&](size_t b, size_t e) {
    if (e > b) out.push_back({s.substr(b, e - b), std::nullopt, seg.at_start && b == 0});
  };
  // Each token's next valid occurrence at or after `search`, found once and reused until passed,
  // so a long text with many matches is scanned in linear time per token.
  constexpr size_t kUnknown = std::string::npos - 1;
  std::vector<size_t> next(tokens.size(), kUnknown);
  auto find_valid = [&](const AddedToken& t, size_t from) {
    for (size_t p = s.find(t.content, from); p != std::string::npos; p = s.find(t.content, p + 1)) {
      if (!t.single_word) return p;
      bool left_ok = p == 0 || !is_word_cp(decode_before(s, p));
      size_t e = p + t.content.size();
      size_t n = 0;
      bool right_ok = e >= s.size() || !is_word_cp(decode_at(s, e, &n));
      if (left_ok && right_ok) return p;
    }
    return std::string::npos;
  };
  while (search < s.size() && !tokens.empty()) {
    size_t best_pos = std::string::npos;
    const AddedToken* best = nullptr;
    for (size_t k = 0; k < tokens.size(); ++k) {
      const AddedToken& t = tokens[k];
      if (t.content.empty()) continue;
      if (next[k] == kUnknown || (next[k] != std::string::npos && next[k] < search)) next[k] = find_valid(t, search);
      size_t p = next[k];
      if (p == std::string::npos) continue;
      if (p < best_pos || (p == best_pos && t.content.size() > best->content.size())) {
        best_pos = p;
        best = &t;
      }
    }
    if (best == nullptr) break;
    size_t mb = best_pos, me = best_pos + best->content.size();
    if (best->lstrip) {
      size_t start = 0;
      while (mb > emitted && is_space_cp(decode_before(s, mb, &start))) mb = start;
    }
    if (best->rstrip) {
      while (me < s.size()) {
        size_t n = 0;
        if (!is_space_cp(decode_at(s, me, &n))) break;
        me += n;
      }
    }
    push_text(emitted, mb);
    out.push_back({s.substr(mb, me - mb), best->id, seg.at_start && mb == 0});
    emitted = me;
    search = me;
  }
  push_text(emitted, s.size());
}

void metaspace_words(const Metaspace& m, const Segment& part, std::string& word, std::vector<std::string_view>& words) {
  words.clear();
  const std::string& rep = m.replacement;
  word.clear();
  word.reserve(part.text.size() + 8);
  for (char c : part.text) {
    if (c == ' ') {
      word += rep;
    } else {
      word += c;
    }
  }
  bool starts = word.compare(0, rep.size(), rep) == 0;
  if (!starts && (m.prepend == PrependScheme::Always || (m.prepend == PrependScheme::First && part.at_start))) {
    word.insert(0, rep);
  }
  if (!m.split || rep.empty()) {
    words.emplace_back(word);
    return;
  }
  // Each replacement character opens a new word.
  size_t begin = 0;
  for (size_t p = word.find(rep, rep.size() > 0 ? 1 : 0); p != std::string::npos; p = word.find(rep, p + 1)) {
    if (p == begin) continue;
    words.push_back(std::string_view(word).substr(begin, p - begin));
    begin = p;
  }
  words.push_back(std::string_view(word).substr(begin));
}

}  // namespace qv::index::tokenizer_detail
