#include "index/sqlite_db.hpp"

#include "core/utf8.hpp"

namespace qv::index {

Db::~Db() { close(); }

Db::Db(Db&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

void Db::close() {
  cache_.clear();  // statements first: a connection with live statements will not close
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

namespace {

// SQLite counts every allocation under one process-wide mutex unless told not to, so connections
// working side by side (a search's lists over id ranges, the parallel loads, a build's writer
// beside the searches) queue on it. Nothing here reads those counts. Only possible before
// SQLite's first use, which is the first open.
void configure_library_once() {
  static const bool done = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)done;
}

}  // namespace

core::Result<Db> Db::open(const std::filesystem::path& p, int flags) {
  configure_library_once();
  Db d;
  int rc = sqlite3_open_v2(p.c_str(), &d.db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = d.db_ ? sqlite3_errmsg(d.db_) : sqlite3_errstr(rc);
    return std::unexpected(core::AppErrorKind::other(std::move(msg)));
  }
  sqlite3_extended_result_codes(d.db_, 0);
  return d;
}

DbResult Db::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : errmsg();
    sqlite3_free(err);
    return std::unexpected(core::AppErrorKind::other(std::move(msg)));
  }
  return {};
}

core::Result<Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return std::unexpected(core::AppErrorKind::other(errmsg()));
  }
  return Stmt(s);
}

core::Result<Stmt*> Db::cached(const std::string& sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) {
    it->second->reset();
    return it->second.get();
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return std::unexpected(core::AppErrorKind::other(errmsg()));
  }
  auto [it, _] = cache_.emplace(sql, std::make_unique<Stmt>(s));
  return it->second.get();
}

namespace {

fts5_api* fts5_api_of(Db& db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return nullptr;
  }
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  return api && api->iVersion >= 2 ? api : nullptr;
}

}  // namespace

bool register_fts5_function(Db& db, const char* name, fts5_extension_function fn) {
  fts5_api* api = fts5_api_of(db);
  return api && api->xCreateFunction(api, name, nullptr, fn, nullptr) == SQLITE_OK;
}

std::optional<std::string> trigram_folded(Db& db, std::string_view s) {
  fts5_api* api = fts5_api_of(db);
  void* user = nullptr;
  fts5_tokenizer tok{};
  if (!api || api->xFindTokenizer(api, "trigram", &user, &tok) != SQLITE_OK) return std::nullopt;
  Fts5Tokenizer* t = nullptr;
  if (tok.xCreate(user, nullptr, 0, &t) != SQLITE_OK) return std::nullopt;
  // Letters after s up to three characters make a trigram that starts with s; the tokenizer
  // leaves lower-case ASCII letters as they are, so cutting them off again leaves s as it folds it.
  const std::size_t chars = core::count_chars(s);
  if (chars == 0 || chars > 2) return std::nullopt;
  const std::string pad = chars == 1 ? "ab" : "a";
  const std::string text = std::string(s) + pad;
  std::optional<std::string> first;
  tok.xTokenize(t, &first, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()),
                [](void* ctx, int, const char* token, int n, int, int) -> int {
                  auto& out = *static_cast<std::optional<std::string>*>(ctx);
                  if (!out) out.emplace(token, static_cast<std::size_t>(n));
                  return SQLITE_OK;
                });
  tok.xDelete(t);
  if (!first || !first->ends_with(pad)) return std::nullopt;
  first->resize(first->size() - pad.size());
  return first;
}

void Db::rollback_if_open() {
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace qv::index
