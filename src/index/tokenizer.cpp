#include "index/tokenizer.hpp"

#include <fcntl.h>
#define ONIG_ESCAPE_UCHAR_COLLISION 1
#include <oniguruma.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/utext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/json.hpp"

namespace qv::index {

namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// UTF-8 steps through ICU's macros. Every text reaching them is valid UTF-8 (encode() repairs
// its input, and normalisers repair their output), so the safe forms never need to substitute.

// Bytes of the character that starts with `lead`.
size_t utf8_len(char lead) { return 1 + U8_COUNT_TRAIL_BYTES(static_cast<uint8_t>(lead)); }

// The code point at byte i, and its length in *len.
char32_t decode_at(std::string_view s, size_t i, size_t* len) {
  int32_t at = static_cast<int32_t>(i), end = static_cast<int32_t>(s.size());
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, end, c);
  *len = static_cast<size_t>(at) - i;
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

bool is_space_cp(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool is_word_cp(char32_t c) { return c == U'_' || u_isalnum(static_cast<UChar32>(c)); }

// The code point that ends just before byte i (i > 0), and the byte where it starts.
char32_t decode_before(std::string_view s, size_t i, size_t* start = nullptr) {
  int32_t at = static_cast<int32_t>(i);
  UChar32 c = 0;
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, at, c);
  if (start) *start = static_cast<size_t>(at);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

// ---------------------------------------------------------------------------------------------
// Oniguruma patterns. Each thread compiles its own copy of a pattern on first use, so no regex
// object or match region is ever shared between threads.

std::once_flag g_onig_once;

void init_onig() {
  std::call_once(g_onig_once, [] {
    OnigEncoding encs[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encs, 1);
  });
}

std::atomic<uint64_t> g_pattern_ids{1};

struct CompiledPattern {
  regex_t* reg = nullptr;
  OnigRegion* region = nullptr;
};

struct ThreadPatterns {
  std::unordered_map<uint64_t, CompiledPattern> map;
  ~ThreadPatterns() {
    for (auto& [id, p] : map) {
      if (p.region) onig_region_free(p.region, 1);
      if (p.reg) onig_free(p.reg);
    }
  }
};

std::expected<regex_t*, std::string> compile_pattern(const std::string& pattern) {
  init_onig();
  regex_t* reg = nullptr;
  OnigErrorInfo einfo{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&reg, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                    ONIG_SYNTAX_ONIGURUMA, &einfo);
  if (rc != ONIG_NORMAL) {
    OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(buf, rc, &einfo);
    return std::unexpected(fmt::format("invalid regex pattern {:?}: {}", pattern,
                                       reinterpret_cast<const char*>(buf)));
  }
  return reg;
}

class Pattern {
 public:
  static std::expected<Pattern, std::string> make(std::string pattern) {
    auto reg = compile_pattern(pattern);
    if (!reg) return std::unexpected(reg.error());
    onig_free(*reg);
    Pattern p;
    p.text_ = std::move(pattern);
    p.id_ = g_pattern_ids.fetch_add(1);
    return p;
  }

  // Calls fn(begin, end) for each non-overlapping match, left to right.
  template <class Fn>
  void for_each_match(std::string_view s, Fn&& fn) const {
    thread_local ThreadPatterns cache;
    auto& slot = cache.map[id_];
    if (slot.reg == nullptr) {
      auto reg = compile_pattern(text_);
      if (!reg) return;  // compiled once already at load time, so this cannot fail
      slot.reg = *reg;
      slot.region = onig_region_new();
    }
    const auto* base = reinterpret_cast<const OnigUChar*>(s.data());
    const auto* end = base + s.size();
    size_t pos = 0;
    while (pos <= s.size()) {
      onig_region_clear(slot.region);
      int r = onig_search(slot.reg, base, end, base + pos, end, slot.region, ONIG_OPTION_NONE);
      if (r < 0) break;
      size_t mb = static_cast<size_t>(slot.region->beg[0]);
      size_t me = static_cast<size_t>(slot.region->end[0]);
      fn(mb, me);
      if (me > mb) {
        pos = me;
      } else {
        if (me >= s.size()) break;
        pos = me + utf8_len(s[me]);
      }
    }
  }

 private:
  std::string text_;
  uint64_t id_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Grapheme clusters through ICU; one break iterator per thread.

struct ThreadBreaker {
  UBreakIterator* bi = nullptr;
  ThreadBreaker() {
    UErrorCode st = U_ZERO_ERROR;
    bi = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &st);
    if (U_FAILURE(st)) bi = nullptr;
  }
  ~ThreadBreaker() {
    if (bi) ubrk_close(bi);
  }
};

// Calls fn(begin, end) per extended grapheme cluster of s.
template <class Fn>
void for_each_grapheme(std::string_view s, Fn&& fn) {
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  thread_local ThreadBreaker breaker;
  if (ascii || breaker.bi == nullptr) {
    // In ASCII text only CR LF forms a cluster of more than one character.
    for (size_t i = 0; i < s.size();) {
      size_t n = (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : ascii ? 1 : utf8_len(s[i]);
      n = std::min(n, s.size() - i);
      fn(i, i + n);
      i += n;
    }
    return;
  }
  UErrorCode st = U_ZERO_ERROR;
  UText ut = UTEXT_INITIALIZER;
  utext_openUTF8(&ut, s.data(), static_cast<int64_t>(s.size()), &st);
  ubrk_setUText(breaker.bi, &ut, &st);
  if (U_FAILURE(st)) {
    utext_close(&ut);
    for (size_t i = 0; i < s.size();) {
      size_t n = std::min(utf8_len(s[i]), s.size() - i);
      fn(i, i + n);
      i += n;
    }
    return;
  }
  int32_t prev = ubrk_first(breaker.bi);
  for (int32_t next = ubrk_next(breaker.bi); next != UBRK_DONE; next = ubrk_next(breaker.bi)) {
    fn(static_cast<size_t>(prev), static_cast<size_t>(next));
    prev = next;
  }
  // Detach the iterator from this call's text before it goes out of scope.
  UText empty = UTEXT_INITIALIZER;
  utext_openUTF8(&empty, "", 0, &st);
  ubrk_setUText(breaker.bi, &empty, &st);
  utext_close(&empty);
  utext_close(&ut);
}

// ---------------------------------------------------------------------------------------------
// The Precompiled normaliser: a darts-clone double array mapping byte strings to replacement
// strings, as SentencePiece stores it.

class CharsMap {
 public:
  static std::expected<CharsMap, std::string> parse(std::string_view blob) {
    if (blob.size() < 4) return std::unexpected("precompiled_charsmap is too short");
    uint32_t trie_bytes = read_u32(blob, 0);
    if (trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4) {
      return std::unexpected("precompiled_charsmap has an invalid trie size");
    }
    CharsMap m;
    m.units_.resize(trie_bytes / 4);
    for (size_t i = 0; i < m.units_.size(); ++i) m.units_[i] = read_u32(blob, 4 + i * 4);
    m.normalized_.assign(blob.substr(4 + trie_bytes));
    if (m.units_.empty()) return std::unexpected("precompiled_charsmap has an empty trie");
    return m;
  }

  // The replacement of the shortest key that is a prefix of `key`, if any.
  std::optional<std::string_view> transform(std::string_view key) const {
    size_t pos = offset(units_[0]);
    for (unsigned char c : key) {
      if (c == 0) break;
      pos ^= c;
      if (pos >= units_.size()) return std::nullopt;
      uint32_t unit = units_[pos];
      if (label(unit) != c) return std::nullopt;
      pos ^= offset(unit);
      if (pos >= units_.size()) return std::nullopt;
      if (has_leaf(unit)) {
        uint32_t value = units_[pos] & 0x7FFFFFFFu;
        if (value >= normalized_.size()) return std::nullopt;
        std::string_view rest(normalized_);
        rest.remove_prefix(value);
        size_t nul = rest.find('\0');
        return rest.substr(0, nul);
      }
    }
    return std::nullopt;
  }

 private:
  static uint32_t read_u32(std::string_view b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
  }
  static size_t offset(uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }
  static uint32_t label(uint32_t u) { return u & ((1u << 31) | 0xFFu); }
  static bool has_leaf(uint32_t u) { return ((u >> 8) & 1u) != 0; }

  std::vector<uint32_t> units_;
  std::string normalized_;
};

std::expected<std::string, std::string> base64_decode(std::string_view in) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\n' && c != '\r' && c != ' ') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::unexpected("invalid base64 in precompiled_charsmap");
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::unexpected("invalid base64 in precompiled_charsmap");
  size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Normalisers.

struct PrecompiledStep {
  std::shared_ptr<const CharsMap> map;
};
struct ReplaceStringStep {
  std::string from, to;
};
struct ReplaceRegexStep {
  Pattern pattern;
  std::string to;
};
struct StripStep {
  bool left = false, right = true;
};
using NormStep = std::variant<PrecompiledStep, ReplaceStringStep, ReplaceRegexStep, StripStep>;

std::string apply_step(const PrecompiledStep& st, std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for_each_grapheme(s, [&](size_t b, size_t e) {
    std::string_view g = s.substr(b, e - b);
    if (g.size() < 6) {
      if (auto rep = st.map->transform(g)) {
        out.append(*rep);
        return;
      }
    }
    for (size_t i = 0; i < g.size();) {
      size_t n = std::min(utf8_len(g[i]), g.size() - i);
      std::string_view ch = g.substr(i, n);
      if (auto rep = st.map->transform(ch)) {
        out.append(*rep);
      } else {
        out.append(ch);
      }
      i += n;
    }
  });
  // Replacement strings come from the file; the rest of the pipeline reads only valid UTF-8.
  if (!core::is_valid_utf8(out)) out = core::to_valid_utf8(out);
  return out;
}

std::string apply_step(const ReplaceStringStep& st, std::string_view s) {
  if (st.from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  for (size_t hit = s.find(st.from); hit != std::string_view::npos; hit = s.find(st.from, pos)) {
    out.append(s.substr(pos, hit - pos));
    out.append(st.to);
    pos = hit + st.from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::string apply_step(const ReplaceRegexStep& st, std::string_view s) {
  std::string out;
  size_t pos = 0;
  st.pattern.for_each_match(s, [&](size_t b, size_t e) {
    out.append(s.substr(pos, b - pos));
    out.append(st.to);
    pos = e;
  });
  out.append(s.substr(pos));
  return out;
}

std::string apply_step(const StripStep& st, std::string_view s) {
  size_t b = 0, e = s.size();
  if (st.left) {
    while (b < e) {
      size_t n = 0;
      char32_t c = decode_at(s, b, &n);
      if (!is_space_cp(c)) break;
      b += n;
    }
  }
  if (st.right) {
    while (e > b) {
      size_t start = 0;
      if (!is_space_cp(decode_before(s, e, &start))) break;
      e = start;
    }
  }
  return std::string(s.substr(b, e - b));
}

// ---------------------------------------------------------------------------------------------
// Piece lookup: a byte trie with a direct table for the first byte and sorted edges below it.

class PieceTrie {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  // Built with an explicit work list: a file may hold pieces of any length, and a recursion as
  // deep as the longest piece could overflow the stack.
  void build(const std::vector<std::pair<std::string, uint32_t>>& v) {
    nodes_.assign(1, Node{});
    edges_.clear();
    struct Work {
      uint32_t node;
      size_t lo, hi, depth;
    };
    std::vector<Work> work = {{0, 0, v.size(), 0}};
    std::vector<std::pair<size_t, size_t>> groups;
    while (!work.empty()) {
      auto [node, lo, hi, depth] = work.back();
      work.pop_back();
      if (lo < hi && v[lo].first.size() == depth) {
        nodes_[node].id = v[lo].second;
        ++lo;
      }
      // Group the rest by the byte at `depth`; the list is sorted, so groups are contiguous.
      groups.clear();
      for (size_t i = lo; i < hi;) {
        unsigned char c = static_cast<unsigned char>(v[i].first[depth]);
        size_t j = i + 1;
        while (j < hi && static_cast<unsigned char>(v[j].first[depth]) == c) ++j;
        groups.emplace_back(i, j);
        i = j;
      }
      bool dense = depth == 0;
      uint32_t first = static_cast<uint32_t>(edges_.size());
      nodes_[node].first_edge = first;
      if (dense) {
        nodes_[node].edge_count = 256;
        for (int c = 0; c < 256; ++c) edges_.push_back({static_cast<unsigned char>(c), kNone});
      } else {
        nodes_[node].edge_count = static_cast<uint32_t>(groups.size());
        for (auto& g : groups) edges_.push_back({static_cast<unsigned char>(v[g.first].first[depth]), kNone});
      }
      for (size_t k = 0; k < groups.size(); ++k) {
        unsigned char c = static_cast<unsigned char>(v[groups[k].first].first[depth]);
        uint32_t child = static_cast<uint32_t>(nodes_.size());
        nodes_.push_back({});
        edges_[first + (dense ? c : k)].child = child;
        work.push_back({child, groups[k].first, groups[k].second, depth + 1});
      }
    }
  }

  // Calls fn(length_in_bytes, id) for each piece that is a prefix of s, shortest first.
  template <class Fn>
  void prefixes(std::string_view s, Fn&& fn) const {
    uint32_t node = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      node = child(node, static_cast<unsigned char>(s[i]));
      if (node == kNone) return;
      if (nodes_[node].id != kNone) fn(i + 1, nodes_[node].id);
    }
  }

 private:
  struct Node {
    uint32_t first_edge = 0;
    uint32_t edge_count = 0;
    uint32_t id = kNone;
  };
  struct Edge {
    unsigned char label;
    uint32_t child;
  };

  uint32_t child(uint32_t node, unsigned char c) const {
    const Node& n = nodes_[node];
    auto begin = edges_.begin() + n.first_edge;
    auto end = begin + n.edge_count;
    if (n.edge_count == 256) return begin[c].child;
    if (n.edge_count <= 8) {
      for (auto e = begin; e != end; ++e) {
        if (e->label == c) return e->child;
      }
      return kNone;
    }
    auto it = std::lower_bound(begin, end, c, [](const Edge& e, unsigned char v) { return e.label < v; });
    if (it == end || it->label != c) return kNone;
    return it->child;
  }

  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
};

// ---------------------------------------------------------------------------------------------

struct AddedToken {
  uint32_t id = 0;
  std::string content;
  bool single_word = false, lstrip = false, rstrip = false, normalized = false;
};

enum class PrependScheme { Always, First, Never };

struct Metaspace {
  std::string replacement = "\xE2\x96\x81";  // U+2581
  PrependScheme prepend = PrependScheme::Always;
  bool split = true;
};

struct TemplatePiece {
  bool is_sequence = false;
  std::vector<uint32_t> ids;  // the special token's ids
  uint32_t type_id = 0;
};

struct Truncation {
  size_t max_length = 512;
  bool from_left = false;
};

struct Padding {
  std::optional<size_t> fixed;  // none: BatchLongest
  bool left = false;
  size_t multiple_of = 0;
  uint32_t pad_id = 0, pad_type_id = 0;
};

struct Segment {
  std::string text;
  std::optional<uint32_t> token;  // an added token's id, already resolved
  bool at_start = false;          // begins at offset 0 of the original text
};

std::string json_kind(const json& j) { return j.is_object() ? j.value("type", std::string{}) : std::string{}; }

}  // namespace

struct Tokenizer::Impl {
  // model
  std::vector<double> scores;  // kept as read: rounding them would move near-ties
  std::unordered_map<std::string, uint32_t> piece_ids;
  PieceTrie trie;
  std::optional<uint32_t> unk_id;
  bool byte_fallback = false;
  bool fuse_unk = true;
  double unk_score = 0;
  size_t vocab = 0;

  std::vector<AddedToken> added;  // matched on the raw text (normalized == false)
  std::vector<AddedToken> added_normalized;
  std::vector<NormStep> normalizer;
  std::optional<Metaspace> metaspace;
  std::vector<TemplatePiece> single_template;
  bool has_post_processor = false;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;

  std::string normalize(std::string_view s) const {
    std::string cur(s);
    for (const auto& step : normalizer) {
      cur = std::visit([&](const auto& st) { return apply_step(st, cur); }, step);
    }
    return cur;
  }

  static void split_added(const std::vector<AddedToken>& tokens, const Segment& seg, std::vector<Segment>& out);
  std::expected<void, std::string> unigram(std::string_view word, std::vector<uint32_t>& ids) const;
  std::expected<Encoding, std::string> encode(std::string_view text, bool add_special) const;
};

// Splits seg.text at every occurrence of one of `tokens`, leftmost match first and the longest
// among those starting there. lstrip/rstrip take neighbouring whitespace into the match;
// single_word needs non-word characters (or the ends) on both sides.
void Tokenizer::Impl::split_added(const std::vector<AddedToken>& tokens, const Segment& seg,
                                  std::vector<Segment>& out) {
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

std::expected<void, std::string> Tokenizer::Impl::unigram(std::string_view w, std::vector<uint32_t>& ids) const {
  if (w.empty()) return {};
  struct Best {
    double score = 0;
    size_t start = std::string::npos;
    uint32_t id = 0;
    bool unk = false;
  };
  thread_local std::vector<Best> lattice;
  lattice.assign(w.size() + 1, Best{});
  lattice[0].start = 0;
  for (size_t at = 0; at < w.size();) {
    size_t mblen = std::min(utf8_len(w[at]), w.size() - at);
    double here = lattice[at].score;
    bool single = false;
    trie.prefixes(w.substr(at), [&](size_t len, uint32_t id) {
      Best& target = lattice[at + len];
      double cand = here + scores[id];
      if (target.start == std::string::npos || cand > target.score) {
        target = {cand, at, id, false};
      }
      if (len == mblen) single = true;
    });
    if (!single) {
      Best& target = lattice[at + mblen];
      double cand = here + unk_score;
      if (target.start == std::string::npos || cand > target.score) {
        target = {cand, at, unk_id.value_or(0), true};
      }
    }
    at += mblen;
  }
  // Walk back from the end; runs of unknown pieces are fused into one token.
  thread_local std::vector<std::pair<size_t, size_t>> spans;  // [start, end) per token
  thread_local std::vector<int> kinds;                        // 1 = unknown, 0 = known
  thread_local std::vector<uint32_t> known_ids;
  spans.clear();
  kinds.clear();
  known_ids.clear();
  for (size_t end = w.size(); end > 0;) {
    const Best& b = lattice[end];
    bool unk = b.unk || (unk_id && b.id == *unk_id);
    if (unk && fuse_unk && !kinds.empty() && kinds.back() == 1) {
      spans.back().first = b.start;
    } else {
      spans.emplace_back(b.start, end);
      kinds.push_back(unk ? 1 : 0);
      known_ids.push_back(b.id);
    }
    end = b.start;
  }
  // A very long word should not leave its lattice allocated on this thread for good.
  if (w.size() > (1u << 16)) std::vector<Best>().swap(lattice);
  for (size_t k = spans.size(); k-- > 0;) {
    if (kinds[k] == 0) {
      ids.push_back(known_ids[k]);
      continue;
    }
    std::string piece(w.substr(spans[k].first, spans[k].second - spans[k].first));
    if (auto it = piece_ids.find(piece); it != piece_ids.end()) {
      ids.push_back(it->second);
      continue;
    }
    if (byte_fallback) {
      std::vector<uint32_t> bytes;
      for (unsigned char c : piece) {
        auto it = piece_ids.find(fmt::format("<0x{:02X}>", c));
        if (it == piece_ids.end()) break;
        bytes.push_back(it->second);
      }
      if (bytes.size() == piece.size()) {
        ids.insert(ids.end(), bytes.begin(), bytes.end());
        continue;
      }
    }
    if (!unk_id) return std::unexpected("Encountered an unknown token but `unk_id` is missing");
    ids.push_back(*unk_id);
  }
  return {};
}

std::expected<Encoding, std::string> Tokenizer::Impl::encode(std::string_view raw, bool add_special) const {
  std::string text = core::is_valid_utf8(raw) ? std::string(raw) : core::to_valid_utf8(raw);

  std::vector<Segment> segments;
  split_added(added, Segment{text, std::nullopt, true}, segments);

  std::vector<uint32_t> ids;
  for (auto& seg : segments) {
    if (seg.token) {
      ids.push_back(*seg.token);
      continue;
    }
    Segment norm{normalize(seg.text), std::nullopt, seg.at_start};
    std::vector<Segment> parts;
    split_added(added_normalized, norm, parts);
    for (auto& part : parts) {
      if (part.token) {
        ids.push_back(*part.token);
        continue;
      }
      if (part.text.empty()) continue;
      if (!metaspace) {
        if (auto r = unigram(part.text, ids); !r) return std::unexpected(r.error());
        continue;
      }
      const std::string& rep = metaspace->replacement;
      std::string word;
      word.reserve(part.text.size() + 8);
      for (char c : part.text) {
        if (c == ' ') {
          word += rep;
        } else {
          word += c;
        }
      }
      bool starts = word.compare(0, rep.size(), rep) == 0;
      if (!starts && (metaspace->prepend == PrependScheme::Always ||
                      (metaspace->prepend == PrependScheme::First && part.at_start))) {
        word.insert(0, rep);
      }
      if (!metaspace->split || rep.empty()) {
        if (auto r = unigram(word, ids); !r) return std::unexpected(r.error());
        continue;
      }
      // Each replacement character opens a new word.
      size_t begin = 0;
      for (size_t p = word.find(rep, rep.size() > 0 ? 1 : 0); p != std::string::npos; p = word.find(rep, p + 1)) {
        if (p == begin) continue;
        if (auto r = unigram(std::string_view(word).substr(begin, p - begin), ids); !r) return std::unexpected(r.error());
        begin = p;
      }
      if (auto r = unigram(std::string_view(word).substr(begin), ids); !r) return std::unexpected(r.error());
    }
  }

  size_t added_count = 0;
  if (add_special && has_post_processor) {
    for (const auto& p : single_template) {
      if (!p.is_sequence) added_count += p.ids.size();
    }
  }
  if (truncation) {
    size_t limit = truncation->max_length > added_count ? truncation->max_length - added_count : 0;
    if (ids.size() > limit) {
      if (truncation->from_left) {
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(limit));
      } else {
        ids.resize(limit);
      }
    }
  }

  Encoding enc;
  if (add_special && has_post_processor) {
    for (const auto& p : single_template) {
      if (p.is_sequence) {
        enc.ids.insert(enc.ids.end(), ids.begin(), ids.end());
        enc.type_ids.insert(enc.type_ids.end(), ids.size(), p.type_id);
      } else {
        enc.ids.insert(enc.ids.end(), p.ids.begin(), p.ids.end());
        enc.type_ids.insert(enc.type_ids.end(), p.ids.size(), p.type_id);
      }
    }
  } else {
    enc.ids = std::move(ids);
    enc.type_ids.assign(enc.ids.size(), 0);
  }
  enc.attention_mask.assign(enc.ids.size(), 1);

  if (padding) {
    size_t target = padding->fixed.value_or(enc.ids.size());
    if (padding->multiple_of > 0 && target % padding->multiple_of != 0) {
      target += padding->multiple_of - target % padding->multiple_of;
    }
    if (target > enc.ids.size()) {
      size_t n = target - enc.ids.size();
      auto pad = [&](std::vector<uint32_t>& v, uint32_t value) {
        if (padding->left) {
          v.insert(v.begin(), n, value);
        } else {
          v.insert(v.end(), n, value);
        }
      };
      pad(enc.ids, padding->pad_id);
      pad(enc.type_ids, padding->pad_type_id);
      pad(enc.attention_mask, 0);
    }
  }
  return enc;
}

// ---------------------------------------------------------------------------------------------
// Loading.

namespace {

using Impl = Tokenizer::Impl;
using Err = std::unexpected<std::string>;

std::expected<void, std::string> read_normalizer(const json& j, Impl& t) {
  if (j.is_null()) return {};
  std::string kind = json_kind(j);
  if (kind == "Sequence") {
    if (!j.contains("normalizers") || !j["normalizers"].is_array()) return Err("Sequence normalizer without a list");
    for (const auto& n : j["normalizers"]) {
      if (auto r = read_normalizer(n, t); !r) return r;
    }
    return {};
  }
  if (kind == "Precompiled") {
    const json& cm = j.contains("precompiled_charsmap") ? j["precompiled_charsmap"] : json();
    if (cm.is_null()) return {};  // an empty map normalises nothing
    if (!cm.is_string()) return Err("precompiled_charsmap is not a string");
    auto blob = base64_decode(cm.get_ref<const std::string&>());
    if (!blob) return Err(blob.error());
    if (blob->empty()) return {};
    auto map = CharsMap::parse(*blob);
    if (!map) return Err(map.error());
    t.normalizer.emplace_back(PrecompiledStep{std::make_shared<const CharsMap>(std::move(*map))});
    return {};
  }
  if (kind == "Replace") {
    if (!j.contains("pattern") || !j["pattern"].is_object() || !j.contains("content") || !j["content"].is_string()) {
      return Err("Replace normalizer needs a pattern and a content");
    }
    const json& p = j["pattern"];
    std::string to = j["content"];
    if (p.contains("String") && p["String"].is_string()) {
      t.normalizer.emplace_back(ReplaceStringStep{p["String"], to});
      return {};
    }
    if (p.contains("Regex") && p["Regex"].is_string()) {
      auto pat = Pattern::make(p["Regex"]);
      if (!pat) return Err(pat.error());
      t.normalizer.emplace_back(ReplaceRegexStep{std::move(*pat), to});
      return {};
    }
    return Err("Replace pattern must be String or Regex");
  }
  if (kind == "Strip") {
    StripStep s;
    s.left = j.value("strip_left", false);
    s.right = j.value("strip_right", true);
    t.normalizer.emplace_back(s);
    return {};
  }
  return Err(fmt::format("unsupported normalizer type {:?}", kind));
}

std::expected<void, std::string> read_pre_tokenizer(const json& j, Impl& t) {
  if (j.is_null()) return {};
  std::string kind = json_kind(j);
  if (kind == "Sequence" && j.contains("pretokenizers") && j["pretokenizers"].is_array() &&
      j["pretokenizers"].size() == 1) {
    return read_pre_tokenizer(j["pretokenizers"][0], t);
  }
  if (kind != "Metaspace") return Err(fmt::format("unsupported pre_tokenizer type {:?}", kind));
  Metaspace m;
  if (j.contains("replacement")) {
    if (!j["replacement"].is_string()) return Err("Metaspace replacement is not a string");
    m.replacement = j["replacement"];
    size_t n = 0;
    if (m.replacement.empty() || !core::is_valid_utf8(m.replacement) ||
        (decode_at(m.replacement, 0, &n), n != m.replacement.size())) {
      return Err("Metaspace replacement must be one character");
    }
  }
  if (j.contains("prepend_scheme") && j["prepend_scheme"].is_string()) {
    std::string s = j["prepend_scheme"];
    if (s == "always") {
      m.prepend = PrependScheme::Always;
    } else if (s == "first") {
      m.prepend = PrependScheme::First;
    } else if (s == "never") {
      m.prepend = PrependScheme::Never;
    } else {
      return Err(fmt::format("unknown prepend_scheme {:?}", s));
    }
  } else if (j.contains("add_prefix_space")) {
    m.prepend = j.value("add_prefix_space", true) ? PrependScheme::Always : PrependScheme::Never;
  }
  m.split = j.value("split", true);
  t.metaspace = m;
  return {};
}

// A non-negative integer, however the JSON reader stored it.
bool is_count(const json& j) { return j.is_number_unsigned() || (j.is_number_integer() && j.get<int64_t>() >= 0); }

std::expected<uint32_t, std::string> read_u32(const json& j, const char* what) {
  if (!is_count(j) || j.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
    return Err(fmt::format("{} is not a valid id", what));
  }
  return j.get<uint32_t>();
}

std::expected<void, std::string> read_post_processor(const json& j, Impl& t) {
  if (j.is_null()) return {};
  std::string kind = json_kind(j);
  t.has_post_processor = true;
  if (kind == "TemplateProcessing") {
    if (!j.contains("single") || !j["single"].is_array()) return Err("TemplateProcessing needs a single template");
    const json& specials = j.contains("special_tokens") ? j["special_tokens"] : json::object();
    for (const auto& item : j["single"]) {
      TemplatePiece p;
      if (item.contains("Sequence")) {
        p.is_sequence = true;
        p.type_id = item["Sequence"].value("type_id", 0u);
      } else if (item.contains("SpecialToken")) {
        const json& st = item["SpecialToken"];
        std::string name = st.value("id", std::string{});
        p.type_id = st.value("type_id", 0u);
        if (!specials.contains(name) || !specials[name].contains("ids") || !specials[name]["ids"].is_array()) {
          return Err(fmt::format("missing special token {:?} in the template", name));
        }
        for (const auto& id : specials[name]["ids"]) {
          auto v = read_u32(id, "special token id");
          if (!v) return Err(v.error());
          p.ids.push_back(*v);
        }
      } else {
        return Err("unknown template piece");
      }
      t.single_template.push_back(std::move(p));
    }
    return {};
  }
  if (kind == "RobertaProcessing" || kind == "BertProcessing") {
    auto token_id = [&](const char* key) -> std::expected<uint32_t, std::string> {
      if (!j.contains(key) || !j[key].is_array() || j[key].size() != 2) return Err(fmt::format("{} needs {}", kind, key));
      return read_u32(j[key][1], key);
    };
    auto cls = token_id("cls");
    if (!cls) return Err(cls.error());
    auto sep = token_id("sep");
    if (!sep) return Err(sep.error());
    t.single_template = {{false, {*cls}, 0}, {true, {}, 0}, {false, {*sep}, 0}};
    return {};
  }
  return Err(fmt::format("unsupported post_processor type {:?}", kind));
}

std::expected<void, std::string> read_model(const json& j, Impl& t) {
  if (!j.is_object()) return Err("model is missing");
  std::string kind = json_kind(j);
  if (!kind.empty() && kind != "Unigram") return Err(fmt::format("unsupported model type {:?}", kind));
  if (!j.contains("vocab") || !j["vocab"].is_array()) return Err("Unigram model without a vocab");
  const json& vocab = j["vocab"];
  if (vocab.empty()) return Err("Unigram model with an empty vocab");
  if (vocab.size() > std::numeric_limits<uint32_t>::max() / 2) return Err("vocab too large");
  t.vocab = vocab.size();
  t.scores.resize(vocab.size());
  std::vector<std::pair<std::string, uint32_t>> pieces;
  pieces.reserve(vocab.size());
  double min_score = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < vocab.size(); ++i) {
    const json& e = vocab[i];
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number()) {
      return Err(fmt::format("vocab entry {} is not [piece, score]", i));
    }
    const std::string& piece = e[0].get_ref<const std::string&>();
    double score = e[1].get<double>();
    t.scores[i] = score;
    min_score = std::min(min_score, score);
    t.piece_ids[piece] = static_cast<uint32_t>(i);  // a repeated piece maps to its last id
    if (!piece.empty()) pieces.emplace_back(piece, static_cast<uint32_t>(i));
  }
  std::stable_sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Keep the last id of equal pieces, like the lookup map.
  std::vector<std::pair<std::string, uint32_t>> unique;
  unique.reserve(pieces.size());
  for (auto& p : pieces) {
    if (!unique.empty() && unique.back().first == p.first) {
      unique.back().second = p.second;
    } else {
      unique.push_back(std::move(p));
    }
  }
  t.trie.build(unique);
  t.unk_score = min_score - 10.0;
  if (j.contains("unk_id") && !j["unk_id"].is_null()) {
    auto u = read_u32(j["unk_id"], "unk_id");
    if (!u) return Err(u.error());
    if (*u >= vocab.size()) return Err("unk_id is outside the vocab");
    t.unk_id = *u;
  }
  t.byte_fallback = j.value("byte_fallback", false);
  return {};
}

std::expected<void, std::string> read_added_tokens(const json& j, Impl& t) {
  if (j.is_null()) return {};
  if (!j.is_array()) return Err("added_tokens is not a list");
  for (const auto& e : j) {
    AddedToken a;
    auto id = read_u32(e.value("id", json()), "added token id");
    if (!id) return Err(id.error());
    a.id = *id;
    if (!e.contains("content") || !e["content"].is_string()) return Err("added token without content");
    a.content = e["content"];
    a.single_word = e.value("single_word", false);
    a.lstrip = e.value("lstrip", false);
    a.rstrip = e.value("rstrip", false);
    a.normalized = e.value("normalized", !e.value("special", false));
    (a.normalized ? t.added_normalized : t.added).push_back(std::move(a));
  }
  return {};
}

std::expected<void, std::string> read_truncation(const json& j, Impl& t) {
  if (j.is_null()) return {};
  Truncation tr;
  if (!j.contains("max_length") || !is_count(j["max_length"])) return Err("truncation needs max_length");
  tr.max_length = j["max_length"].get<size_t>();
  tr.from_left = j.value("direction", std::string("Right")) == "Left";
  t.truncation = tr;
  return {};
}

std::expected<void, std::string> read_padding(const json& j, Impl& t) {
  if (j.is_null()) return {};
  Padding p;
  const json& s = j.contains("strategy") ? j["strategy"] : json("BatchLongest");
  if (s.is_object() && s.contains("Fixed") && is_count(s["Fixed"])) {
    p.fixed = s["Fixed"].get<size_t>();
  } else if (!(s.is_string() && s == "BatchLongest")) {
    return Err("unknown padding strategy");
  }
  p.left = j.value("direction", std::string("Right")) == "Left";
  if (j.contains("pad_to_multiple_of") && is_count(j["pad_to_multiple_of"])) {
    p.multiple_of = j["pad_to_multiple_of"].get<size_t>();
  }
  auto id = read_u32(j.value("pad_id", json(0)), "pad_id");
  if (!id) return Err(id.error());
  p.pad_id = *id;
  auto tid = read_u32(j.value("pad_type_id", json(0)), "pad_type_id");
  if (!tid) return Err(tid.error());
  p.pad_type_id = *tid;
  t.padding = p;
  return {};
}

}  // namespace

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;

std::expected<Encoding, std::string> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  try {
    return impl_->encode(text, add_special_tokens);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::shared_ptr<const Tokenizer>, std::string> Tokenizer::from_json(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Err("the file is not valid JSON");
  if (!j.is_object()) return Err("the file does not hold a JSON object");
  auto impl = std::make_unique<Impl>();
  try {
    auto field = [&](const char* k) -> const json& {
      static const json null_value;
      return j.contains(k) ? j[k] : null_value;
    };
    if (auto r = read_model(field("model"), *impl); !r) return Err(r.error());
    if (auto r = read_added_tokens(field("added_tokens"), *impl); !r) return Err(r.error());
    if (auto r = read_normalizer(field("normalizer"), *impl); !r) return Err(r.error());
    if (auto r = read_pre_tokenizer(field("pre_tokenizer"), *impl); !r) return Err(r.error());
    if (auto r = read_post_processor(field("post_processor"), *impl); !r) return Err(r.error());
    if (auto r = read_truncation(field("truncation"), *impl); !r) return Err(r.error());
    if (auto r = read_padding(field("padding"), *impl); !r) return Err(r.error());
  } catch (const std::exception& e) {
    return Err(std::string("malformed tokenizer: ") + e.what());
  }
  return std::make_shared<const Tokenizer>(std::move(impl));
}

std::expected<std::shared_ptr<const Tokenizer>, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  auto f = core::open_regular_file(path);
  if (!f) {
    if (errno == EISDIR || errno == EINVAL) return Err(fmt::format("{}: not a regular file", path.string()));
    return Err(fmt::format("{}: {}", path.string(), core::errno_text(errno)));
  }
  auto data = core::read_up_to(f->fd.get(), f->size);
  if (!data) return Err(fmt::format("{}: {}", path.string(), core::errno_text(errno)));
  return from_json(*data);
}

}  // namespace qv::index
