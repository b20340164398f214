#include "index/index_write.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>
#include <unordered_map>

#include "core/digest.hpp"
#include "core/file_entry.hpp"
#include "index/chunking.hpp"
#include "index/unicode_text.hpp"

namespace qv::index {

namespace {

struct Stored {
  std::string content_hash;
  std::int64_t modified_at;
  std::string stage;
};

struct FileRecord {
  const ExtractedFile* src;
  std::string path;
  std::uint64_t modified_at;
  bool metadata = false;
};

struct ChunkEntry {
  std::size_t file;  // position in the prepared list
  std::int64_t chunk_index;
  const std::string* text;
};

constexpr const char* kTouch = "UPDATE file_meta SET modified_at = ?1 WHERE file_path = ?2";
constexpr const char* kDeleteAll = "DELETE FROM file_chunks WHERE file_path = ?1";
constexpr const char* kDeleteText = "DELETE FROM file_chunks WHERE file_path = ?1 AND chunk_index >= 0";
constexpr const char* kFileRow =
    "INSERT OR REPLACE INTO file_meta (file_path, content_hash, modified_at, stage, text_source) "
    "VALUES (?1, ?2, ?3, 'fulltext', ?4)";
constexpr const char* kChunkRow =
    "INSERT OR REPLACE INTO file_chunks\n"
    "                 (file_path, chunk_index, vector, content_hash, modified_at, file_size, indexed_at, "
    "file_type, content_preview, chunk_text)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

std::expected<std::int64_t, std::string> as_i64(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(std::string("integer too large to store"));
  return static_cast<std::int64_t>(v);
}

// Runs one cached statement to completion.
DbResult run(Db& db, Stmt& s) {
  int rc = s.step();
  std::string err = rc == SQLITE_DONE || rc == SQLITE_ROW ? std::string() : db.errmsg();
  s.reset();
  if (!err.empty()) return std::unexpected(err);
  return {};
}

std::expected<std::unordered_map<std::string, Stored>, std::string> read_stored(Db& db,
                                                                             const std::vector<std::string>& paths) {
  auto st = db.cached("SELECT file_path, content_hash, modified_at, stage FROM file_meta WHERE file_path = ?1");
  if (!st) return std::unexpected(st.error());
  Stmt& s = **st;
  std::unordered_map<std::string, Stored> out;
  for (const auto& p : paths) {
    s.bind(1, p);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
      if (s.type(0) != SQLITE_TEXT || s.type(1) != SQLITE_TEXT || s.type(2) != SQLITE_INTEGER ||
          s.type(3) != SQLITE_TEXT || s.i64(2) < 0)
        continue;
      out[std::string(s.text(0))] = {std::string(s.text(1)), s.i64(2), std::string(s.text(3))};
    }
    s.reset();
    if (rc != SQLITE_DONE) return std::unexpected(db.errmsg());
  }
  return out;
}

// Writes one prepared file: its old rows go, its chunk rows and then its file row are written.
DbResult write_file(Db& db, const PreparedFile& f, bool metadata, std::span<const ChunkEntry> entries,
                    const std::vector<const std::vector<float>*>& vectors, std::size_t first_entry,
                    bool use_int8, std::int64_t indexed_at, std::uint64_t& rows) {
  auto del = db.cached(metadata ? kDeleteText : kDeleteAll);
  if (!del) return std::unexpected(del.error());
  (*del)->bind(1, f.path);
  if (auto r = run(db, **del); !r) return r;

  auto mod = as_i64(f.modified_at);
  auto size = as_i64(f.file_size);
  if (!mod) return std::unexpected(mod.error());
  if (!size) return std::unexpected(size.error());

  auto ins = db.cached(kChunkRow);
  if (!ins) return std::unexpected(ins.error());
  Stmt& s = **ins;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const ChunkEntry& e = entries[k];
    std::string blob = encode_vector(*vectors[first_entry + k], use_int8);
    s.bind(1, f.path);
    s.bind(2, e.chunk_index);
    s.bind_blob(3, blob.data(), blob.size());
    s.bind(4, f.content_hash);
    s.bind(5, *mod);
    s.bind(6, *size);
    s.bind(7, indexed_at);
    s.bind(8, f.file_type);
    s.bind(9, f.content_preview);
    s.bind(10, *e.text);
    if (auto r = run(db, s); !r) return r;
    ++rows;
  }

