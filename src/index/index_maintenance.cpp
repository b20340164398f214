/*
 * Deletes files from an index, records its root, and reads chunk text and file vectors back.
 * Writes, and the scan that decides what to purge, use `conn`; the two loaders use `read_conn`.
 * Each public function holds its connection's lock until it returns, and the helper that runs the
 * writes relies on its caller for that. A file has rows in two tables, so both ways of dropping
 * one clear `file_chunks` and then `file_meta`.
 */
#include "index/index_maintenance.hpp"

#include <cmath>

#include "text/doc_kind.hpp"
#include "core/utf8.hpp"

namespace qv::index {

namespace {

// For statements that yield no rows: a returned row counts as a failure just as an error does. The
// caller must hold the connection's lock, so that errmsg() still describes this step.
DbResult run_with_path(Db& db, const char* sql, std::string_view path) {
  auto st = QV_TRY(db.prepare(sql));
  st.bind(1, path);
  if (st.step() != SQLITE_DONE) return std::unexpected(core::AppErrorKind::other(db.errmsg()));
  return {};
}

constexpr const char* kDeleteChunks = "DELETE FROM file_chunks WHERE file_path = ?1";
constexpr const char* kDeleteMeta = "DELETE FROM file_meta WHERE file_path = ?1";

}  // namespace

DbResult save_indexed_root(VectorIndex& index, const std::string& root) {
  std::lock_guard lock(index.conn.mu);
  return run_with_path(index.conn.value, "INSERT OR REPLACE INTO index_meta (key, value) VALUES ('indexed_root', ?1)",
                       root);
}

// A path with no rows still succeeds, since a DELETE that matches nothing also ends in
// SQLITE_DONE.
DbResult delete_file_from_index(VectorIndex& index, const std::filesystem::path& path) {
  const std::string p = path_text(path);
  std::lock_guard lock(index.conn.mu);
  QV_TRY(run_with_path(index.conn.value, kDeleteChunks, p));
  return run_with_path(index.conn.value, kDeleteMeta, p);
}

// Returns the number of files dropped, not rows. Candidates come from `file_meta` alone. The lock
// spans the scan and the transaction, so no other holder of it can slip a statement in between.
core::Result<std::uint64_t> purge_non_documents(VectorIndex& index) {
  std::lock_guard lock(index.conn.mu);
  Db& db = index.conn.value;
  std::vector<std::string> doomed;
  {
    // The paths are collected first, and this scope ends the SELECT before the transaction begins,
    // so rows are not deleted under an open cursor.
    auto st = QV_TRY(db.prepare("SELECT file_path FROM file_meta"));
    while (st.step() == SQLITE_ROW) {
      if (st.type(0) != SQLITE_TEXT) continue;
      std::string p(st.text(0));
      if (text::document_kind(std::filesystem::path(p)) == text::DocKind::Unsupported) doomed.push_back(std::move(p));
    }
  }
  if (doomed.empty()) return 0;
  // One failed delete undoes the earlier ones, so the purge is all or nothing. The error is passed
  // by value, so its message was taken before the rollback runs.
  auto fail = [&](core::AppErrorKind e) -> core::Result<std::uint64_t> {
    db.rollback_if_open();
    return std::unexpected(std::move(e));
  };
  if (auto r = db.exec("BEGIN TRANSACTION"); !r) return fail(r.error());
  for (const auto& p : doomed) {
    if (auto r = run_with_path(db, kDeleteChunks, p); !r) return fail(r.error());
    if (auto r = run_with_path(db, kDeleteMeta, p); !r) return fail(r.error());
  }
  if (auto r = db.exec("COMMIT"); !r) return fail(r.error());
  return doomed.size();
}

// Gives nullopt when the query fails, no text is left after trimming, or `max_chars` is 0.
std::optional<std::string> load_chunk_texts(VectorIndex& index, const std::filesystem::path& path,
                                            std::size_t max_chars) {
  const std::string p = path_text(path);
  std::lock_guard lock(index.read_conn.mu);
  auto st = index.read_conn.value.prepare(
      "SELECT chunk_text FROM file_chunks WHERE file_path = ?1 AND chunk_index >= 0 ORDER BY chunk_index");
  if (!st || !st->bind(1, p)) return std::nullopt;
  std::string buf;
  std::size_t chars = 0;
  while (st->step() == SQLITE_ROW) {
    // Tested before a chunk is added, so the last one may overshoot. With a limit of 10 and chunks
    // of 6 and 8 characters, the count goes 7, then 16; the 15 characters left after trimming are
    // cut to 10 at the end.
    if (chars >= max_chars) break;
    if (st->type(0) != SQLITE_TEXT) continue;
    std::string t(core::trim_white_space(core::to_valid_utf8(st->text(0))));
    chars += core::count_chars(t) + 1;
    buf += t;
    buf += '\n';
  }
  std::string out(core::trim_white_space(buf));
  if (out.empty()) return std::nullopt;
  return std::string(core::first_chars(out, max_chars));
}

namespace {

// Callers use every returned vector as a unit vector, also after a read that stopped early.
std::unordered_map<std::string, std::vector<float>> normalised(std::unordered_map<std::string, std::vector<float>> m) {
  for (auto& [_, v] : m) {
    float sq = 0.0f;
    for (float x : v) sq += x * x;
    // The floor avoids dividing by zero: an all-zero vector stays zero. A sum of (3, 4) has length
    // 5 and becomes (0.6, 0.8).
    float d = std::max(std::sqrt(sq), 1e-8f);
    for (float& x : v) x /= d;
  }
  return m;
}

}  // namespace

// Sums the chunk vectors of each file and scales the sum to length 1, which points the same way as
// their mean, so no chunk count is kept. Files without a usable vector are absent from the result.
std::unordered_map<std::string, std::vector<float>> load_file_vectors(VectorIndex& index,
                                                                      const std::vector<std::string>& paths) {
  std::unordered_map<std::string, std::vector<float>> out;
  if (paths.empty()) return out;
  std::lock_guard lock(index.read_conn.mu);
  Db& db = index.read_conn.value;
  // 900 paths are read in queries of 400, 400 and 100.
  for (std::size_t at = 0; at < paths.size(); at += IN_LIST_LIMIT) {
    const std::size_t k = std::min(IN_LIST_LIMIT, paths.size() - at);
    std::string sql = "SELECT file_path, vector FROM file_chunks WHERE file_path IN (";
    for (std::size_t i = 0; i < k; ++i) sql += i ? ",?" : "?";
    sql += ")";
    auto st = db.prepare(sql);
    // A partial read is handed back; the caller embeds whatever is missing.
    if (!st || sqlite3_bind_parameter_count(st->get()) != static_cast<int>(k)) return normalised(std::move(out));
    for (std::size_t i = 0; i < k; ++i)
      if (!st->bind(static_cast<int>(i + 1), paths[at + i])) return normalised(std::move(out));
    while (st->step() == SQLITE_ROW) {
      if (st->type(0) != SQLITE_TEXT) continue;
      auto v = index.use_int8 ? decode_int8_vector(st->blob(1)) : decode_vector(st->blob(1));
      if (v.empty()) continue;
      // The first vector read for a file fixes its dimension; later ones of another length are
      // left out of the sum.
      auto [it, fresh] = out.try_emplace(std::string(st->text(0)), v.size(), 0.0f);
      if (it->second.size() != v.size()) continue;
      for (std::size_t i = 0; i < v.size(); ++i) it->second[i] += v[i];
    }
  }
  return normalised(std::move(out));
}

}  // namespace qv::index
