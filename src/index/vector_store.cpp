#include "index/vector_store.hpp"

#include <sys/stat.h>
#include <algorithm>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/fd.hpp"
#include "core/json.hpp"
#include "index/vector_scan.hpp"

namespace qv::index {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS index_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS file_chunks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_path TEXT NOT NULL,
    chunk_index INTEGER NOT NULL,
    vector BLOB NOT NULL,
    content_hash TEXT NOT NULL,
    modified_at INTEGER NOT NULL,
    file_size INTEGER NOT NULL,
    indexed_at INTEGER NOT NULL,
    file_type TEXT,
    content_preview TEXT,
    chunk_text TEXT NOT NULL,
    UNIQUE(file_path, chunk_index)
);
CREATE INDEX IF NOT EXISTS idx_chunks_path ON file_chunks(file_path);
CREATE INDEX IF NOT EXISTS idx_chunks_hash ON file_chunks(content_hash);
CREATE INDEX IF NOT EXISTS idx_chunks_modified ON file_chunks(modified_at);
CREATE VIRTUAL TABLE IF NOT EXISTS file_chunks_fts USING fts5(
    file_path, chunk_text,
    content='file_chunks', content_rowid='id', tokenize='trigram'
);
CREATE TABLE IF NOT EXISTS file_meta (
    file_path TEXT PRIMARY KEY,
    content_hash TEXT NOT NULL,
    modified_at INTEGER NOT NULL,
    stage TEXT NOT NULL DEFAULT 'fulltext'
);
CREATE INDEX IF NOT EXISTS idx_file_meta_modified ON file_meta(modified_at);
)sql";

constexpr const char* kTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS fts_ai AFTER INSERT ON file_chunks BEGIN
    INSERT INTO file_chunks_fts(rowid, file_path, chunk_text) VALUES (new.id, new.file_path, new.chunk_text);
END;
CREATE TRIGGER IF NOT EXISTS fts_ad AFTER DELETE ON file_chunks BEGIN
    INSERT INTO file_chunks_fts(file_chunks_fts, rowid, file_path, chunk_text) VALUES ('delete', old.id, old.file_path, old.chunk_text);
END;
CREATE TRIGGER IF NOT EXISTS fts_au AFTER UPDATE ON file_chunks BEGIN
    INSERT INTO file_chunks_fts(file_chunks_fts, rowid, file_path, chunk_text) VALUES ('delete', old.id, old.file_path, old.chunk_text);
    INSERT INTO file_chunks_fts(rowid, file_path, chunk_text) VALUES (new.id, new.file_path, new.chunk_text);
END;
)sql";

// The last one or two characters of each chunk's columns, as LIKE folds them (ASCII only), so
// that a search for one or two characters finds every row that could hold them without reading
// every text: a trigram starts at every other place of a column, and the full-text table's own
// vocabulary answers those. Plain SQL only, so any version of the program writing the file keeps
// it current. The row ('', 0) marks that the table holds the tails of every chunk row: a file
// made before it existed gets them at its next build (fill_chunk_tails).
#define QV_TAILS(v) "(lower(substr(" v ", -2))), (lower(substr(" v ", -1))), (lower(substr(" v ", -2, 1)))"
constexpr const char* kTails =
    "CREATE TABLE IF NOT EXISTS file_chunks_tails (\n"
    "    term TEXT NOT NULL,\n"
    "    id INTEGER NOT NULL,\n"
    "    PRIMARY KEY (term, id)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TRIGGER IF NOT EXISTS tails_ai AFTER INSERT ON file_chunks BEGIN\n"
    "    INSERT OR IGNORE INTO file_chunks_tails (term, id) SELECT column1, new.id FROM (VALUES "
    QV_TAILS("new.file_path") ", " QV_TAILS("new.chunk_text") ") WHERE column1 <> '';\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS tails_ad AFTER DELETE ON file_chunks BEGIN\n"
    "    DELETE FROM file_chunks_tails WHERE id = old.id AND term IN (VALUES "
    QV_TAILS("old.file_path") ", " QV_TAILS("old.chunk_text") ");\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS tails_au AFTER UPDATE ON file_chunks BEGIN\n"
    "    DELETE FROM file_chunks_tails WHERE id = old.id AND term IN (VALUES "
    QV_TAILS("old.file_path") ", " QV_TAILS("old.chunk_text") ");\n"
    "    INSERT OR IGNORE INTO file_chunks_tails (term, id) SELECT column1, new.id FROM (VALUES "
    QV_TAILS("new.file_path") ", " QV_TAILS("new.chunk_text") ") WHERE column1 <> '';\n"
    "END;\n";
