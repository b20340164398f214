#pragma once
// The stored chunk vectors of one index, held in memory in their stored form and scored against
// a query. The copy is refreshed whenever `PRAGMA data_version` says another connection (or
// process) committed, so a search always sees the last committed state.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/sqlite_db.hpp"

namespace qv::index {

class VectorCache {
 public:
  // Reloads the rows with chunk_index >= 0 when the database changed since the last load.
  DbResult refresh(Db& read_conn, bool use_int8);
  // Forget the copy (the next refresh reloads).
  void clear();

  // Best similarity per file over the rows scoring at least `floor` (NaN rows never count).
  // Each row's score is the float32 sum of its products in index order, as a plain loop gives it.
  // Returns (file id, similarity) pairs in file-id order.
  std::vector<std::pair<std::uint32_t, float>> best_per_file(const std::vector<float>& q, float floor) const;

  const std::string& file(std::uint32_t id) const { return files_[id]; }
  std::size_t row_count() const { return rows_ + odd_.size(); }
  std::size_t memory_bytes() const;

 private:
  static constexpr std::size_t kBlock = 16;  // rows scored side by side
  struct OddRow {
    std::uint32_t file;
    std::string bytes;
  };

  void append_row(std::uint32_t file, std::string_view bytes);

  bool loaded_ = false;
  std::int64_t data_version_ = 0;
  bool int8_ = true;
  std::vector<std::string> files_;
  // Rows of exactly VECTOR_DIM values, in blocks of kBlock rows stored value-major
  // (value i of the block's rows side by side), so a block is scored with vector lanes across rows.
  std::vector<std::int8_t> i8_;
  std::vector<float> f32_;
  std::vector<std::uint32_t> row_file_;
  std::size_t rows_ = 0;
  // Rows of any other length, scored one by one.
  std::vector<OddRow> odd_;
};

// Similarity of a query with one stored vector in its stored form (float32 sums in index order).
float stored_similarity(const std::vector<float>& q, std::string_view bytes, bool use_int8);

}  // namespace qv::index