  // Written after the last chunk row, in the same transaction: a file is never marked current
  // while only part of its chunks are stored.
  auto meta = db.cached(kFileRow);
  if (!meta) return std::unexpected(meta.error());
  (*meta)->bind(1, f.path);
  (*meta)->bind(2, f.content_hash);
  (*meta)->bind(3, *mod);
  (*meta)->bind(4, f.text_source);
  return run(db, **meta);
}

}  // namespace

struct EmbeddedBatch::Work {
  std::vector<ExtractedFile> files;
  std::vector<FileRecord> records;
  std::vector<const FileRecord*> touch;
  std::vector<PreparedFile> prepared;
  std::vector<bool> prepared_metadata;
  std::vector<const FileRecord*> chunkless;
  std::vector<ChunkEntry> entries;
  std::vector<std::vector<float>> vectors;
  std::vector<const std::vector<float>*> entry_vectors;
  std::int64_t indexed_at = 0;
};

EmbeddedBatch::EmbeddedBatch() : work(std::make_unique<Work>()) {}
EmbeddedBatch::~EmbeddedBatch() = default;
EmbeddedBatch::EmbeddedBatch(EmbeddedBatch&&) noexcept = default;
EmbeddedBatch& EmbeddedBatch::operator=(EmbeddedBatch&&) noexcept = default;

std::expected<EmbeddedBatch, std::string> embed_file_batch(VectorIndex& index, std::vector<ExtractedFile> batch) {
  EmbeddedBatch out;
  auto& w = *out.work;
  w.files = std::move(batch);

  auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return std::unexpected(std::string("system clock is before 1970"));
  w.indexed_at = std::chrono::duration_cast<std::chrono::seconds>(now).count();

  for (const auto& f : w.files) {
    struct stat st;
    if (::stat(f.path.c_str(), &st) != 0) continue;
    w.records.push_back({&f, path_text(f.path), core::unix_seconds_or_zero(st.st_mtim.tv_sec)});
  }
  // Read on a connection of its own, so a batch being written meanwhile does not hold this up.
  std::vector<std::string> paths;
  for (const auto& r : w.records) paths.push_back(r.path);
  std::expected<std::unordered_map<std::string, Stored>, std::string> stored;
  if (auto lease = index.readers.acquire()) {
    stored = read_stored(**lease, paths);
  } else {
    std::lock_guard lock(index.conn.mu);
    stored = read_stored(index.conn.value, paths);
  }
  if (!stored) return std::unexpected(stored.error());

  std::vector<FileRecord*> work;
  for (auto& r : w.records) {
    auto it = stored->find(r.path);
    if (it == stored->end()) {
      if (!is_blank(r.src->text)) work.push_back(&r);
      continue;
    }
    const Stored& s = it->second;
    if (static_cast<std::uint64_t>(s.modified_at) == r.modified_at) {
      if (s.stage == "fulltext") continue;
      if (s.stage == "metadata") r.metadata = true;
    }
    if (is_blank(r.src->text)) continue;
    if (core::sha256_hex(r.src->text) == s.content_hash && s.stage == "fulltext") w.touch.push_back(&r);
    else work.push_back(&r);
  }

  // Files whose text gives no chunk only lose their old rows; they are written nowhere else.
  for (FileRecord* r : work) {
    auto p = prepare_file_chunks(r->src->path, r->path, r->src->text, r->src->text_source, r->modified_at);
    if (!p) {
      w.chunkless.push_back(r);
      continue;
    }
    w.prepared.push_back(std::move(*p));
    w.prepared_metadata.push_back(r->metadata);
  }

  for (std::size_t i = 0; i < w.prepared.size(); ++i)
    for (std::size_t c = 0; c < w.prepared[i].chunks.size(); ++c)
      w.entries.push_back({i, static_cast<std::int64_t>(c), &w.prepared[i].chunks[c]});

  // One embedding per distinct chunk text; every copy takes its representative's vector.
  std::unordered_map<std::string, std::size_t> rep_of_hash;
  std::vector<std::size_t> rep(w.entries.size());
  std::vector<std::size_t> reps;
  for (std::size_t i = 0; i < w.entries.size(); ++i) {
    auto [it, fresh] = rep_of_hash.try_emplace(core::sha256_hex(*w.entries[i].text), i);
    if (fresh) reps.push_back(i);
    rep[i] = it->second;
  }
  std::vector<std::size_t> rep_len(w.entries.size());
  for (std::size_t i : reps) rep_len[i] = char_count(*w.entries[i].text);
  std::stable_sort(reps.begin(), reps.end(), [&](std::size_t a, std::size_t b) { return rep_len[a] < rep_len[b]; });

  // Embedding runs before anything is deleted, and without the write connection's lock, so a
  // failed embedding leaves the stored rows as they were and other writers are not held up.
  w.vectors.resize(w.entries.size());
  for (std::size_t g = 0; g < reps.size(); g += EMBED_GROUP) {
    std::vector<std::string> texts;
    std::size_t end = std::min(reps.size(), g + EMBED_GROUP);
    for (std::size_t k = g; k < end; ++k) texts.push_back(*w.entries[reps[k]].text);
    auto got = index.embedder->embed_passages(texts);
    if (!got) return std::unexpected(got.error());
    if (got->size() != texts.size()) return std::unexpected(std::string("embedding returned a wrong number of vectors"));
    for (std::size_t k = g; k < end; ++k) w.vectors[reps[k]] = std::move((*got)[k - g]);
  }
  w.entry_vectors.resize(w.entries.size());
  for (std::size_t i = 0; i < w.entries.size(); ++i) w.entry_vectors[i] = &w.vectors[rep[i]];
  return out;
}

