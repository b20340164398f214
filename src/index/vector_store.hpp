#pragma once
// The per-root index database: schema, the open index handle with its two connections, and the
// stored vector forms.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "index/embedder.hpp"
#include "index/sqlite_db.hpp"
#include "index/text_embedder.hpp"

namespace qv::index {

inline constexpr const char* MODEL_VERSION = "multilingual-e5-small-v3";
inline constexpr const char* MODEL_ID = "multilingual-e5-small";
inline constexpr const char* kIndexDbName = ".quorrelin_vectors.db";
inline constexpr const char* kLegacyIndexDbName = ".corvant_vectors.db";

class VectorCache;

// Extra read-only connections to one database, for queries that run side by side with the users
// of `read_conn` (the keyword lists of a search). Opened on first use and kept for reuse.
class ReaderPool {
 public:
  class Lease {
   public:
    Lease(ReaderPool* pool, std::unique_ptr<Db> db) : pool_(pool), db_(std::move(db)) {}
    Lease(Lease&&) = default;
    ~Lease() {
      if (db_) pool_->give_back(std::move(db_));
    }
    Db& operator*() const { return *db_; }

   private:
    ReaderPool* pool_;
    std::unique_ptr<Db> db_;
  };

  void set_path(std::filesystem::path p) { path_ = std::move(p); }
  core::Result<Lease> acquire();

 private:
  void give_back(std::unique_ptr<Db> db);
  std::mutex mu_;
  std::filesystem::path path_;
  std::vector<std::unique_ptr<Db>> idle_;
};

// The token count of every full-text row with an id in [first, first + count) as one state of
// the index holds them (`kNone` where there is no count record), for ranking keyword lists.
// Made whole and then only read.
struct TokenCounts {
  static constexpr std::int64_t kNone = INT64_MIN;
  std::string state;  // the index state they were read in
  std::int64_t first = 0;
  std::size_t count = 0;
  std::unique_ptr<std::int64_t[]> size;
};

struct VectorIndex {
  std::shared_ptr<TextEmbedder> embedder;
  Guarded<Db> conn;       // read-write: every change goes through it
  Guarded<Db> read_conn;  // read-only: counts, stages, chunk texts, vectors, search
  bool use_int8 = true;
  // The stored vectors in memory for search; used only under read_conn's lock.
  std::unique_ptr<VectorCache> cache;
  ReaderPool readers;
  // Filled by a ranked keyword list that reads them all anyway; replaced, never changed.
  Guarded<std::shared_ptr<const TokenCounts>> token_counts;

  VectorIndex();
  ~VectorIndex();
};

using IndexHandle = std::shared_ptr<VectorIndex>;

// The model step: yields the embedder or the engine's error text.
using ModelStep = std::function<core::Result<std::shared_ptr<TextEmbedder>>()>;

// Opens or creates the database at db_path; `use_int8` is the caller's wish for a new index.
core::Result<IndexHandle> open_vector_index(const std::filesystem::path& db_path,
                                                         const ModelStep& model_step, bool use_int8);

// Opens with the process-wide model (its library check, session and tokenizer) as the embedder.
core::Result<IndexHandle> open_vector_index(const std::filesystem::path& db_path,
                                                         const std::filesystem::path& model_path,
                                                         const std::filesystem::path& tokenizer_path, bool use_int8);

// Whether the table of the chunks' last characters holds every chunk row; until it does, short
// searches scan every row.
bool chunk_tails_complete(Db& db);
// Fills that table for a file made before it existed; nothing when it is complete. On the writer.
DbResult fill_chunk_tails(Db& db);

// The root's database path; a legacy database is renamed to it when the new one is absent.
std::filesystem::path index_db_path(const std::filesystem::path& root);

std::string encode_vector(const std::vector<float>& v, bool use_int8);
std::vector<float> decode_vector(std::string_view bytes);
// int8 form read back as floats (byte / 127).
std::vector<float> decode_int8_vector(std::string_view bytes);

// A file-system path as it is stored: UTF-8 with invalid sequences replaced.
std::string path_text(const std::filesystem::path& p);

}  // namespace qv::index
