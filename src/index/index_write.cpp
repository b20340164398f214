#include "index/index_write.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <functional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_entry.hpp"
#include "index/chunking.hpp"
#include "index/vector_scan.hpp"
#include "core/utf8.hpp"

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
// A path listed twice in one batch: the later entry's rows replace the earlier one's, staged or not.
constexpr const char* kUnstageAll = "DELETE FROM temp.staged_chunks WHERE file_path = ?1";
constexpr const char* kUnstageText = "DELETE FROM temp.staged_chunks WHERE file_path = ?1 AND chunk_index >= 0";
constexpr const char* kFileRow =
    "INSERT OR REPLACE INTO file_meta (file_path, content_hash, modified_at, stage, text_source) "
    "VALUES (?1, ?2, ?3, 'fulltext', ?4)";
// A statement that writes the full-text table flushes that table's pending terms first, so one
// chunk row per statement makes one tiny full-text segment per row and the merging of them
// dominates a build. The chunk rows of a commit's files are therefore staged in a table of this
// connection and moved into file_chunks by one statement before the commit; the table's own
// triggers still write the full-text rows, so no other path keeps the two in step.
constexpr const char* kStageTable =
    "CREATE TEMP TABLE IF NOT EXISTS staged_chunks (seq INTEGER PRIMARY KEY, file_path TEXT, chunk_index INTEGER, "
    "vector BLOB, content_hash TEXT, modified_at INTEGER, file_size INTEGER, indexed_at INTEGER, file_type TEXT, "
    "content_preview TEXT, chunk_text TEXT)";
constexpr const char* kClearStaged = "DELETE FROM temp.staged_chunks";
// The staged table and file_chunks take the same columns in the same order.
#define QV_CHUNK_COLUMNS \
  "file_path, chunk_index, vector, content_hash, modified_at, file_size, indexed_at, file_type, content_preview, " \
  "chunk_text"
constexpr const char* kStageRow = "INSERT INTO temp.staged_chunks (" QV_CHUNK_COLUMNS
                                  ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr const char* kMoveStaged = "INSERT OR REPLACE INTO main.file_chunks (" QV_CHUNK_COLUMNS
                                    ") SELECT " QV_CHUNK_COLUMNS " FROM temp.staged_chunks ORDER BY seq";
#undef QV_CHUNK_COLUMNS

core::Result<std::int64_t> as_i64(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(core::AppErrorKind::other(std::string("integer too large to store")));
  return static_cast<std::int64_t>(v);
}

// Runs one cached statement to completion.
DbResult run(Db& db, Stmt& s) {
  int rc = s.step();
  std::string err = rc == SQLITE_DONE || rc == SQLITE_ROW ? std::string() : db.errmsg();
  s.reset();
  if (!err.empty()) return std::unexpected(core::AppErrorKind::other(err));
  return {};
}

core::Result<std::unordered_map<std::string, Stored>> read_stored(Db& db,
                                                                             const std::vector<std::string>& paths) {
  auto st = QV_TRY(db.cached("SELECT file_path, content_hash, modified_at, stage FROM file_meta WHERE file_path = ?1"));
  Stmt& s = *st;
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
    if (rc != SQLITE_DONE) return std::unexpected(core::AppErrorKind::other(db.errmsg()));
  }
  return out;
}

// The vector of an entry: that of the entry whose text it shares.
using EntryVector = std::function<const std::vector<float>&(std::size_t entry)>;

// The files of the open transaction whose chunk rows are staged but not yet in file_chunks.
struct StagedFiles {
  std::vector<const PreparedFile*> files;
  // Their paths, so only a path staged twice pays for a search of the staged table.
  std::unordered_set<std::string_view> paths;
  std::uint64_t rows = 0;
};

