#pragma once
// A thin owner of one SQLite connection and its prepared statements. Every value from outside
// reaches SQL through a bound parameter; no statement text is ever built from data.
#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace qv::index {

using DbResult = core::Result<void>;

// One prepared statement, reset and cleared when handed out again.
class Stmt {
 public:
  Stmt() = default;
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(Stmt&& o) noexcept : s_(std::exchange(o.s_, nullptr)), bind_rc_(std::exchange(o.bind_rc_, SQLITE_OK)) {}
  Stmt& operator=(Stmt&& o) noexcept {
    if (this != &o) {
      sqlite3_finalize(s_);
      s_ = std::exchange(o.s_, nullptr);
      bind_rc_ = std::exchange(o.bind_rc_, SQLITE_OK);
    }
    return *this;
  }
  sqlite3_stmt* get() const { return s_; }

  // A bind that fails (a value beyond SQLite's length limit, no memory) is kept and returned
  // by the next step, so that a statement never runs with a parameter silently left NULL.
  bool bind(int i, std::string_view v) {
    return note(sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  bool bind(int i, std::int64_t v) { return note(sqlite3_bind_int64(s_, i, v)); }
  bool bind_blob(int i, const void* p, std::size_t n) {
    // A zero-length BLOB must stay a BLOB, never NULL: the column is NOT NULL.
    return note(n == 0 ? sqlite3_bind_zeroblob(s_, i, 0) : sqlite3_bind_blob64(s_, i, p, n, SQLITE_TRANSIENT));
  }
  // SQLITE_ROW, SQLITE_DONE or an error code (that of a failed bind first).
  int step() { return bind_rc_ != SQLITE_OK ? bind_rc_ : sqlite3_step(s_); }
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    bind_rc_ = SQLITE_OK;
  }

  int type(int c) const { return sqlite3_column_type(s_, c); }
  std::int64_t i64(int c) const { return sqlite3_column_int64(s_, c); }
  double f64(int c) const { return sqlite3_column_double(s_, c); }
  std::string_view text(int c) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, c));
    return p ? std::string_view(p, sqlite3_column_bytes(s_, c)) : std::string_view();
  }
  std::string_view blob(int c) const {
    auto p = static_cast<const char*>(sqlite3_column_blob(s_, c));
    return p ? std::string_view(p, sqlite3_column_bytes(s_, c)) : std::string_view();
  }

 private:
  bool note(int rc) {
    if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
    return rc == SQLITE_OK;
  }

  sqlite3_stmt* s_ = nullptr;
  int bind_rc_ = SQLITE_OK;
};

class Db {
 public:
  Db() = default;
  ~Db();
  Db(Db&& o) noexcept;
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  static core::Result<Db> open(const std::filesystem::path& p, int flags);

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  std::string errmsg() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }

  // Runs a batch of statements with no parameters.
  DbResult exec(const char* sql);
  // A fresh statement (not cached).
  core::Result<Stmt> prepare(std::string_view sql);
  // A statement from this connection's cache, reset and with no bindings. Valid until the
  // connection closes; use only under the connection's lock.
  core::Result<Stmt*> cached(const std::string& sql);
  // The connection is inside an explicit transaction.
  bool in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }
  // Ends an open transaction; used on every error path so the connection is never left inside one.
  void rollback_if_open();
  void close();

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, std::unique_ptr<Stmt>, std::less<>> cache_;
};

// Registers (or replaces) an auxiliary function of the full-text tables on this connection.
bool register_fts5_function(Db& db, const char* name, fts5_extension_function fn);

// The text the full-text tables' trigram tokenizer makes of `s` (case folded as it folds), for
// text of one or two characters: what a trigram starting with `s` begins with. None if the
// tokenizer cannot be reached.
std::optional<std::string> trigram_folded(Db& db, std::string_view s);

// A value that may be used only while its own lock is held.
template <class T>
struct Guarded {
  std::mutex mu;
  T value;
};

}  // namespace qv::index