// One pass over the rows: a table-valued function may take the row's columns where VALUES may not.
#define QV_TAIL_ARRAY(v) "lower(substr(" v ", -2)), lower(substr(" v ", -1)), lower(substr(" v ", -2, 1))"
constexpr const char* kFillTails =
    "INSERT OR IGNORE INTO file_chunks_tails (term, id)\n"
    "    SELECT t.value, c.id FROM file_chunks c, json_each(json_array(" QV_TAIL_ARRAY("c.file_path") ", "
    QV_TAIL_ARRAY("c.chunk_text") ")) t WHERE t.value <> '';\n"
    "INSERT OR IGNORE INTO file_chunks_tails (term, id) VALUES ('', 0);\n";
#undef QV_TAILS
#undef QV_TAIL_ARRAY

std::optional<std::string> read_meta(Db& db, const char* sql) {
  auto st = db.prepare(sql);
  if (!st) return std::nullopt;
  if (st->step() != SQLITE_ROW || st->type(0) == SQLITE_NULL) return std::nullopt;
  return std::string(st->text(0));
}

bool column_exists(Db& db, const char* probe) { return db.prepare(probe).has_value(); }

DbResult put_meta(Db& db, std::string_view key, auto value) {
  auto st = QV_TRY(db.prepare(std::string("INSERT OR REPLACE INTO index_meta (key, value) VALUES ('") +
                       std::string(key) + "', ?1)"));
  if constexpr (std::is_integral_v<decltype(value)>)
    st.bind(1, static_cast<std::int64_t>(value));
  else
    st.bind(1, std::string_view(value));
  if (st.step() != SQLITE_DONE) return std::unexpected(core::AppErrorKind::other(db.errmsg()));
  return {};
}

bool path_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

