// A history file looked into read-only, as a test checks what smdhost stored (and changed as an
// outside program may): beside a running smdhost each query waits out the writer's lock, and a
// failure is told, never thrown.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace test_support {

class HistoryPeek {
 public:
  // How long a query waits for a writer's lock before it fails: many times a commit on a busy
  // machine.
  static constexpr std::chrono::milliseconds kBusyTimeout{10000};

  explicit HistoryPeek(const std::string& path);
  ~HistoryPeek();
  HistoryPeek(const HistoryPeek&) = delete;
  HistoryPeek& operator=(const HistoryPeek&) = delete;

  // The first column of the first row as an integer; none without a row or when the query fails.
  std::optional<std::int64_t> integer(const std::string& sql);
  // The first column of the first row as text: "(no row)" without one, "(null)" for NULL, and
  // the error (naming the file) when the query fails.
  std::string text(const std::string& sql);
  // Every row, each column's bytes (NULL as empty); none when the query fails.
  std::vector<std::vector<std::string>> rows(const std::string& sql);
  // Why the open or the last query failed, naming the file; empty when neither did.
  const std::string& error() const { return error_; }

 private:
  // The statement, ready to step; null when it cannot be made (error_ tells).
  sqlite3_stmt* prepare(const std::string& sql);
  void fail(const std::string& sql);

  std::string path_;
  sqlite3* db_ = nullptr;
  std::string error_;
};

// Changes the file as an outside program may (a trigger, a lock, a row): runs sql on a
// connection of its own; "" or SQLite's message.
std::string change_file(const std::string& path, const std::string& sql);

// One query on a peek of its own.
std::optional<std::int64_t> peek_integer(const std::string& path, const std::string& sql);
std::string peek_text(const std::string& path, const std::string& sql);

}  // namespace test_support
