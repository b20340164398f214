#pragma once
// The stored chunk vectors of one index, held in memory in their stored form and scored against
// a query, or, when they do not fit the memory budget, scored by a streaming scan of the
// database. The copy follows commits: `PRAGMA data_version` says that another connection (or
// process) committed, and only the files whose rows changed are read again.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/sqlite_db.hpp"

namespace qv::index {

// Bytes all in-memory vector copies of the process may hold together. Default: a quarter of
// physical memory, at most 2 GiB; QV_VECTOR_CACHE_BUDGET (bytes) overrides it at start.
std::size_t vector_cache_budget();

// Rows of exactly VECTOR_DIM values in blocks of 64 rows stored value-major (value i of the
// block's rows side by side), so a block is scored with vector lanes across rows. The blocks lie
// in slabs of 2 MiB, each a mapping of its own (huge pages where the kernel gives them): a load
// touches its memory once, in parallel, and parts loaded apart are joined without moving a row.
class BlockStore {
 public:
  static constexpr std::size_t kBlockRows = 64;
  static constexpr std::size_t kSlabBytes = std::size_t(2) << 20;

  BlockStore() = default;
  explicit BlockStore(bool int8) : int8_(int8) {}
  ~BlockStore();
  BlockStore(BlockStore&& o) noexcept;
  BlockStore& operator=(BlockStore&& o) noexcept;
  BlockStore(const BlockStore&) = delete;
  BlockStore& operator=(const BlockStore&) = delete;

  bool int8() const { return int8_; }
  std::size_t slab_rows() const;
  std::size_t slots() const { return slabs_.size() * slab_rows(); }
  std::size_t bytes() const { return slabs_.size() * kSlabBytes; }
  // Adds zeroed slabs until `slot` exists; `huge` asks for huge pages (a slab that will fill).
  void reserve_slot(std::size_t slot, bool huge);
  void put(std::size_t slot, std::string_view bytes);
  void copy_row(std::size_t to, const BlockStore& from, std::size_t slot);
  std::string row(std::size_t slot) const;
  const void* block(std::size_t b) const;
  // Moves the slabs of `o` after these: its slot s becomes slot slots() + s.
  void append(BlockStore&& o);

 private:
  void release();
  bool int8_ = true;
  std::vector<void*> slabs_;
};

// [lo, hi] cut into n consecutive non-empty id ranges, in order.
std::vector<std::pair<std::int64_t, std::int64_t>> id_ranges(std::int64_t lo, std::int64_t hi, std::size_t n);

// What identifies the index's committed state: the full-text table's structure record, which
// every commit that changes that table writes anew (a new segment, a grown write counter), and
// its totals of rows and tokens. Every change to the chunk table reaches the full-text table
// through its triggers, so two read transactions that read the same value read the same rows
// of both. None when it cannot be read.
std::optional<std::string> fts_state(Db& db);

// Begins a read transaction on `conn` (a connection of a scan split over id ranges) and tells
// whether it reads `state`, the state the scan's own transaction reads; the caller commits.
bool begin_reading(Db& conn, const std::optional<std::string>& state);

// (file path, best similarity) of the files with a row at or above the floor; any order.
using BestPerFile = std::vector<std::pair<std::string, float>>;

class VectorCache {
 public:
  VectorCache() = default;
  ~VectorCache();
  VectorCache(const VectorCache&) = delete;
  VectorCache& operator=(const VectorCache&) = delete;

  // Brings the copy up to the last committed state. Reads only what changed when it can tell
  // what did; otherwise (and the first time) loads every row, in parallel. An index whose
  // vectors exceed the budget is not held at all: `streaming()` turns true. `warm`, when given,
  // is a connection the caller holds that has just written (its page cache holds the new rows);
  // what changed is read through it when it has no transaction open.
  DbResult refresh(Db& read_conn, bool use_int8, Db* warm = nullptr);
  // Takes in what the writer's connection `warm` has just committed, when the copy is held and
  // reading only what changed can do it; anything more is left to the next refresh, which loads
  // again (the copy is forgotten when it cannot tell what changed or has outgrown the budget).
  void take_in_commit(Db& read_conn, bool use_int8, Db& warm);
  // Forget the copy (the next refresh loads again).
  void clear();

