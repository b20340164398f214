#include "index/startup.hpp"

namespace qv::index {

// Filled in once the index roots store exists; until then commands see no state.
std::shared_ptr<VectorIndexState> load_vector_index_state() { return nullptr; }

}  // namespace qv::index
