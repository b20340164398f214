#pragma once
// The two start-up steps that belong to the semantic index, called by the program's start-up
// in this order before the shell is built.
#include <memory>

namespace qv::index {

class VectorIndexState;

// Publishes the inference library's path in ORT_DYLIB_PATH unless the variable is already
// present (an empty value counts as present). Never fails.
void init_inference_library_path();

// The managed index state: index roots read from the stored list, no index open. Never fails.
std::shared_ptr<VectorIndexState> load_vector_index_state();

}  // namespace qv::index