  // Best similarity per file over the rows scoring at least `floor` (NaN rows never count);
  // with a window, only of the files whose best is at least the greatest best less `window`;
  // of those, the `keep` first by similarity, then by path.
  // Each row's score is the float32 sum of its products in index order, as a plain loop gives
  // it, whether the rows come from memory or from the streaming scan.
  core::Result<BestPerFile> best_per_file(Db& read_conn, const std::vector<float>& q, float floor,
                                          std::optional<float> window = std::nullopt,
                                          std::size_t keep = SIZE_MAX) const;

  bool streaming() const { return streaming_; }
  std::size_t memory_bytes() const;

  struct Stats {
    std::uint64_t full_loads = 0;  // every row read
    std::uint64_t updates = 0;     // only changed files read
  };
  const Stats& stats() const { return stats_; }

  // Rows (id order within a file) of every cached vector, for comparing two copies in tests.
  std::vector<std::pair<std::string, std::vector<std::string>>> snapshot() const;

 private:
  static constexpr std::uint32_t kDead = 0xFFFFFFFFu;
  struct OddRow {
    std::uint32_t file;
    std::int64_t id;
    std::string bytes;
  };
  struct FileRows {
    std::string path;
    std::vector<std::uint32_t> slots;  // block slots holding this file's vectors
    std::uint32_t other = 0;           // rows without a cached vector (chunk_index < 0)
    std::uint32_t odd = 0;             // rows in odd_
  };
  struct Segment;
  friend struct Segment;

  DbResult full_load(Db& db, bool use_int8);
  // Applies what changed since the last load; false when it cannot tell (the caller reloads).
  core::Result<bool> update(Db& read_conn, Db* warm, std::int64_t version_seen);
  std::uint32_t file_id(std::string_view path);
  static std::size_t file_bytes(const FileRows& f);
  void add_row(std::uint32_t file, std::int64_t id, std::int64_t chunk_index, std::string_view bytes);
  void drop_file_rows(std::uint32_t file);
  void compact();
  void account();

  bool loaded_ = false;
  bool streaming_ = false;
  bool int8_ = true;
  std::int64_t data_version_ = 0;
  std::int64_t max_chunk_id_ = 0;  // ids above it were written after the load
  std::int64_t max_meta_rowid_ = 0;
  std::uint64_t total_rows_ = 0;   // every row of file_chunks the copy accounts for
  // The full-text table's row count when total_rows_ was last known to be the chunk table's.
  std::optional<std::int64_t> fts_rows_;
  std::size_t accounted_ = 0;      // bytes counted against the budget
  std::size_t file_bytes_ = 0;     // what `files_` takes, kept as files come and grow

  // A deque, so a file added by an update never moves the others; the map has room to double
  // before it rehashes, so neither makes a refresh cost what the whole index costs.
  std::deque<FileRows> files_;
  std::unordered_map<std::string, std::uint32_t> ids_;
  // Rows of exactly VECTOR_DIM values; row_file_ covers whole blocks, all inside the store.
  BlockStore store_;
  std::vector<std::uint32_t> row_file_;  // kDead for a free slot
  std::vector<std::uint32_t> free_;
  std::size_t live_ = 0;
  // Rows of any other length, scored one by one.
  std::vector<OddRow> odd_;
  // Scratch of best_per_file, reused (it runs under the connection's lock, one at a time): each
  // file's best so far as an ordered key, 0 for none.
  mutable std::vector<std::uint32_t> best_;
  Stats stats_;
};

// Similarity of a query with one stored vector in its stored form (float32 sums in index order).
float stored_similarity(const std::vector<float>& q, std::string_view bytes, bool use_int8);

}  // namespace qv::index
