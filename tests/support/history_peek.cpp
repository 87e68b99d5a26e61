// A read-only connection to a history file, and the three shapes of answer the tests read.
#include "tests/support/history_peek.h"

#include <sqlite3.h>

namespace test_support {

// A failed open does not throw: db_ stays null and error_ keeps the reason, which later queries
// leave in place.
HistoryPeek::HistoryPeek(const std::string& path) : path_(path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // The handle holds the message even after a failed open, so it is read before the close.
    error_ = path_ + ": cannot open: " + sqlite3_errmsg(db_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return;
  }
  sqlite3_busy_timeout(db_, static_cast<int>(kBusyTimeout.count()));
}

HistoryPeek::~HistoryPeek() { sqlite3_close_v2(db_); }

// Reads the connection's latest error, so it is called before the statement is finalized.
void HistoryPeek::fail(const std::string& sql) {
  error_ = path_ + ": " + sql + ": " + sqlite3_errmsg(db_);
}

// The caller finalizes the statement. Only the first statement in sql is compiled; text after it
// is ignored.
sqlite3_stmt* HistoryPeek::prepare(const std::string& sql) {
  if (db_ == nullptr) return nullptr;  // error_ tells why it did not open
  error_.clear();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    fail(sql);
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return stmt;
}

// No row and a failure both give none; error() tells them apart. A NULL column reads as 0.
std::optional<std::int64_t> HistoryPeek::integer(const std::string& sql) {
  sqlite3_stmt* stmt = prepare(sql);
  if (stmt == nullptr) return std::nullopt;
  std::optional<std::int64_t> value;
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    value = sqlite3_column_int64(stmt, 0);
  } else if (rc != SQLITE_DONE) {
    fail(sql);
  }
  sqlite3_finalize(stmt);
  return value;
}

std::string HistoryPeek::text(const std::string& sql) {
  sqlite3_stmt* stmt = prepare(sql);
  if (stmt == nullptr) return error_;
  std::string value = "(no row)";
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    // The text is fetched before its size, since the fetch may convert the value and the size must
    // be that of the converted text. Using the size keeps embedded zero bytes.
    const auto* text = sqlite3_column_text(stmt, 0);
    value = text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                          static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)))
                            : "(null)";
  } else if (rc != SQLITE_DONE) {
    fail(sql);
    value = error_;
  }
  sqlite3_finalize(stmt);
  return value;
}

std::vector<std::vector<std::string>> HistoryPeek::rows(const std::string& sql) {
  std::vector<std::vector<std::string>> found;
  sqlite3_stmt* stmt = prepare(sql);
  if (stmt == nullptr) return found;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<std::string>& row = found.emplace_back();
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      // SQLite hands out a number's bytes as text, so a row of 7 and NULL becomes "7" and "".
      const void* bytes = sqlite3_column_blob(stmt, i);
      const int size = sqlite3_column_bytes(stmt, i);
      row.emplace_back(bytes != nullptr ? static_cast<const char*>(bytes) : "",
                       bytes != nullptr ? static_cast<std::size_t>(size) : 0);
    }
  }
  if (rc != SQLITE_DONE) {
    fail(sql);
    // A failure midway drops the rows already read, so a partial answer can't pass for a whole
    // one.
    found.clear();
  }
  sqlite3_finalize(stmt);
  return found;
}

std::optional<std::int64_t> peek_integer(const std::string& path, const std::string& sql) {
  return HistoryPeek(path).integer(sql);
}

// The error comes back as the text itself, so it outlives the temporary peek.
std::string peek_text(const std::string& path, const std::string& sql) {
  return HistoryPeek(path).text(sql);
}

std::string change_file(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string error;
  // Without the create flag a missing file is an error and is not made.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
  } else {
    char* message = nullptr;
    sqlite3_busy_timeout(db, 10000);
    // Runs each statement in sql in turn and stops at the first failure; earlier ones stay in
    // effect unless sql wraps them in a transaction.
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      error = message != nullptr ? message : "error";
    }
    // The message is SQLite's memory, already copied into error; freeing null does nothing.
    sqlite3_free(message);
  }
  sqlite3_close_v2(db);
  return error;
}

}  // namespace test_support