BatchResult write_embedded_batch(VectorIndex& index, EmbeddedBatch& batch) {
  auto& w = *batch.work;
  if (w.touch.empty() && w.prepared.empty() && w.chunkless.empty())
    return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  std::lock_guard lock(index.conn.mu);
  Db& db = index.conn.value;
  auto fail = [&](std::string e) -> BatchResult {
    db.rollback_if_open();
    return std::unexpected(std::move(e));
  };

  if (!w.touch.empty()) {
    if (auto r = db.exec("BEGIN TRANSACTION"); !r) return fail(r.error());
    for (const FileRecord* r : w.touch) {
      auto st = db.cached(kTouch);
      if (!st) return fail(st.error());
      auto mod = as_i64(r->modified_at);
      if (!mod) return fail(mod.error());
      (*st)->bind(1, *mod);
      (*st)->bind(2, r->path);
      if (auto res = run(db, **st); !res) return fail(res.error());
    }
    if (auto r = db.exec("COMMIT"); !r) return fail(r.error());
  }
  if (w.prepared.empty() && w.chunkless.empty()) return std::pair<std::uint64_t, std::uint64_t>{0, 0};

  std::uint64_t files = 0, rows = 0, rows_at_commit = 0;
  if (auto r = db.exec("BEGIN TRANSACTION"); !r) return fail(r.error());
  for (const FileRecord* r : w.chunkless) {
    auto del = db.cached(r->metadata ? kDeleteText : kDeleteAll);
    if (!del) return fail(del.error());
    (*del)->bind(1, r->path);
    if (auto res = run(db, **del); !res) return fail(res.error());
  }
  std::size_t first = 0;
  for (std::size_t i = 0; i < w.prepared.size(); ++i) {
    const std::size_t n = w.prepared[i].chunks.size();
    std::span<const ChunkEntry> mine(w.entries.data() + first, n);
    if (auto res = write_file(db, w.prepared[i], w.prepared_metadata[i], mine, w.entry_vectors, first,
                              index.use_int8, w.indexed_at, rows);
        !res)
      return fail(res.error());
    first += n;
    ++files;
    // Commits fall only between files, so what a crash leaves behind is whole files.
    if (rows - rows_at_commit >= COMMIT_EVERY) {
      if (auto res = db.exec("COMMIT; BEGIN TRANSACTION"); !res) return fail(res.error());
      rows_at_commit = rows;
    }
  }
  if (auto r = db.exec("COMMIT"); !r) return fail(r.error());
  return std::pair{files, rows};
}

BatchResult index_file_batch(VectorIndex& index, const std::vector<ExtractedFile>& batch) {
  auto embedded = embed_file_batch(index, batch);
  if (!embedded) return std::unexpected(embedded.error());
  return write_embedded_batch(index, *embedded);
}

}  // namespace qv::index
