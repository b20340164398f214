#pragma once
// The index and search commands: roots and status, the build log, deleting a file from every
// index, and the search over all roots. They work on the managed index state given to them;
// without one they answer "Vector index state is not available".
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "index/index_state.hpp"

namespace qv::index {

// Starts a build of `root`'s index; the text the command replies.
core::Result<std::string> build_index(VectorIndexState* state, const std::string& root, bool use_int8,
                                      core::EventSink& events);
core::Result<core::ojson> load_existing_index(VectorIndexState* state, const std::string& root);
core::Result<core::ojson> get_vector_index_status(VectorIndexState* state);
core::Result<core::ojson> remove_index_root(VectorIndexState* state, const std::string& root);
// Removes the file from every index; succeeds when one index did.
core::Result<void> delete_vector_index(VectorIndexState* state, const std::string& file_path);
// The last 200 lines of the root's build log; empty when there is none.
core::Result<std::string> get_index_log(const std::string& root);
core::Result<core::ojson> semantic_search(VectorIndexState* state, const std::string& query,
                                          std::optional<std::uint64_t> max_results);

// The open index of the first registered root (opened on demand), or null.
IndexHandle first_root_index(VectorIndexState* state);

}  // namespace qv::index
