#pragma once
// A reader of the tokenizer.json format of transformer models, for the Unigram models of the
// sentence-embedding family we ship: added tokens, the Precompiled/Replace/Strip/Sequence
// normalisers, Metaspace pre-tokenisation, Unigram (Viterbi, fused unknowns, byte fallback), the
// template, Roberta and Bert post-processors, and the truncation and padding sections.
//
// A loaded Tokenizer is immutable and may encode on many threads at once without a lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qv::index {

struct Encoding {
  std::vector<uint32_t> ids;
  std::vector<uint32_t> type_ids;
  std::vector<uint32_t> attention_mask;
};

class Tokenizer {
 public:
  // Errors are Other with the reason as text.
  static core::Result<std::shared_ptr<const Tokenizer>> from_file(const std::filesystem::path& path);
  static core::Result<std::shared_ptr<const Tokenizer>> from_json(std::string_view text);

  // Encodes one sequence. Text that is not valid UTF-8 is read with U+FFFD in place of each
  // ill-formed sequence.
  core::Result<Encoding> encode(std::string_view text, bool add_special_tokens) const;

  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::index
