// SQLite's connection and statement handles as owners that close and finalize them, and the use of
// a kept statement, shared by the history, its outbox and its queries.
#pragma once

#include <sqlite3.h>

#include <memory>

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// Puts a kept statement back to its unbound, reset state however its use ends, so that no
// statement keeps a read snapshot open between calls.
class Use {
 public:
  explicit Use(const Statement& stmt) : stmt_(stmt.get()) {}
  ~Use() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  sqlite3_stmt* stmt_;
};
