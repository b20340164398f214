#pragma once
// Test hooks of index. The program never calls them: a module's hooks are declared in its own
// testing.hpp, which only tests, benches and the .cpp files that define the hooks include.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qv::index {

// Replaces the memory budget of the vector copies (vector_cache_budget) for the whole process.
void set_vector_cache_budget(std::size_t bytes);

// The kernels scoring blocks of stored vectors that this processor runs, by name, the plain
// loop first, the one searches use last.
std::vector<std::string> vector_kernel_names(bool int8);

// Scores `count` blocks with the named kernel: each block is BlockStore::kBlockRows rows of `n`
// values (int8, or float32 when not `int8`) stored value-major, value i of the block's rows side
// by side; one score a row goes to out.
void score_blocks_with(const std::string& kernel, bool int8, const float* q, std::size_t n, const void* const* blocks,
                       std::size_t count, float* out);

// Blocks until no index build runs.
void wait_for_index_builds();

// Called in a build once its scan has ended; tests use it to stand in for a failure there.
inline std::function<void()> index_build_after_scan_hook;

// Called in a LIKE scan or a vector scan split over id ranges, and in a full load of the vector
// copy, after the scan's own read transaction has read the id bounds and before the ranges
// begin theirs; tests commit a change there.
inline std::function<void()> range_split_hook;

// Called in a ranked keyword list split over several connections, after the list's own read
// transaction has begun and before the others begin theirs; tests commit a change there.
inline std::function<void()> rank_split_hook;

// Called when a ranked keyword list was worked out from the gathered matches, without the
// full-text table's own sort.
inline std::function<void()> ranked_list_answered_hook;

// Called when a search for one or two characters was answered from the rows that can hold them,
// without the scan of every row.
inline std::function<void()> short_string_answered_hook;

// Called on the model's batch lane, while it is held, before each run of passages; tests hold
// a build's group there to stand in for a slow model.
inline std::function<void()> batch_inference_hook;

}  // namespace qv::index
