/*
 * Builds a fresh shared index state whose record holds the loaded index roots.
 */
#include "index/startup.hpp"

#include "index/index_state.hpp"

namespace qv::index {

std::shared_ptr<VectorIndexState> load_vector_index_state() {
  auto state = std::make_shared<VectorIndexState>();
  state->record.roots = load_index_roots();
  return state;
}

}  // namespace qv::index
