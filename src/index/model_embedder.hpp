#pragma once
// The embedding engine's shared model behind the index's embedder interface.
#include "index/embedder.hpp"
#include "index/text_embedder.hpp"

namespace qv::index {

class ModelEmbedder : public TextEmbedder {
 public:
  explicit ModelEmbedder(EmbeddingModel model) : model_(std::move(model)) {}
  core::Result<std::vector<float>> embed_query(std::string_view text) override {
    return index::embed_query(model_, text);
  }
  core::Result<std::vector<std::vector<float>>> embed_passages(
      const std::vector<std::string>& texts) override {
    return index::embed_passages(model_, texts);
  }

 private:
  EmbeddingModel model_;
};

}  // namespace qv::index
