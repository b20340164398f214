#pragma once
// What the index needs of the embedding engine: a query vector and a batch of passage vectors.
// The engine's shared session stands behind this; tests put a deterministic embedder here.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qv::index {

class TextEmbedder {
 public:
  virtual ~TextEmbedder() = default;
  // One unit vector for a search text (the engine adds the "query: " prefix).
  virtual core::Result<std::vector<float>> embed_query(std::string_view text) = 0;
  // One unit vector per text, in input order, or one error for the whole batch. A build calls
  // this from several threads at once, so that one batch is encoded while another runs.
  virtual core::Result<std::vector<std::vector<float>>> embed_passages(
      const std::vector<std::string>& texts) = 0;
};

}  // namespace qv::index