// Moves the staged chunk rows into file_chunks, then writes the file rows of their files: a file
// is marked current only after its last chunk row, in the same transaction.
DbResult flush_staged(Db& db, StagedFiles& staged) {
  if (staged.files.empty()) return {};
  QV_TRY(db.exec(kMoveStaged));
  QV_TRY(db.exec(kClearStaged));
  auto meta = QV_TRY(db.cached(kFileRow));
  for (const PreparedFile* f : staged.files) {
    const std::int64_t mod = QV_TRY(as_i64(f->modified_at));
    meta->bind(1, f->path);
    meta->bind(2, f->content_hash);
    meta->bind(3, mod);
    meta->bind(4, f->text_source);
    QV_TRY(run(db, *meta));
  }
  staged = {};
  return {};
}

// Deletes one prepared file's old rows and stages its chunk rows.
DbResult stage_file(Db& db, const PreparedFile& f, bool metadata, std::span<const ChunkEntry> entries,
                    const EntryVector& vector_of, std::size_t first_entry, bool use_int8, std::int64_t indexed_at,
                    StagedFiles& staged) {
  auto del = QV_TRY(db.cached(metadata ? kDeleteText : kDeleteAll));
  del->bind(1, f.path);
  QV_TRY(run(db, *del));
  if (staged.paths.contains(f.path)) {
    auto unstage = QV_TRY(db.cached(metadata ? kUnstageText : kUnstageAll));
    unstage->bind(1, f.path);
    QV_TRY(run(db, *unstage));
  }

  const std::int64_t mod = QV_TRY(as_i64(f.modified_at));
  const std::int64_t size = QV_TRY(as_i64(f.file_size));

  auto ins = QV_TRY(db.cached(kStageRow));
  Stmt& s = *ins;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const ChunkEntry& e = entries[k];
    std::string blob = encode_vector(vector_of(first_entry + k), use_int8);
    s.bind(1, f.path);
    s.bind(2, e.chunk_index);
    s.bind_blob(3, blob.data(), blob.size());
    s.bind(4, f.content_hash);
    s.bind(5, mod);
    s.bind(6, size);
    s.bind(7, indexed_at);
    s.bind(8, f.file_type);
    s.bind(9, f.content_preview);
    s.bind(10, *e.text);
    QV_TRY(run(db, s));
  }
  staged.files.push_back(&f);
  staged.paths.insert(f.path);
  staged.rows += entries.size();
  return {};
}

core::Result<std::int64_t> unix_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) return std::unexpected(core::AppErrorKind::other(std::string("system clock is before 1970")));
  return std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

}  // namespace

struct PlannedBatch::Work {
  std::vector<ExtractedFile> files;
  std::vector<FileRecord> records;
  std::vector<const FileRecord*> touch;
  std::vector<PreparedFile> prepared;
  std::vector<bool> prepared_metadata;
  std::vector<const FileRecord*> chunkless;
  std::vector<ChunkEntry> entries;
  // Entry positions whose texts are embedded, shortest first; every entry's representative.
  std::vector<std::size_t> reps;
  std::vector<std::size_t> rep;
  // Vectors by entry position, filled for representatives only.
  std::vector<std::vector<float>> vectors;
  // One flag per group; each group's embedding sets only its own.
  std::vector<char> group_done;
  std::int64_t indexed_at = 0;
};

