#pragma once
// The stages of the Tokenizer behind its public face, shared by the files that hold them: the
// tokenizer.json loader (tokenizer_load.cpp), normalisation (tokenizer_normalize.cpp), the split
// at added tokens and Metaspace (tokenizer_pretokenize.cpp), the Unigram model
// (tokenizer_unigram.cpp), truncation/template/padding (tokenizer_post.cpp) and encode() that
// runs them in order (tokenizer.cpp). Nothing outside those files includes this header.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "index/tokenizer.hpp"

namespace qv::index::tokenizer_detail {

// UTF-8 steps through ICU's macros. Every text reaching them is valid UTF-8 (encode() repairs
// its input, and normalisers repair their output), so the safe forms never need to substitute.

// Bytes of the character that starts with `lead`.
inline size_t utf8_len(char lead) { return 1 + U8_COUNT_TRAIL_BYTES(static_cast<uint8_t>(lead)); }

// The code point at byte i, and its length in *len.
inline char32_t decode_at(std::string_view s, size_t i, size_t* len) {
  int32_t at = static_cast<int32_t>(i), end = static_cast<int32_t>(s.size());
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, end, c);
  *len = static_cast<size_t>(at) - i;
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

inline bool is_space_cp(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
inline bool is_word_cp(char32_t c) { return c == U'_' || u_isalnum(static_cast<UChar32>(c)); }

// The code point that ends just before byte i (i > 0), and the byte where it starts.
inline char32_t decode_before(std::string_view s, size_t i, size_t* start = nullptr) {
  int32_t at = static_cast<int32_t>(i);
  UChar32 c = 0;
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, at, c);
  if (start) *start = static_cast<size_t>(at);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

// ---------------------------------------------------------------------------------------------
// Normalisation.

// An Oniguruma pattern, checked when the file is read. Each thread compiles its own copy on
// first use, so no regex object or match region is ever shared between threads.
class Pattern {
 public:
  static core::Result<Pattern> make(std::string pattern);

  // Calls fn(begin, end) for each non-overlapping match, left to right.
  void for_each_match(std::string_view s, const std::function<void(size_t, size_t)>& fn) const;

 private:
  std::string text_;
  uint64_t id_ = 0;
};

// The Precompiled normaliser's table (defined with the normalisers).
class CharsMap;

// A base64 precompiled_charsmap as a table; none for an empty one, which normalises nothing.
core::Result<std::shared_ptr<const CharsMap>> read_charsmap(std::string_view base64);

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

// The steps in order; the result is valid UTF-8.
std::string normalize(const std::vector<NormStep>& steps, std::string_view s);

// ---------------------------------------------------------------------------------------------
// Pre-tokenisation.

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

struct Segment {
  std::string text;
  std::optional<uint32_t> token;  // an added token's id, already resolved
  bool at_start = false;          // begins at offset 0 of the original text
};

// Splits seg.text at every occurrence of one of `tokens` (appending to `out`).
void split_added(const std::vector<AddedToken>& tokens, const Segment& seg, std::vector<Segment>& out);

// The Metaspace words of one piece of text: spaces replaced, the replacement prepended as the
// scheme says, then split before each replacement character when `split` is set. `word`
// holds the text the views in `words` point into.
void metaspace_words(const Metaspace& m, const Segment& part, std::string& word, std::vector<std::string_view>& words);

// ---------------------------------------------------------------------------------------------
// The Unigram model: piece lookup in a byte trie with a direct table for the first byte and
// sorted edges below it.

class PieceTrie {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  // `v` sorted by piece, without repeats.
  void build(const std::vector<std::pair<std::string, uint32_t>>& v);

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

  uint32_t child(uint32_t node, unsigned char c) const;

  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
};

struct UnigramModel {
  std::vector<double> scores;  // kept as read: rounding them would move near-ties
  std::unordered_map<std::string, uint32_t> piece_ids;
  PieceTrie trie;
  std::optional<uint32_t> unk_id;
  bool byte_fallback = false;
  bool fuse_unk = true;
  double unk_score = 0;
  size_t vocab = 0;

  // Appends the ids of one word (Viterbi over the pieces, unknown runs fused, byte fallback).
  core::Result<void> encode_word(std::string_view word, std::vector<uint32_t>& ids) const;
};

// ---------------------------------------------------------------------------------------------
// Post-processing: truncation, the special-token template and padding.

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

struct PostProcessing {
  std::vector<TemplatePiece> single_template;
  bool has_post_processor = false;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;

  // The model's ids as the final encoding of one sequence.
  Encoding apply(std::vector<uint32_t> ids, bool add_special) const;
};

}  // namespace qv::index::tokenizer_detail

namespace qv::index {

struct Tokenizer::Impl {
  tokenizer_detail::UnigramModel model;
  std::vector<tokenizer_detail::AddedToken> added;  // matched on the raw text (normalized == false)
  std::vector<tokenizer_detail::AddedToken> added_normalized;
  std::vector<tokenizer_detail::NormStep> normalizer;
  std::optional<tokenizer_detail::Metaspace> metaspace;
  tokenizer_detail::PostProcessing post;

  core::Result<Encoding> encode(std::string_view text, bool add_special) const;
};

}  // namespace qv::index
