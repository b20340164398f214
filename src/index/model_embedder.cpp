/*
 * Opens a vector index whose embedder is built by a factory, so a failed model load comes back as
 * that factory's error.
 */
#include "index/model_embedder.hpp"

#include "index/vector_store.hpp"

namespace qv::index {

core::Result<IndexHandle> open_vector_index(const std::filesystem::path& db_path,
                                                         const std::filesystem::path& model_path,
                                                         const std::filesystem::path& tokenizer_path, bool use_int8) {
  // The lambda holds references to both paths, so it may run only while the caller's path objects
  // exist.
  return open_vector_index(
      db_path,
      [&]() -> core::Result<std::shared_ptr<TextEmbedder>> {
        return std::make_shared<ModelEmbedder>(QV_TRY(load_shared_model(model_path, tokenizer_path)));
      },
      use_int8);
}

}  // namespace qv::index
