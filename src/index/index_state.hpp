#pragma once
// The registered index roots, the open index of each, and the status report over all of them.
// Every function taking a Record expects the caller to hold VectorIndexState::mu.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "index/vector_store.hpp"

namespace qv::index {

// Lock order wherever several are held: VectorIndexState::mu, then the model's lock (while an
// index opens) or one of an index's connection locks, then the embedding session's lock.
class VectorIndexState : public std::enable_shared_from_this<VectorIndexState> {
 public:
  struct Record {
    std::vector<std::string> roots;  // registration order; duplicates read from the file stay
    std::map<std::string, IndexHandle, std::less<>> open_indexes;
  };
  std::mutex mu;
  Record record;
};

// The roots file; none when there is neither a home folder nor a private runtime folder.
std::optional<std::filesystem::path> index_roots_path();
std::vector<std::string> load_index_roots();
// Applies `change` to the stored list as it is now, under the store's lock, saves it and takes
// it as the registered roots; when it cannot be saved the change applies to this run only.
void change_index_roots(VectorIndexState::Record& rec, const std::function<void(std::vector<std::string>&)>& change);
// The refusal of a root that is empty or relative, naming it; none for an absolute path.
std::optional<std::string> index_root_error(const std::string& root);

core::Result<IndexHandle> get_or_open_index(VectorIndexState::Record& rec, const std::string& root,
                                                         bool use_int8);

struct OpenRoot {
  std::string root;
  IndexHandle index;
};
// Every registered root that opens, in registration order; failures are passed over.
std::vector<OpenRoot> open_all_roots(VectorIndexState::Record& rec);
IndexHandle first_root_index(VectorIndexState::Record& rec);

struct IndexCounts {
  std::int64_t files = 0;
  std::int64_t chunks = 0;
  std::optional<std::string> indexed_root;
};
IndexCounts index_counts(VectorIndex& index);
core::Result<std::pair<std::int64_t, std::int64_t>> index_counts_readonly(
    const std::filesystem::path& db_path);

core::ojson vector_index_status(VectorIndexState::Record& rec);

}  // namespace qv::index