core::Result<ReaderPool::Lease> ReaderPool::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto db = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(db));
    }
  }
  auto db = QV_TRY(Db::open(path_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
  sqlite3_busy_timeout(db.get(), 5000);
  return Lease(this, std::make_unique<Db>(std::move(db)));
}

void ReaderPool::give_back(std::unique_ptr<Db> db) {
  // Enough kept for one keyword list split over every core beside the connection that holds
  // its transaction: with fewer, each such search opens one afresh, whose empty page cache and
  // unprepared statements make its range the one the whole list waits for.
  const std::size_t keep = std::max(1u, std::thread::hardware_concurrency()) + 1;
  std::lock_guard lock(mu_);
  if (idle_.size() < keep) idle_.push_back(std::move(db));
}

VectorIndex::VectorIndex() = default;
VectorIndex::~VectorIndex() = default;

std::string path_text(const std::filesystem::path& p) { return core::to_valid_utf8(p.native()); }

std::filesystem::path index_db_path(const std::filesystem::path& root) {
  auto fresh = root / kIndexDbName;
  auto legacy = root / kLegacyIndexDbName;
  if (!path_exists(fresh) && path_exists(legacy)) {
    std::error_code ec;
    std::filesystem::rename(legacy, fresh, ec);
  }
  return fresh;
}

core::Result<IndexHandle> open_vector_index(const std::filesystem::path& db_path,
                                                         const ModelStep& model_step, bool use_int8) {
  auto embedder = QV_TRY(model_step());

  // The index holds the text of the user's files, in a folder others may be able to list. The
  // database is made the user's alone before SQLite opens it: the journal files SQLite creates
  // take its permissions, and ones left readable by an earlier version are tightened here.
  core::make_private(db_path.c_str(), true);
  for (const char* suffix : {"-wal", "-shm"}) core::make_private((db_path.native() + suffix).c_str(), false);

  auto conn = QV_TRY(Db::open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                    SQLITE_OPEN_NOMUTEX));
  Db& db = conn;
  (void)db.exec("PRAGMA journal_mode = WAL");
  (void)db.exec("PRAGMA synchronous = NORMAL");
  (void)db.exec("PRAGMA cache_size = -64000");
  (void)db.exec("PRAGMA temp_store = MEMORY");
  sqlite3_busy_timeout(db.get(), 5000);
  // INSERT OR REPLACE removes the conflicting row without firing the delete trigger unless
  // recursive triggers are on; without it the full-text index keeps the replaced texts.
  QV_TRY(db.exec("PRAGMA recursive_triggers = ON"));

  QV_TRY(db.exec(kSchema));
  if (!column_exists(db, "SELECT stage FROM file_meta LIMIT 1"))
    QV_TRY(db.exec("ALTER TABLE file_meta ADD COLUMN stage TEXT NOT NULL DEFAULT 'fulltext';"));
  if (!column_exists(db, "SELECT text_source FROM file_meta LIMIT 1"))
    QV_TRY(db.exec("ALTER TABLE file_meta ADD COLUMN text_source TEXT NOT NULL DEFAULT '';"));
  QV_TRY(db.exec(kTriggers));
  QV_TRY(db.exec(kTails));
  // A file without chunk rows has every tail there is; one with rows from before the tails
  // existed waits for its next build to fill them.
  QV_TRY(db.exec("INSERT OR IGNORE INTO file_chunks_tails (term, id) SELECT '', 0 "
                 "WHERE NOT EXISTS (SELECT 1 FROM file_chunks)"));

  auto ro = Db::open(db_path, SQLITE_OPEN_READONLY);
  if (!ro) return std::unexpected(core::AppErrorKind::other("Failed to open read-only connection: " + ro.error().message));
  sqlite3_busy_timeout(ro->get(), 5000);

  auto quant = read_meta(db, "SELECT value FROM index_meta WHERE key = 'quantization'");
  if (quant == "float32") {
    if (use_int8)
      std::fputs("Existing index uses float32 format, reading vectors in library format\n", stderr);
    use_int8 = false;
  } else if (quant == "int8") {
    use_int8 = true;
  }

  auto version = read_meta(db, "SELECT value FROM index_meta WHERE key = 'model_version'");
  if (version && *version != MODEL_VERSION) {
    std::string line = "Model version changed " + *version + " \u2192 " + MODEL_VERSION +
                       ", full vector table rebuild required\n";
    std::fputs(line.c_str(), stderr);
    QV_TRY(db.exec("DELETE FROM file_chunks; DELETE FROM file_chunks_fts; DELETE FROM file_meta; "
                   "DELETE FROM index_meta;"));
  }

  for (auto r : {put_meta(db, "model_version", MODEL_VERSION), put_meta(db, "model_id", MODEL_ID),
                 put_meta(db, "vector_dim", static_cast<std::int64_t>(VECTOR_DIM)),
                 put_meta(db, "quantization", use_int8 ? "int8" : "float32")})
    if (!r) return std::unexpected(r.error());

  auto idx = std::make_shared<VectorIndex>();
  idx->embedder = std::move(embedder);
  idx->conn.value = std::move(db);
  idx->read_conn.value = std::move(*ro);
  idx->use_int8 = use_int8;
  idx->cache = std::make_unique<VectorCache>();
  idx->readers.set_path(db_path);
  return idx;
}

bool chunk_tails_complete(Db& db) {
  auto st = db.cached("SELECT 1 FROM file_chunks_tails WHERE term = '' AND id = 0");
  if (!st) return false;
  const bool complete = (*st)->step() == SQLITE_ROW;
  (*st)->reset();
  return complete;
}

DbResult fill_chunk_tails(Db& db) {
  if (chunk_tails_complete(db)) return {};
  QV_TRY(db.exec("BEGIN IMMEDIATE"));
  if (auto r = db.exec(kFillTails); !r) {
    db.rollback_if_open();
    return r;
  }
  if (auto r = db.exec("COMMIT"); !r) {
    db.rollback_if_open();
    return r;
  }
  return {};
}

std::string encode_vector(const std::vector<float>& v, bool use_int8) {
  std::string out;
  if (use_int8) {
    out.resize(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      float x = v[i];
      long q = std::isnan(x) ? 0 : std::lround(std::clamp(x * 127.0f, -128.0f, 127.0f));
      out[i] = static_cast<char>(static_cast<std::int8_t>(q));
    }
  } else {
    out.resize(v.size() * 4);
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto u = std::bit_cast<std::uint32_t>(v[i]);
      for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<char>((u >> (8 * b)) & 0xFF);
    }
  }
  return out;
}

std::vector<float> decode_vector(std::string_view bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t u = 0;
    for (int b = 0; b < 4; ++b) u |= std::uint32_t(static_cast<unsigned char>(bytes[4 * i + b])) << (8 * b);
    out[i] = std::bit_cast<float>(u);
  }
  return out;
}

std::vector<float> decode_int8_vector(std::string_view bytes) {
  std::vector<float> out(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i)
    out[i] = static_cast<float>(static_cast<std::int8_t>(bytes[i])) / 127.0f;
  return out;
}

}  // namespace qv::index