namespace {

using StoredMap = std::unordered_map<std::string, Stored>;

// The batch's files that still exist, with their modification times.
void stat_files(PlannedBatch::Work& w) {
  for (const auto& f : w.files) {
    struct stat st;
    if (::stat(f.path.c_str(), &st) != 0) continue;
    w.records.push_back({&f, path_text(f.path), core::unix_seconds_or_zero(st.st_mtim.tv_sec)});
  }
}

// Read on a connection of its own, so a batch being written meanwhile does not hold this up.
core::Result<StoredMap> read_stored_rows(VectorIndex& index, const PlannedBatch::Work& w) {
  std::vector<std::string> paths;
  for (const auto& r : w.records) paths.push_back(r.path);
  if (auto lease = index.readers.acquire()) return read_stored(**lease, paths);
  std::lock_guard lock(index.conn.mu);
  return read_stored(index.conn.value, paths);
}

// Which files are skipped (current), only touched (same text, new time) or rewritten.
std::vector<FileRecord*> sort_out(PlannedBatch::Work& w, const StoredMap& stored) {
  std::vector<FileRecord*> rewrite;
  for (auto& r : w.records) {
    auto it = stored.find(r.path);
    if (it == stored.end()) {
      if (!core::is_blank(core::to_valid_utf8(r.src->text))) rewrite.push_back(&r);
      continue;
    }
    const Stored& s = it->second;
    if (static_cast<std::uint64_t>(s.modified_at) == r.modified_at) {
      if (s.stage == "fulltext") continue;
      if (s.stage == "metadata") r.metadata = true;
    }
    if (core::is_blank(core::to_valid_utf8(r.src->text))) continue;
    if (core::sha256_hex(r.src->text) == s.content_hash && s.stage == "fulltext") w.touch.push_back(&r);
    else rewrite.push_back(&r);
  }
  return rewrite;
}

// Files whose text gives no chunk only lose their old rows; they are written nowhere else.
void chunk_files(PlannedBatch::Work& w, const std::vector<FileRecord*>& rewrite) {
  for (FileRecord* r : rewrite) {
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
}

// One embedding per distinct chunk text; every copy takes its representative's vector. Sorted
// by length, so the texts of a group pad to about the same length.
void plan_groups(PlannedBatch::Work& w) {
  std::unordered_map<std::string, std::size_t> rep_of_hash;
  w.rep.resize(w.entries.size());
  for (std::size_t i = 0; i < w.entries.size(); ++i) {
    auto [it, fresh] = rep_of_hash.try_emplace(core::sha256_hex(*w.entries[i].text), i);
    if (fresh) w.reps.push_back(i);
    w.rep[i] = it->second;
  }
  std::vector<std::size_t> rep_len(w.entries.size());
  for (std::size_t i : w.reps) rep_len[i] = core::count_chars(core::to_valid_utf8(*w.entries[i].text));
  std::stable_sort(w.reps.begin(), w.reps.end(),
                   [&](std::size_t a, std::size_t b) { return rep_len[a] < rep_len[b]; });
  w.vectors.resize(w.entries.size());
  w.group_done.assign((w.reps.size() + EMBED_GROUP - 1) / EMBED_GROUP, 0);
}

DbResult write_touched(Db& db, const PlannedBatch::Work& w) {
  QV_TRY(db.exec("BEGIN TRANSACTION"));
  for (const FileRecord* r : w.touch) {
    Stmt* st = QV_TRY(db.cached(kTouch));
    const std::int64_t mod = QV_TRY(as_i64(r->modified_at));
    st->bind(1, mod);
    st->bind(2, r->path);
    QV_TRY(run(db, *st));
  }
  return db.exec("COMMIT");
}

// The chunkless files' deletes, then every prepared file, committing between files.
BatchResult write_files(Db& db, const PlannedBatch::Work& w, bool use_int8) {
  std::uint64_t files = 0, rows = 0;
  QV_TRY(db.exec(kStageTable));
  QV_TRY(db.exec("BEGIN TRANSACTION"));
  QV_TRY(db.exec(kClearStaged));
  for (const FileRecord* r : w.chunkless) {
    Stmt* del = QV_TRY(db.cached(r->metadata ? kDeleteText : kDeleteAll));
    del->bind(1, r->path);
    QV_TRY(run(db, *del));
  }
  const EntryVector vector_of = [&w](std::size_t e) -> const std::vector<float>& { return w.vectors[w.rep[e]]; };
  StagedFiles staged;
  std::size_t first = 0;
  for (std::size_t i = 0; i < w.prepared.size(); ++i) {
    const std::size_t n = w.prepared[i].chunks.size();
    std::span<const ChunkEntry> mine(w.entries.data() + first, n);
    QV_TRY(stage_file(db, w.prepared[i], w.prepared_metadata[i], mine, vector_of, first, use_int8, w.indexed_at,
                      staged));
    first += n;
    ++files;
    rows += n;
    // Commits fall only between files, so what a crash leaves behind is whole files.
    if (staged.rows >= COMMIT_EVERY) {
      QV_TRY(flush_staged(db, staged));
      QV_TRY(db.exec("COMMIT; BEGIN TRANSACTION"));
    }
  }
  QV_TRY(flush_staged(db, staged));
  QV_TRY(db.exec("COMMIT"));
  return std::pair{files, rows};
}

}  // namespace

PlannedBatch::PlannedBatch() : work(std::make_unique<Work>()) {}
PlannedBatch::~PlannedBatch() = default;
PlannedBatch::PlannedBatch(PlannedBatch&&) noexcept = default;
PlannedBatch& PlannedBatch::operator=(PlannedBatch&&) noexcept = default;

std::size_t PlannedBatch::group_count() const { return work->group_done.size(); }

std::vector<std::string> PlannedBatch::group_texts(std::size_t g) const {
  std::vector<std::string> texts;
  const std::size_t end = std::min(work->reps.size(), (g + 1) * EMBED_GROUP);
  for (std::size_t k = g * EMBED_GROUP; k < end; ++k) texts.push_back(*work->entries[work->reps[k]].text);
  return texts;
}

core::Result<void> PlannedBatch::set_group_vectors(std::size_t g,
                                                                 std::vector<std::vector<float>> vectors) {
  const std::size_t first = g * EMBED_GROUP, end = std::min(work->reps.size(), first + EMBED_GROUP);
  if (g >= group_count() || vectors.size() != end - first)
    return std::unexpected(core::AppErrorKind::other(std::string("embedding returned a wrong number of vectors")));
  for (std::size_t k = first; k < end; ++k) work->vectors[work->reps[k]] = std::move(vectors[k - first]);
  work->group_done[g] = 1;
  return {};
}

core::Result<PlannedBatch> plan_file_batch(VectorIndex& index, std::vector<ExtractedFile> batch) {
  PlannedBatch out;
  auto& w = *out.work;
  w.files = std::move(batch);
  w.indexed_at = QV_TRY(unix_now());
  stat_files(w);
  const StoredMap stored = QV_TRY(read_stored_rows(index, w));
  chunk_files(w, sort_out(w, stored));
  plan_groups(w);
  return out;
}

// Runs without the write connection's lock, so other writers are not held up by the model.
core::Result<void> embed_group(VectorIndex& index, PlannedBatch& batch, std::size_t g) {
  auto got = QV_TRY(index.embedder->embed_passages(batch.group_texts(g)));
  return batch.set_group_vectors(g, std::move(got));
}

core::Result<PlannedBatch> embed_file_batch(VectorIndex& index, std::vector<ExtractedFile> batch) {
  PlannedBatch planned = QV_TRY(plan_file_batch(index, std::move(batch)));
  for (std::size_t g = 0; g < planned.group_count(); ++g) QV_TRY(embed_group(index, planned, g));
  return planned;
}

BatchResult write_embedded_batch(VectorIndex& index, PlannedBatch& batch) {
  auto& w = *batch.work;
  if (w.touch.empty() && w.prepared.empty() && w.chunkless.empty())
    return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  if (std::find(w.group_done.begin(), w.group_done.end(), 0) != w.group_done.end())
    return std::unexpected(core::AppErrorKind::other(std::string("the batch's embedding has not finished")));
  std::lock_guard lock(index.conn.mu);
  Db& db = index.conn.value;
  // Every error inside a transaction rolls it back before it is returned.
  auto fail = [&](core::AppErrorKind e) -> BatchResult {
    db.rollback_if_open();
    return std::unexpected(std::move(e));
  };
  if (!w.touch.empty())
    if (auto r = write_touched(db, w); !r) return fail(r.error());
  if (w.prepared.empty() && w.chunkless.empty()) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  auto written = write_files(db, w, index.use_int8);
  if (!written) return fail(written.error());
  // The copy of the vectors takes in the new rows now, while this connection's page cache still
  // holds them, so the first search after the commit does not wait for them.
  std::lock_guard read(index.read_conn.mu);
  index.cache->take_in_commit(index.read_conn.value, index.use_int8, db);
  return written;
}

BatchResult index_file_batch(VectorIndex& index, const std::vector<ExtractedFile>& batch) {
  auto embedded = QV_TRY(embed_file_batch(index, batch));
  return write_embedded_batch(index, embedded);
}

}  // namespace qv::index
