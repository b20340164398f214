/*
 * Turns text into token ids by running the stages in a fixed order. Added tokens are cut out of
 * the raw text first; what lies between them is normalized, cut again by the added tokens that
 * match normalized text, split into words if a Metaspace stage is set, and encoded by the model.
 * Ids gather in one list in text order, and post-processing runs once over the whole list.
 */
#include "index/tokenizer.hpp"

#include <string>

#include "core/utf8.hpp"
#include "index/tokenizer_stages.hpp"

namespace qv::index {

using namespace tokenizer_detail;

core::Result<Encoding> Tokenizer::Impl::encode(std::string_view raw, bool add_special) const {
  std::string text = core::is_valid_utf8(raw) ? std::string(raw) : core::to_valid_utf8(raw);

  std::vector<Segment> segments;
  split_added(added, Segment{text, std::nullopt, true}, segments);

  std::vector<uint32_t> ids;
  std::string word;
  std::vector<std::string_view> words;
  for (auto& seg : segments) {
    if (seg.token) {
      ids.push_back(*seg.token);
      continue;
    }
    // at_start is carried over because normalizing drops the segment's position in the text.
    Segment norm{normalize(normalizer, seg.text), std::nullopt, seg.at_start};
    std::vector<Segment> parts;
    split_added(added_normalized, norm, parts);
    for (auto& part : parts) {
      if (part.token) {
        ids.push_back(*part.token);
        continue;
      }
      if (part.text.empty()) continue;
      if (!metaspace) {
        QV_TRY(model.encode_word(part.text, ids));
        continue;
      }
      metaspace_words(*metaspace, part, word, words);
      for (std::string_view w : words) QV_TRY(model.encode_word(w, ids));
    }
  }
  return post.apply(std::move(ids), add_special);
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;

core::Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  // Exceptions thrown by a stage become an error result here.
  try {
    return impl_->encode(text, add_special_tokens);
  } catch (const std::exception& e) {
    return std::unexpected(core::AppErrorKind::other(e.what()));
  }
}

}  // namespace qv::index
