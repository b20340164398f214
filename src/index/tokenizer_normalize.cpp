// Normalisation: the Precompiled table, Replace (string or Oniguruma pattern) and Strip steps.
#define ONIG_ESCAPE_UCHAR_COLLISION 1
#include <oniguruma.h>
#include <openssl/evp.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "index/tokenizer_stages.hpp"

namespace qv::index::tokenizer_detail {

namespace {

// Guards the library's process-wide initialisation, since several threads may compile their first
// pattern at once.
std::once_flag g_onig_once;

void init_onig() {
  std::call_once(g_onig_once, [] {
    OnigEncoding encs[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encs, 1);
  });
}

// Source of the keys of the per-thread caches. Numbers are handed out by an atomic counter and not
// given back, so the entry of a destroyed pattern is not taken for that of a newer one.
std::atomic<uint64_t> g_pattern_ids{1};

// Plain handles without a destructor of their own; ThreadPatterns frees them.
struct CompiledPattern {
  regex_t* reg = nullptr;
  OnigRegion* region = nullptr;
};

// One thread's compiled patterns. Each thread has its own because a search writes its result into
// the region, which concurrent searches could not share. Entries are not removed one by one: they
// last until the thread ends, even if the pattern is gone.
struct ThreadPatterns {
  std::unordered_map<uint64_t, CompiledPattern> map;
  ~ThreadPatterns() {
    for (auto& [id, p] : map) {
      if (p.region) onig_region_free(p.region, 1);
      if (p.reg) onig_free(p.reg);
    }
  }
};

// The caller owns the returned regex and must release it with onig_free.
core::Result<regex_t*> compile_pattern(const std::string& pattern) {
  init_onig();
  regex_t* reg = nullptr;
  OnigErrorInfo einfo{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&reg, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                    ONIG_SYNTAX_ONIGURUMA, &einfo);
  if (rc != ONIG_NORMAL) {
    OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(buf, rc, &einfo);
    return std::unexpected(core::AppErrorKind::other(
        fmt::format("invalid regex pattern {:?}: {}", pattern, reinterpret_cast<const char*>(buf))));
  }
  return reg;
}

}  // namespace

core::Result<Pattern> Pattern::make(std::string pattern) {
  regex_t* reg = QV_TRY(compile_pattern(pattern));
  // This compilation only proves the pattern valid. The object keeps the text and an id, and each
  // thread compiles its own copy at first use.
  onig_free(reg);
  Pattern p;
  p.text_ = std::move(pattern);
  p.id_ = g_pattern_ids.fetch_add(1);
  return p;
}

// Reports non-overlapping matches from left to right as byte ranges of s. The ranges ascend, which
// lets the replace step copy the gaps between them.
void Pattern::for_each_match(std::string_view s, const std::function<void(size_t, size_t)>& fn) const {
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
  // The end position itself is searched too, so an empty match there is found. The pattern x* on
  // "ab" yields (0,0), (1,1) and (2,2).
  while (pos <= s.size()) {
    onig_region_clear(slot.region);
    // The search starts at pos but is given the whole string, so anchors and look-behind still see
    // the text before pos.
    int r = onig_search(slot.reg, base, end, base + pos, end, slot.region, ONIG_OPTION_NONE);
    if (r < 0) break;
    size_t mb = static_cast<size_t>(slot.region->beg[0]);
    size_t me = static_cast<size_t>(slot.region->end[0]);
    fn(mb, me);
    if (me > mb) {
      pos = me;
    } else {
      if (me >= s.size()) break;
      // An empty match does not move the position, so step over one whole character; otherwise the
      // same match would be found forever.
      pos = me + utf8_len(s[me]);
    }
  }
}

namespace {

// ---------------------------------------------------------------------------------------------
// Grapheme clusters through ICU; one break iterator per thread.

struct ThreadBreaker {
  // Stays null if ICU cannot open the iterator; for_each_grapheme then steps by code point.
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
  // Pure ASCII needs no ICU call.
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  thread_local ThreadBreaker breaker;
  if (ascii || breaker.bi == nullptr) {
    // In ASCII text only CR LF forms a cluster of more than one character.
    for (size_t i = 0; i < s.size();) {
      size_t n = (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : ascii ? 1 : utf8_len(s[i]);
      // Keeps a lead byte near the end from reaching past the string.
      n = std::min(n, s.size() - i);
      fn(i, i + n);
      i += n;
    }
    return;
  }
  UErrorCode st = U_ZERO_ERROR;
  UText ut = UTEXT_INITIALIZER;
  // Opened as UTF-8 text, the iterator reports boundaries as byte offsets, which fit s directly.
  utext_openUTF8(&ut, s.data(), static_cast<int64_t>(s.size()), &st);
  ubrk_setUText(breaker.bi, &ut, &st);
  // If ICU refuses the text, each code point counts as its own cluster, so no text is lost.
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// The Precompiled normaliser: a darts-clone double array mapping byte strings to replacement
// strings, as SentencePiece stores it.

class CharsMap {
 public:
  // The blob is a four-byte little-endian trie size, the trie units, then the replacement strings.
  // A size of 8 means two units in bytes 4 to 11 and strings from byte 12 on.
  static core::Result<CharsMap> parse(std::string_view blob) {
    if (blob.size() < 4) return std::unexpected(core::AppErrorKind::other("precompiled_charsmap is too short"));
    uint32_t trie_bytes = read_u32(blob, 0);
    // The size must be whole units and fit in the blob, or the reads below would run past its end.
    if (trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4) {
      return std::unexpected(core::AppErrorKind::other("precompiled_charsmap has an invalid trie size"));
    }
    CharsMap m;
    m.units_.resize(trie_bytes / 4);
    for (size_t i = 0; i < m.units_.size(); ++i) m.units_[i] = read_u32(blob, 4 + i * 4);
    m.normalized_.assign(blob.substr(4 + trie_bytes));
    // transform reads units_[0] without a test, so an empty trie must not get through.
    if (m.units_.empty()) return std::unexpected(core::AppErrorKind::other("precompiled_charsmap has an empty trie"));
    return m;
  }

  // The replacement of the shortest key that is a prefix of `key`, if any.
  std::optional<std::string_view> transform(std::string_view key) const {
    // Walks the double array one byte at a time: the position is XORed with the byte to reach the
    // child, the child's label must equal the byte, and its offset leads to the next group. Each
    // position is checked against the array size, since the table comes from a file.
    size_t pos = offset(units_[0]);
    for (unsigned char c : key) {
      // The NUL transition is where a node keeps its value, so a zero byte in the text cannot be
      // followed as a key byte.
      if (c == 0) break;
      pos ^= c;
      if (pos >= units_.size()) return std::nullopt;
      uint32_t unit = units_[pos];
      if (label(unit) != c) return std::nullopt;
      pos ^= offset(unit);
      if (pos >= units_.size()) return std::nullopt;
      if (has_leaf(unit)) {
        // The low 31 bits are a position in normalized_, and the replacement runs to the next NUL.
        // With the strings "a", NUL, "bc", NUL, the value 2 gives "bc".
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
  // The offset is held from bit 10 up; bit 9 shifts it left by a further 8. A stored 3 means 3
  // with bit 9 clear and 768 with it set.
  static size_t offset(uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }
  // Bit 31 is kept in the label so that a value unit, which has it set, cannot equal a text byte.
  static uint32_t label(uint32_t u) { return u & ((1u << 31) | 0xFFu); }
  static bool has_leaf(uint32_t u) { return ((u >> 8) & 1u) != 0; }

  std::vector<uint32_t> units_;
  std::string normalized_;
};

namespace {

core::Result<std::string> base64_decode(std::string_view in) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\n' && c != '\r' && c != ' ') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::unexpected(core::AppErrorKind::other("invalid base64 in precompiled_charsmap"));
  // Every four characters decode to three bytes, padding included; the excess is cut off at the
  // end.
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::unexpected(core::AppErrorKind::other("invalid base64 in precompiled_charsmap"));
  // EVP_DecodeBlock counts padding as output bytes: "QQ==" returns 3, and taking off 2 leaves the
  // single byte "A".
  size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The steps.

std::string apply_step(const PrecompiledStep& st, std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for_each_grapheme(s, [&](size_t b, size_t e) {
    std::string_view g = s.substr(b, e - b);
    // A short cluster is looked up whole first, so a base letter and its combining mark can map
    // together; a hit replaces the entire cluster. Longer clusters, and those without a hit, go
    // character by character.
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
  // An empty pattern would be found at every position without moving on, and the loop would not
  // end.
  if (st.from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  // One pass from left to right; inserted text is not searched again. Replacing "aa" by "b" in
  // "aaa" gives "ba".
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
    // Copies the text between the previous match and this one; the tail after the last match
    // follows once the search is over.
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
    // The bound is b, not 0: in a string of spaces with both sides on, the left loop has already
    // reached e, and the result is empty.
    while (e > b) {
      size_t start = 0;
      if (!is_space_cp(decode_before(s, e, &start))) break;
      e = start;
    }
  }
  return std::string(s.substr(b, e - b));
}

}  // namespace

core::Result<std::shared_ptr<const CharsMap>> read_charsmap(std::string_view base64) {
  std::string blob = QV_TRY(base64_decode(base64));
  // Null without an error means there is no table; read_normalizer checks for it and adds no step.
  if (blob.empty()) return nullptr;
  return std::make_shared<const CharsMap>(QV_TRY(CharsMap::parse(blob)));
}

// Each step works on the output of the one before, so their order matters. With no steps the text
// comes back unchanged.
std::string normalize(const std::vector<NormStep>& steps, std::string_view s) {
  std::string cur(s);
  for (const auto& step : steps) {
    cur = std::visit([&](const auto& st) { return apply_step(st, cur); }, step);
  }
  return cur;
}

}  // namespace qv::index::tokenizer_detail
