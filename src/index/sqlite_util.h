/*
 * Stmt owns one prepared statement: bind parameters (numbered from 1), step, read the row's
 * columns (numbered from 0), then reset before binding again. Statements that return no rows to
 * the caller can go through exec, which turns a failure into an Err carrying SQLite's text.
 */
#pragma once
// Thin RAII helpers over the SQLite C API for the index databases.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace zentho::index {

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    // A failed prepare leaves s_ null, so valid() has to be asked before the first bind.
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s_,
                           nullptr) != SQLITE_OK)
      s_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(std::exchange(o.s_, nullptr)) {}
  Stmt& operator=(Stmt&& o) noexcept {
    if (this != &o) {
      // Frees the statement held so far; without the self-check above, a self-move would keep a
      // finalized handle.
      sqlite3_finalize(s_);
      db_ = o.db_;
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }
  bool valid() const { return s_ != nullptr; }
  sqlite3_stmt* get() { return s_; }
  Stmt& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  // Keeps the bit pattern: 2^64-1 is stored as -1 and u64() restores it, but SQL compares it as
  // negative.
  Stmt& bind_u64(int i, std::uint64_t v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, std::string_view v) {
    // SQLite copies the text, so v may die before step().
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind_blob(int i, const void* p, int n) {
    sqlite3_bind_blob(s_, i, p, n, SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(s_); }
  void reset() {
    sqlite3_reset(s_);
    // sqlite3_reset alone keeps the old bindings.
    sqlite3_clear_bindings(s_);
  }
  std::int64_t i64(int col) { return sqlite3_column_int64(s_, col); }
  std::uint64_t u64(int col) { return static_cast<std::uint64_t>(sqlite3_column_int64(s_, col)); }
  std::string text(int col) {
    // NULL reads as an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
};

inline std::string db_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

inline Status exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : db_error(db);
    sqlite3_free(err);
    return Err{text};
  }
  return ok_status();
}

}  // namespace zentho::index
