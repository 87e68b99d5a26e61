// The vacuum of a history: under its lock, so that a running smdhost is never written under, and
// only once the file is known to be a history.
#include "runner/history/history_vacuum.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "runner/history/history.h"
#include "runner/history/history_lock.h"
#include "runner/history/sqlite_handles.h"

namespace {

constexpr const char* kAction = "cannot vacuum the history";
constexpr int kBusyTimeoutMs = 2000;

std::int64_t size_of(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

std::int64_t size_with_log(const std::string& path) {
  return size_of(path) + size_of(path + "-wal");
}

}  // namespace

VacuumedSizes vacuum_history(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw HistoryError(path + ": " + kAction + ": " + std::strerror(errno));
  }
  std::unique_ptr<HistoryLock> lock;
  try {
    lock = std::make_unique<HistoryLock>(path);
  } catch (const HistoryLock::InUse& e) {
    throw HistoryError("history " + path + " is in use by another smdhost (" +
                       (e.pid != 0 ? "pid " + std::to_string(e.pid) : "pid unknown") +
                       "); stop it first");
  } catch (const std::system_error& e) {
    throw HistoryError(path + ": " + kAction + ": its lock file " + path +
                       ".lock cannot be made (" + e.code().message() + ")");
  }
  History::check_existing(path);
  VacuumedSizes sizes;
  sizes.before = size_with_log(path);
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  const Db db(raw);
  const auto fail = [&](int code) {
    throw HistoryError(path + ": " + kAction + ": " +
                       (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(code)));
  };
  if (rc != SQLITE_OK) fail(rc);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  // the setting takes effect with the rewrite; the log is then written into the file and cut
  for (const char* sql :
       {"PRAGMA auto_vacuum=INCREMENTAL", "VACUUM", "PRAGMA wal_checkpoint(TRUNCATE)"}) {
    const int step = sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr);
    if (step != SQLITE_OK) fail(step);
  }
  sizes.after = size_with_log(path);
  return sizes;
}
