/*
 * Keeps the list of index roots on disk and in a Record, opens their databases on demand and
 * reports what they hold. get_or_open_index is the way in: it returns a handle already in the
 * Record, or checks the root and model files, opens the database and then records the root. The
 * status report opens no index, so it can count roots that are not loaded. The Record is changed
 * here without a lock, so callers must keep other threads away from it meanwhile.
 */
#include "index/index_state.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "core/file_entry.hpp"
#include "core/json_store.hpp"
#include "core/paths.hpp"
#include "index/model_files.hpp"

namespace qv::index {

namespace {

// The shape test handed to JsonStore. load_index_roots and change_index_roots convert elements to
// strings without checking, and a number among them would make that conversion throw.
bool is_string_array(const core::ojson& doc) {
  if (!doc.is_array()) return false;
  for (const auto& v : doc)
    if (!v.is_string()) return false;
  return true;
}

// Nothing, instead of 0, for a missing file, so that the status can show null for an index that
// was never built.
std::optional<std::uint64_t> mtime_seconds(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// Reads as 0 on failure and is never negative, which lets the status cast the counts to unsigned.
std::int64_t count_query(Db& db, const char* sql) {
  auto st = db.prepare(sql);
  if (!st || st->step() != SQLITE_ROW) return 0;
  return std::max<std::int64_t>(0, st->i64(0));
}

}  // namespace

std::optional<std::filesystem::path> index_roots_path() {
  // Never a relative folder: without a home the private runtime folder stands in.
  if (auto d = core::data_dir()) return *d / "index_roots.json";
  if (auto r = core::private_runtime_dir()) return *r / core::kDataDirName / "index_roots.json";
  return std::nullopt;
}

std::vector<std::string> load_index_roots() {
  std::vector<std::string> roots;
  auto file = index_roots_path();
  if (!file) return roots;
  const core::ojson doc = core::JsonStore(*file, 2, is_string_array).load();
  if (!doc.is_array()) return roots;
  for (const auto& v : doc) roots.push_back(v.get<std::string>());
  return roots;
}

std::optional<std::string> index_root_error(const std::string& root) {
  // A relative root would put a database and a log into whatever folder the program runs in.
  if (root.empty() || root.front() != '/') return "Index root is not an absolute folder path: \"" + root + "\"";
  return std::nullopt;
}

// Applies `change` to the stored list and takes the result over into the Record, including roots
// added by another copy. If saving fails, `change` runs a second time, on the list in memory, so
// it must give the right result when repeated and must not use up what it captures.
void change_index_roots(VectorIndexState::Record& rec, const std::function<void(std::vector<std::string>&)>& change) {
  auto file = index_roots_path();
  if (!file) {
    std::fputs("[Index] Cannot save index roots: no home folder and no private runtime folder\n", stderr);
    change(rec.roots);
    return;
  }
  // The change applies to the list as stored now: another running copy of the program may
  // have added or removed roots since this one read it.
  std::vector<std::string> stored;
  auto saved = core::JsonStore(*file, 2, is_string_array).update([&](core::ojson& doc) {
    // Starts afresh so that a repeated call would not append the roots twice.
    stored.clear();
    if (doc.is_array())
      for (const auto& v : doc) stored.push_back(v.get<std::string>());
    change(stored);
    doc = core::ojson::array();
    for (const auto& r : stored) doc.push_back(r);
    return true;
  });
  if (saved) {
    rec.roots = std::move(stored);
    return;
  }
  std::fprintf(stderr, "[Index] Cannot save index roots to %s: %s\n", file->c_str(),
               core::app_error_to_string(saved.error()).c_str());
  change(rec.roots);  // the change still holds for this run
}

// Opens the index of a root or returns the handle already held. A root is remembered only after a
// successful open, so a failed attempt leaves the list as it was.
core::Result<IndexHandle> get_or_open_index(VectorIndexState::Record& rec, const std::string& root,
                                                         bool use_int8) {
  // A handle in the map wins whatever use_int8 says; the flag matters only at the first open.
  if (auto it = rec.open_indexes.find(root); it != rec.open_indexes.end()) return it->second;
  if (auto bad = index_root_error(root)) return std::unexpected(core::AppErrorKind::other(*bad));
  const auto files = model_files_status();
  if (!files.model_present || !files.tokenizer_present)
    return std::unexpected(core::AppErrorKind::other(std::string("Model not downloaded, please download first")));
  auto dir = model_dir();
  if (!dir) return std::unexpected(core::AppErrorKind::other(std::string("Model not downloaded, please download first")));
  const auto db_path = index_db_path(root);
  auto opened = open_vector_index(db_path, *dir / kModelFileName, *dir / kTokenizerFileName, use_int8);
  if (!opened) return std::unexpected(core::AppErrorKind::other("Failed to load index: " + opened.error().message));
  // Saves a file update when the root is known. The lambda checks again because it works on the
  // stored list, which may already hold the root even if this Record does not.
  if (std::find(rec.roots.begin(), rec.roots.end(), root) == rec.roots.end()) {
    change_index_roots(rec, [&](std::vector<std::string>& roots) {
      if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
    });
  }
  rec.open_indexes.emplace(root, *opened);
  return *opened;
}

std::vector<OpenRoot> open_all_roots(VectorIndexState::Record& rec) {
  std::vector<OpenRoot> out;
  // A copy, because get_or_open_index can replace rec.roots, which would invalidate a loop over
  // it. Roots that fail to open are left out of the result without an error.
  const auto roots = rec.roots;
  for (const auto& root : roots)
    if (auto h = get_or_open_index(rec, root, true)) out.push_back({root, *h});
  return out;
}

// Null both when there is no root and when the first one cannot be opened; later roots are not
// tried.
IndexHandle first_root_index(VectorIndexState::Record& rec) {
  if (rec.roots.empty()) return nullptr;
  const std::string root = rec.roots.front();
  auto h = get_or_open_index(rec, root, true);
  return h ? *h : nullptr;
}

// Runs all three queries under one hold of the read connection's lock. A failed count shows as 0,
// and indexed_root keeps its default when the key is absent or null.
IndexCounts index_counts(VectorIndex& index) {
  IndexCounts c;
  std::lock_guard lock(index.read_conn.mu);
  Db& db = index.read_conn.value;
  c.files = count_query(db, "SELECT COUNT(DISTINCT file_path) FROM file_chunks");
  c.chunks = count_query(db, "SELECT COUNT(*) FROM file_chunks");
  if (auto st = db.prepare("SELECT value FROM index_meta WHERE key = 'indexed_root'");
      st && st->step() == SQLITE_ROW && st->type(0) != SQLITE_NULL)
    c.indexed_root = std::string(st->text(0));
  return c;
}

// Counts through a short-lived connection of its own, so neither the model nor a VectorIndex is
// needed. Read-only mode does not create a missing database but fails, and unlike index_counts
// this function passes failures on to the caller.
core::Result<std::pair<std::int64_t, std::int64_t>> index_counts_readonly(
    const std::filesystem::path& db_path) {
  auto db = QV_TRY(Db::open(db_path, SQLITE_OPEN_READONLY));
  // Waits up to two seconds for a lock held by another connection, such as a running build, before
  // giving up.
  sqlite3_busy_timeout(db.get(), 2000);
  std::pair<std::int64_t, std::int64_t> out;
  for (auto [sql, slot] : {std::pair{"SELECT COUNT(DISTINCT file_path) FROM file_chunks", &out.first},
                           std::pair{"SELECT COUNT(*) FROM file_chunks", &out.second}}) {
    auto st = QV_TRY(db.prepare(sql));
    if (st.step() != SQLITE_ROW) return std::unexpected(core::AppErrorKind::other(db.errmsg()));
    *slot = std::max<std::int64_t>(0, st.i64(0));
  }
  return out;
}

// Combines the state of the model files with counts for each root. A root whose database cannot be
// read is still listed, with zero counts.
core::ojson vector_index_status(VectorIndexState::Record& rec) {
  const auto files = model_files_status();
  core::ojson s = core::ojson::object();
  s["model_downloaded"] = files.model_present;
  s["tokenizer_downloaded"] = files.tokenizer_present;
  s["model_size"] = files.model_size;
  s["tokenizer_size"] = files.tokenizer_size;
  bool loaded = false;
  std::uint64_t total_files = 0, total_chunks = 0;
  core::ojson infos = core::ojson::array();
  const auto roots = rec.roots;
  for (const auto& root : roots) {
    core::ojson info = core::ojson::object();
    // The build time is the modification time of the database file.
    auto built = mtime_seconds(index_db_path(root));
    std::int64_t f = 0, c = 0;
    // An open index is counted through its own connection, any other through a temporary read-only
    // one.
    if (auto it = rec.open_indexes.find(root); it != rec.open_indexes.end()) {
      auto n = index_counts(*it->second);
      f = n.files, c = n.chunks;
    } else if (auto n = index_counts_readonly(index_db_path(root))) {
      f = n->first, c = n->second;
    }
    info["root"] = root;
    info["file_count"] = static_cast<std::uint64_t>(f);
    info["chunk_count"] = static_cast<std::uint64_t>(c);
    info["last_built_at"] = built ? core::ojson(*built) : core::ojson(nullptr);
    infos.push_back(std::move(info));
    total_files += static_cast<std::uint64_t>(f);
    total_chunks += static_cast<std::uint64_t>(c);
    // One root with files is enough, even if its index is not open in this process.
    loaded = loaded || f > 0;
  }
  s["is_index_loaded"] = loaded;
  s["indexed_file_count"] = total_files;
  s["indexed_chunk_count"] = total_chunks;
  s["indexed_root"] = roots.empty() ? core::ojson(nullptr) : core::ojson(roots.front());
  s["indexed_roots"] = std::move(infos);
  return s;
}

}  // namespace qv::index
