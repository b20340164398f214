// Post-processing: truncation to the model's length, the special-token template and padding.
#include "index/tokenizer_stages.hpp"

namespace qv::index::tokenizer_detail {

// Truncation runs on the text ids before the template is laid round them, so cutting never removes
// a special token, and padding comes last because it needs the final length.
Encoding PostProcessing::apply(std::vector<uint32_t> ids, bool add_special) const {
  size_t added_count = 0;
  if (add_special && has_post_processor) {
    for (const auto& p : single_template) {
      if (!p.is_sequence) added_count += p.ids.size();
    }
  }
  if (truncation) {
    // The template's share is taken off first: max_length 8 with 2 special ids leaves 6 for text.
    // The comparison keeps the unsigned subtraction from wrapping.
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
    // Without a fixed length the target is this encoding's own, so only multiple_of can then add
    // padding.
    size_t target = padding->fixed.value_or(enc.ids.size());
    if (padding->multiple_of > 0 && target % padding->multiple_of != 0) {
      // Rounds up to the next multiple: 13 with multiple_of 8 leaves 5, so 3 is added to reach 16.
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
      // All three vectors grow by n on the same side, so they stay aligned.
      pad(enc.ids, padding->pad_id);
      pad(enc.type_ids, padding->pad_type_id);
      pad(enc.attention_mask, 0);
    }
  }
  return enc;
}

}  // namespace qv::index::tokenizer_detail
