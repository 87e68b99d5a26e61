// The device history in SQLite: vetting the path, taking its lock and opening the database (again
// when the file at the path is removed or replaced), and the prepared statements that save and
// read records, alarm changes and the active alarms.
#include "runner/history/history.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "runner/history/history_checkpointer.h"
#include "runner/history/history_lock.h"
#include "runner/history/history_owner.h"
#include "runner/history/history_read_gate.h"
#include "runner/history/hourly_rollups.h"
#include "runner/history/outbox_rows.h"
#include "runner/history/sqlite_handles.h"

namespace {

// Values and thresholds may be NaN, which SQLite stores as NULL; so those columns allow NULL.
constexpr const char* kCreateVersion1 = R"sql(
CREATE TABLE records(
  id INTEGER PRIMARY KEY,
  data_id INTEGER NOT NULL,
  time INTEGER NOT NULL,
  record BLOB NOT NULL);
CREATE INDEX records_by_data_id ON records(data_id, id);
CREATE TABLE alarm_events(
  id INTEGER PRIMARY KEY,
  data_id INTEGER NOT NULL,
  time INTEGER NOT NULL,
  key TEXT NOT NULL,
  description TEXT NOT NULL,
  value REAL,
  threshold REAL,
  level INTEGER NOT NULL,
  raised INTEGER NOT NULL);
CREATE INDEX alarm_events_by_data_id ON alarm_events(data_id, id);
CREATE TABLE active_alarms(
  data_id INTEGER NOT NULL,
  key TEXT NOT NULL,
  level INTEGER NOT NULL,
  threshold REAL,
  PRIMARY KEY(data_id, key));
PRAGMA user_version = 1;
)sql";

// kUpgrades[i] takes a file from schema version i + 1 to i + 2; a new file gets version 1 and
// every upgrade, so that each table is described once.
constexpr const char* kUpgrades[] = {
    // The checks counted toward each key's next raise or clear.
    R"sql(
CREATE TABLE pending_alarms(
  data_id INTEGER NOT NULL,
  key TEXT NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY(data_id, key));
PRAGMA user_version = 2;
)sql",
    // A device's records by time, for a range of them and for the retention's oldest ones;
    // hourly rollups of each checked channel, and what each device's channels are, so that a
    // reader of the file alone can tell a channel's scale, unit and signal name.
    R"sql(
CREATE TABLE rollups(
  data_id INTEGER NOT NULL,
  hour INTEGER NOT NULL,
  key TEXT NOT NULL,
  count INTEGER NOT NULL,
  min REAL NOT NULL,
  max REAL NOT NULL,
  mean REAL NOT NULL,
  PRIMARY KEY(data_id, hour, key)) WITHOUT ROWID;
CREATE INDEX rollups_by_hour ON rollups(hour);
CREATE TABLE channels(
  data_id INTEGER NOT NULL,
  key TEXT NOT NULL,
  word INTEGER NOT NULL,
  scale REAL NOT NULL,
  unit TEXT NOT NULL,
  signal_name TEXT NOT NULL,
  PRIMARY KEY(data_id, key));
CREATE INDEX records_by_time ON records(data_id, time);
PRAGMA user_version = 3;
)sql",
};

// The ids that the records and the alarm changes of a file go on after, when it replaced another
// file at its path: those the replaced file had reached, so that a record's or an alarm's seq
// (its id) only grows for a gateway. Kept out of the schema's versions, so that an older smdhost
// still opens the file.
constexpr const char* kCreateFloor = R"sql(
CREATE TABLE IF NOT EXISTS id_floor(
  one INTEGER PRIMARY KEY CHECK(one = 1),
  records INTEGER NOT NULL,
  alarms INTEGER NOT NULL);
INSERT OR IGNORE INTO id_floor(one, records, alarms) VALUES(1, 0, 0);
)sql";

// A file with a higher number is left alone.
constexpr int kSchemaVersion = 1 + static_cast<int>(std::size(kUpgrades));

struct Table {
  const char* name;
  int since;  // the schema version that adds it
};
constexpr Table kTables[] = {{"records", 1},        {"alarm_events", 1}, {"active_alarms", 1},
                             {"pending_alarms", 2}, {"rollups", 3},      {"channels", 3}};

void bind_real(sqlite3_stmt* stmt, int index, float value) {
  if (std::isnan(value)) {
    sqlite3_bind_null(stmt, index);
  } else {
    sqlite3_bind_double(stmt, index, static_cast<double>(value));
  }
}

float column_real(sqlite3_stmt* stmt, int index) {
  if (sqlite3_column_type(stmt, index) == SQLITE_NULL) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  return static_cast<float>(sqlite3_column_double(stmt, index));
}

std::string column_text(sqlite3_stmt* stmt, int index) {
  const auto* text = sqlite3_column_text(stmt, index);
  const int size = sqlite3_column_bytes(stmt, index);
  if (text == nullptr || size <= 0) return std::string();
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Why the path can never hold a history, told before anything is made beside it. SQLite would
// report a directory only as an unspecific I/O error at the first read, a device as an I/O error
// or a full disk, and a kernel file as "No such file or directory" for the journal it cannot
// create there.
std::string why_unfit(const std::string& path) {
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return "it is a directory";
  if (exists && !S_ISREG(st.st_mode)) return "it is not a regular file";
  struct statfs fs {};
  if (::statfs((exists ? path : directory_of(path)).c_str(), &fs) == 0) {
    if (fs.f_type == PROC_SUPER_MAGIC) {
      return "it is on the kernel's proc file system, which cannot hold a database";
    }
    if (fs.f_type == SYSFS_MAGIC) {
      return "it is on the kernel's sysfs file system, which cannot hold a database";
    }
  }
  return {};
}

// Why a file cannot be opened, told from the file and its directory: SQLite's own errno is the
// one of its last fallback attempt, which hides the first cause.
std::string why_not_openable(const std::string& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), F_OK, AT_EACCESS) == 0) {
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
      return "it cannot be read (" + errno_text(errno) + ")";
    }
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      return "the file is read-only, so nothing could be saved (" + errno_text(errno) + ")";
    }
    return {};
  }
  const std::string dir = directory_of(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return "its directory " + dir + " cannot be reached (" + errno_text(errno) + ")";
  }
  if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return "it cannot be created in " + dir + " (" + errno_text(errno) + ")";
  }
  return {};
}

// Which of the database's files cannot be written, and why. SQLite keeps the errno of a failed
// write to its write-ahead log to itself, so that a file made immutable or read-only under a
// running smdhost would show only as "disk I/O error".
std::string why_not_writable(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    if (::faccessat(AT_FDCWD, file.c_str(), F_OK, AT_EACCESS) == 0 &&
        ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0) {
      return file + ": " + errno_text(errno);
    }
  }
  return {};
}

}  // namespace

std::string unchanging_uri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) != 0 || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[b >> 4];
      uri += kHex[b & 0xF];
    }
  }
  return uri + "?immutable=1";
}

namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// One open database with its prepared statements.
struct Connection {
  // read_only: vetted only, nothing made or changed: the file alone is read while no log or
  // journal lies beside it (whose first read would make one, and a log index), else with them.
  Connection(const std::string& file, std::chrono::milliseconds timeout, bool read_only = false);

  [[noreturn]] void fail(const std::string& action, const std::string& cause) const {
    throw HistoryError(path + ": " + action + ": " + cause);
  }
  [[noreturn]] void fail(const std::string& action, int rc) const { fail(action, cause(rc)); }
  std::string cause(int rc) const;

  Statement prepare(const char* sql, const std::string& action) const;
  void exec(const char* sql, const std::string& action) const;
  void step_done(const Statement& stmt, const std::string& action) const;
  std::int64_t query_int(const Statement& stmt, const std::string& action) const;
  std::int64_t query_int(const char* sql, const std::string& action) const;
  void rollback_quietly() const;
  // Runs SQL that gives no rows: SQLITE_DONE, or the rc of its failure.
  int exec_rc(const char* sql) const {
    const int rc = sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? SQLITE_DONE : rc;
  }

  void check_schema(const std::string& action) const;
  void create_schema(const std::string& action) const;
  // The ids of this file's records and alarm changes go on after at least these (the floor is
  // written only when that raises it, so that opening a file writes nothing).
  void keep_floor(std::int64_t records, std::int64_t alarms);
  // The largest ids of records and alarm changes the file holds or goes on after; what cannot be
  // read counts as none.
  std::pair<std::int64_t, std::int64_t> top_ids() const;

  // Writes what the write-ahead log holds into the database file, which SQLite itself skips at
  // close once the file is no longer at its path.
  void checkpoint_quietly() const;

  // Prepares the statement that stores outbox rows: SQLITE_DONE, or the rc of its failure.
  int prepare_outbox();
  // Stores an outbox row with its id and whole payload; an rc other than SQLITE_DONE is its
  // failure.
  int insert(const OutboxRow& row) const;
  // Runs a statement whose bindings are made; its rc.
  static int step(const Statement& stmt) {
    const Use use(stmt);
    return sqlite3_step(stmt.get());
  }
  // One alarm row (HistoryBatch); its change's id, 0 for a count. An rc other than SQLITE_DONE
  // stops it.
  int write_alarm(const AlarmRow& row, std::int64_t& id) const;

  std::string path;
  std::chrono::milliseconds busy_timeout;
  Db db;
  Statement begin, commit, rollback;
  Statement insert_record, last_record;
  Statement insert_event, set_active, clear_active, select_active, select_events;
  Statement set_pending, clear_pending, select_pending;
  Statement insert_message;  // prepared at the first outbox row, once the file has the table
  // The ids the file's records and alarm changes go on after (id_floor).
  std::int64_t record_floor = 0, alarm_floor = 0;
};

constexpr const char* kOpenAction = "cannot open the history";

Connection::Connection(const std::string& file, std::chrono::milliseconds timeout, bool read_only)
    : path(file), busy_timeout(timeout) {
  const std::string action = kOpenAction;
  sqlite3* raw = nullptr;
  const bool file_alone = read_only && !exists(path + "-wal") && !exists(path + "-journal");
  const int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const int rc = file_alone
                     ? sqlite3_open_v2(unchanging_uri(path).c_str(), &raw,
                                       flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr)
                     : sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  db.reset(raw);  // SQLite hands out a handle to close even when the open fails
  if (rc != SQLITE_OK) {
    const std::string why = (rc & 0xff) == SQLITE_CANTOPEN ? why_not_openable(path) : "";
    if (!why.empty()) fail(action, why);
    fail(action, rc);
  }
  sqlite3_extended_result_codes(db.get(), 1);
  // SQLite quietly falls back to reading a file it may not write; every save would fail later.
  if (read_only ? ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0
                : sqlite3_db_readonly(db.get(), "main") == 1) {
    const std::string why = why_not_writable(path);
    fail(action, "the file is read-only, so nothing could be saved" +
                     (why.empty() ? std::string() : " (" + why + ")"));
  }
  sqlite3_busy_timeout(db.get(), static_cast<int>(busy_timeout.count()));
  // Needed by any failure from here on, the schema's creation included.
  begin = prepare("BEGIN IMMEDIATE", action);
  commit = prepare("COMMIT", action);
  rollback = prepare("ROLLBACK", action);

  // Vetted before anything is written: a foreign or newer file must not even get a new journal
  // mode in its header.
  check_schema(action);
  if (read_only) return;
  // Only a file without tables takes it, and only before its journal becomes a log: so that the
  // pages old records leave are given back to the file system.
  if (query_int("PRAGMA user_version", action) == 0) exec("PRAGMA auto_vacuum=INCREMENTAL", action);
  {
    const Statement mode = prepare("PRAGMA journal_mode=WAL", action);
    const int step = sqlite3_step(mode.get());
    if (step != SQLITE_ROW) fail(action, step);
    const std::string got = column_text(mode.get(), 0);
    if (got != "wal") fail(action, "cannot switch the journal to WAL (it stays \"" + got + "\")");
  }
  // In WAL mode NORMAL still keeps every commit across a killed process; only a power loss can
  // take the last ones back.
  exec("PRAGMA synchronous=NORMAL", action);
  // A log that readers made longer than a checkpoint's is cut back to that when it starts again.
  exec(("PRAGMA journal_size_limit=" +
        std::to_string(std::int64_t{HistoryCheckpointer::kLogPages} * 4096))
           .c_str(),
       action);
  create_schema(action);

  // each id after the largest one there and after the floor (?4)
  insert_record = prepare(
      "INSERT INTO records(id, data_id, time, record) VALUES("
      "max(coalesce((SELECT max(id) FROM records), 0), ?4) + 1, ?1, ?2, ?3)",
      action);
  last_record = prepare(
      "SELECT record, time FROM records WHERE data_id = ?1 ORDER BY id DESC LIMIT 1", action);
  insert_event = prepare(
      "INSERT INTO alarm_events(id, data_id, time, key, description, value, threshold, level,"
      " raised) VALUES(max(coalesce((SELECT max(id) FROM alarm_events), 0), ?9) + 1,"
      " ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      action);
  set_active = prepare(
      "INSERT OR REPLACE INTO active_alarms(data_id, key, level, threshold)"
      " VALUES(?1, ?2, ?3, ?4)",
      action);
  clear_active = prepare("DELETE FROM active_alarms WHERE data_id = ?1 AND key = ?2", action);
  select_active =
      prepare("SELECT key, level, threshold FROM active_alarms WHERE data_id = ?1", action);
  set_pending = prepare(
      "INSERT OR REPLACE INTO pending_alarms(data_id, key, count) VALUES(?1, ?2, ?3)", action);
  clear_pending = prepare("DELETE FROM pending_alarms WHERE data_id = ?1 AND key = ?2", action);
  select_pending = prepare("SELECT key, count FROM pending_alarms WHERE data_id = ?1", action);
  select_events = prepare(
      "SELECT time, key, description, value, threshold, level, raised FROM alarm_events"
      " WHERE data_id = ?1 ORDER BY id",
      action);
}

std::string Connection::cause(int rc) const {
  std::string text = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      text += " (waited " + std::to_string(busy_timeout.count()) + " ms for it)";
      break;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_FULL: {
      const int err = db ? sqlite3_system_errno(db.get()) : 0;
      const std::string why = err != 0 ? errno_text(err) : why_not_writable(path);
      if (!why.empty()) text += " (" + why + ")";
      break;
    }
    default:
      break;
  }
  return text;
}

Statement Connection::prepare(const char* sql, const std::string& action) const {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  Statement stmt(raw);
  if (rc != SQLITE_OK) fail(action, rc);
  return stmt;
}

void Connection::exec(const char* sql, const std::string& action) const {
  const int rc = sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(action, rc);
}

void Connection::step_done(const Statement& stmt, const std::string& action) const {
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_DONE) fail(action, rc);
}

std::int64_t Connection::query_int(const Statement& stmt, const std::string& action) const {
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) fail(action, rc);
  return sqlite3_column_int64(stmt.get(), 0);
}

std::int64_t Connection::query_int(const char* sql, const std::string& action) const {
  const Statement stmt = prepare(sql, action);
  return query_int(stmt, action);
}

void Connection::checkpoint_quietly() const {
  sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

void Connection::rollback_quietly() const {
  if (sqlite3_get_autocommit(db.get()) != 0) return;  // SQLite already rolled back
  const Use use(rollback);
  sqlite3_step(rollback.get());
}

int Connection::prepare_outbox() {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(
      db.get(), kInsertOutboxRow, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  insert_message.reset(raw);
  return rc == SQLITE_OK ? SQLITE_DONE : rc;
}

int Connection::insert(const OutboxRow& m) const {
  bind_outbox_row(insert_message.get(), m.id, m.topic, m.payload, m.qos, m.retain);
  return step(insert_message);
}

int Connection::write_alarm(const AlarmRow& row, std::int64_t& id) const {
  id = 0;
  const auto key_step = [&](const Statement& stmt) {
    sqlite3_bind_int64(stmt.get(), 1, row.data_id);
    sqlite3_bind_text64(stmt.get(), 2, row.key.data(), row.key.size(), SQLITE_STATIC, SQLITE_UTF8);
    return step(stmt);
  };
  if (!row.change) {
    if (row.pending == 0) return key_step(clear_pending);
    sqlite3_bind_int(set_pending.get(), 3, row.pending);
    return key_step(set_pending);
  }
  const AlarmChange& change = *row.change;
  // The event, the active state and the end of the key's count change together or not at all.
  sqlite3_stmt* stmt = insert_event.get();
  sqlite3_bind_int64(stmt, 1, row.data_id);
  sqlite3_bind_int64(stmt, 2, row.unix_seconds);
  sqlite3_bind_text64(stmt, 3, change.key.data(), change.key.size(), SQLITE_STATIC, SQLITE_UTF8);
  sqlite3_bind_text64(stmt, 4, change.description.data(), change.description.size(), SQLITE_STATIC,
                      SQLITE_UTF8);
  bind_real(stmt, 5, change.value);
  bind_real(stmt, 6, change.threshold);
  sqlite3_bind_int(stmt, 7, change.level);
  sqlite3_bind_int(stmt, 8, change.raised ? 1 : 0);
  sqlite3_bind_int64(stmt, 9, alarm_floor);
  int rc = step(insert_event);
  if (rc != SQLITE_DONE) return rc;
  id = sqlite3_last_insert_rowid(db.get());
  const Statement& update = change.raised ? set_active : clear_active;
  if (change.raised) {
    sqlite3_bind_int(update.get(), 3, change.level);
    bind_real(update.get(), 4, change.threshold);
  }
  rc = key_step(update);
  if (rc != SQLITE_DONE) return rc;
  return key_step(clear_pending);
}

void Connection::check_schema(const std::string& action) const {
  // The first read of the file: this is where junk shows as "file is not a database".
  const std::int64_t version = query_int("PRAGMA user_version", action);
  if (version > kSchemaVersion) {
    fail(action, "it was written by a newer smdhost (schema version " + std::to_string(version) +
                     ", this one knows up to " + std::to_string(kSchemaVersion) +
                     "); it is left as it is");
  }
  if (version < 0) {
    fail(action, "it is not a smdhost history (schema version " + std::to_string(version) +
                     "); it is left as it is");
  }
  if (version == 0) {
    const std::int64_t objects = query_int(
        "SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'", action);
    if (objects > 0) {
      fail(action, "it is not a smdhost history (it holds other tables); it is left as it is");
    }
    return;
  }
  const Statement has_table =
      prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", action);
  for (const Table& table : kTables) {
    if (table.since > version) continue;
    const Use use(has_table);
    sqlite3_bind_text(has_table.get(), 1, table.name, -1, SQLITE_STATIC);
    if (query_int(has_table, action) == 0) {
      fail(action, std::string("it is not a smdhost history (it has no table ") + table.name +
                       "); it is left as it is");
    }
  }
}

void Connection::create_schema(const std::string& action) const {
  if (query_int("PRAGMA user_version", action) == kSchemaVersion) return;
  // A new file is made, or an older one upgraded, in one transaction: it is whole or untouched.
  exec("BEGIN IMMEDIATE", action);
  try {
    // Looked at again under the write lock: another program may have just written it.
    check_schema(action);
    auto version = query_int("PRAGMA user_version", action);
    if (version == 0) {
      exec(kCreateVersion1, action);
      version = 1;
    }
    for (; version < kSchemaVersion; ++version) {
      exec(kUpgrades[static_cast<std::size_t>(version - 1)], action);
    }
    exec("COMMIT", action);
  } catch (...) {
    rollback_quietly();
    throw;
  }
}

void Connection::keep_floor(std::int64_t records, std::int64_t alarms) {
  const std::string action = "cannot keep the ids of the file it replaced";
  if (query_int("SELECT count(*) FROM sqlite_master WHERE name = 'id_floor'", action) == 1) {
    record_floor = query_int("SELECT coalesce((SELECT records FROM id_floor), 0)", action);
    alarm_floor = query_int("SELECT coalesce((SELECT alarms FROM id_floor), 0)", action);
  }
  if (records <= record_floor && alarms <= alarm_floor) return;
  exec("BEGIN IMMEDIATE", action);
  try {
    exec(kCreateFloor, action);
    const Statement raise =
        prepare("UPDATE id_floor SET records = max(records, ?1), alarms = max(alarms, ?2)", action);
    sqlite3_bind_int64(raise.get(), 1, records);
    sqlite3_bind_int64(raise.get(), 2, alarms);
    step_done(raise, action);
    exec("COMMIT", action);
  } catch (...) {
    rollback_quietly();
    throw;
  }
  record_floor = std::max(record_floor, records);
  alarm_floor = std::max(alarm_floor, alarms);
}

std::pair<std::int64_t, std::int64_t> Connection::top_ids() const {
  const auto top = [this](const char* sql) {
    try {
      return query_int(sql, "cannot read the last ids");
    } catch (const HistoryError&) {
      return std::int64_t{0};
    }
  };
  return {std::max(record_floor, top("SELECT coalesce(max(id), 0) FROM records")),
          std::max(alarm_floor, top("SELECT coalesce(max(id), 0) FROM alarm_events"))};
}

}  // namespace

struct History::Impl {
  using Clock = std::chrono::steady_clock;
  // How often a save looks whether the file at the path is still the one open.
  static constexpr std::chrono::seconds kReplacedCheck{1};

  Impl(const std::string& file, std::chrono::milliseconds timeout)
      : path(file), busy_timeout(timeout) {
    open();
  }

  // Takes the lock (unless the one held is still at its path) and opens the database.
  void open();
  // Describes the channels in the open file and takes its rollups up, in one transaction.
  void take_up_rollups();
  // The open database; while there is none, every use fails as its opening did.
  const Connection& connection() const {
    if (!db) throw HistoryError(refusal);
    return *db;
  }
  [[noreturn]] void fail(const std::string& action, const std::string& cause) const {
    throw HistoryError(path + ": " + action + ": " + cause);
  }

  std::string path;
  std::chrono::milliseconds busy_timeout;
  mutable std::mutex mutex;
  // Declared before the database, so that it is let go only after the database is closed.
  std::unique_ptr<HistoryLock> lock;
  std::unique_ptr<Connection> db;
  // Declared after the database, so that its connection closes first and the database's close
  // is the last one, which removes the write-ahead log.
  HistoryCheckpointer checkpointer;
  // The largest ids of records and alarm changes this process has known in any file (saved by
  // it, or held by a file it closed), which the ids of a file opened after it go on after.
  std::int64_t top_record = 0, top_alarm = 0;
  std::string refusal;  // why there is no open database
  std::function<std::string()> before_close;
  std::function<std::string()> reopened;
  // The hourly rollups, once roll_up is called; taken up again in each file opened after.
  std::unique_ptr<HourlyRollups> rollups;
  // The outbox rows' ids go on after this one, in any file (keep_outbox).
  bool keeps_outbox = false;
  std::int64_t top_outbox = 0;
  dev_t device = 0;
  ino_t inode = 0;
  Clock::time_point next_check{};
};

void History::Impl::open() {
  if (path.empty()) {
    throw HistoryError(std::string("history: ") + kOpenAction + ": no file name given");
  }
  const std::string unfit = why_unfit(path);
  if (!unfit.empty()) fail(kOpenAction, unfit);
  const std::string foreign = refusal_as_root(path);
  if (!foreign.empty()) fail(kOpenAction, foreign);
  if (!lock || !lock->still_held()) {
    lock.reset();
    try {
      lock = std::make_unique<HistoryLock>(path);
    } catch (const HistoryLock::InUse& e) {
      throw HistoryError("history " + path + " is in use by another smdhost (" +
                         (e.pid != 0 ? "pid " + std::to_string(e.pid) : "pid unknown") + ")");
    } catch (const std::system_error& e) {
      const std::string why = why_not_openable(path);
      if (!why.empty()) fail(kOpenAction, why);
      fail(kOpenAction,
           "its lock file " + path + ".lock cannot be made (" + e.code().message() + ")");
    }
  }
  // A file that is refused is refused by a look that makes and changes nothing; only a history
  // is opened to be written, which makes its log beside it.
  if (exists(path)) {
    const Connection vetted(path, busy_timeout, true);
  }
  db = std::make_unique<Connection>(path, busy_timeout);
  db->keep_floor(top_record, top_alarm);
  if (rollups) take_up_rollups();
  struct stat st {};
  // A file that cannot be looked at now is taken for replaced at the first look.
  const bool known = ::stat(path.c_str(), &st) == 0;
  device = known ? st.st_dev : 0;
  inode = known ? st.st_ino : 0;
  sqlite3* checkpoints = nullptr;
  // a first read opens the write-ahead log, which a checkpoint on a connection that never read
  // the file would not know of
  if (sqlite3_open_v2(path.c_str(), &checkpoints, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) == SQLITE_OK &&
      sqlite3_exec(checkpoints, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) ==
          SQLITE_OK) {
    checkpointer.use(checkpoints, db->db.get(), busy_timeout,
                     known ? HistoryReadGate::of(st.st_dev, st.st_ino) : nullptr);
  } else {
    // without a connection of its own the commits checkpoint, as SQLite does by itself
    sqlite3_close_v2(checkpoints);
    sqlite3_wal_autocheckpoint(db->db.get(), HistoryCheckpointer::kLogPages);
  }
  next_check = Clock::now() + kReplacedCheck;
}

void History::Impl::take_up_rollups() {
  rollups->reopened();
  Connection& c = *db;
  int rc = Connection::step(c.begin);
  if (rc == SQLITE_DONE) rc = rollups->open(c.db.get());
  if (rc == SQLITE_DONE) rc = Connection::step(c.commit);
  if (rc == SQLITE_DONE) return;
  // the first save tries again, and tells why when it fails too
  c.rollback_quietly();
  rollups->reopened();
}

History::History(const std::string& path) : History(path, kDefaultBusyTimeout) {}

History::History(const std::string& path, std::chrono::milliseconds busy_timeout)
    : impl_(std::make_unique<Impl>(path, busy_timeout)) {}

History::~History() = default;

void History::check_existing(const std::string& path) {
  const std::string foreign = refusal_as_root(path);
  if (!foreign.empty()) throw HistoryError(path + ": " + kOpenAction + ": " + foreign);
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return;
  const std::string unfit = why_unfit(path);
  if (!unfit.empty()) throw HistoryError(path + ": " + kOpenAction + ": " + unfit);
  const Connection vetted(path, kDefaultBusyTimeout, true);
}

std::optional<std::string> History::reopen_if_replaced() {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  const auto now = Impl::Clock::now();
  if (now < impl_->next_check) return std::nullopt;
  impl_->next_check = now + Impl::kReplacedCheck;
  const std::string notice = impl_->path + " was removed or replaced; ";
  const bool was_open = impl_->db != nullptr;
  std::string left;  // what the callbacks tell of the outbox
  if (was_open) {
    struct stat st {};
    if (::stat(impl_->path.c_str(), &st) == 0 && st.st_dev == impl_->device &&
        st.st_ino == impl_->inode) {
      return std::nullopt;
    }
    if (impl_->before_close) left = impl_->before_close();
    const auto [records, alarms] = impl_->db->top_ids();
    impl_->top_record = std::max(impl_->top_record, records);
    impl_->top_alarm = std::max(impl_->top_alarm, alarms);
    impl_->checkpointer.use(nullptr, nullptr, {}, nullptr);
    impl_->db->checkpoint_quietly();
    impl_->db.reset();
  }
  try {
    impl_->open();
  } catch (const HistoryError& e) {
    impl_->refusal = e.what();
    // After a refused reopen each use tells why, and the open is tried again at each check.
    if (!was_open) return std::nullopt;
    throw HistoryError(notice + e.what() + left);
  }
  if (impl_->reopened) left += impl_->reopened();
  return notice + "reopened" + left;
}

namespace {

// The row's payload whole, with the id it takes of the batch's rows; false when there is no such
// row.
bool complete(OutboxRow& row, const std::vector<std::int64_t>& record_ids,
              const std::vector<std::int64_t>& alarm_ids) {
  if (row.takes == OutboxRow::Takes::nothing) return true;
  const auto& ids = row.takes == OutboxRow::Takes::record_id ? record_ids : alarm_ids;
  if (row.row >= ids.size() || ids[row.row] == 0) return false;
  row.taken_id = ids[row.row];
  row.payload += std::to_string(row.taken_id);
  row.payload += row.after_id;
  row.after_id.clear();
  return true;
}

}  // namespace

SavedBatch History::save_batch(HistoryBatch batch) {
  SavedBatch out;
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  std::string cause;
  if (impl_->db) {
    Connection& c = *impl_->db;
    const std::int64_t top_outbox = impl_->top_outbox;
    int rc = Connection::step(c.begin);
    for (std::size_t i = 0; rc == SQLITE_DONE && i < batch.records.size(); ++i) {
      const RecordRow& row = batch.records[i];
      sqlite3_stmt* stmt = c.insert_record.get();
      sqlite3_bind_int64(stmt, 1, row.data_id);
      sqlite3_bind_int64(stmt, 2, row.unix_seconds);
      // an empty record is a zero-length blob, not NULL
      rc = row.bytes.empty()
               ? sqlite3_bind_zeroblob(stmt, 3, 0)
               : sqlite3_bind_blob64(stmt, 3, row.bytes.data(), row.bytes.size(), SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 4, c.record_floor);
      rc = rc == SQLITE_OK ? Connection::step(c.insert_record) : rc;
      if (rc == SQLITE_DONE) out.record_ids.push_back(sqlite3_last_insert_rowid(c.db.get()));
    }
    // The rollups go back to their savepoint when they fail, so that the records are saved
    // whatever becomes of them.
    if (rc == SQLITE_DONE && impl_->rollups) {
      rc = c.exec_rc("SAVEPOINT rollups");
      const int rolled = rc == SQLITE_DONE ? impl_->rollups->add(c.db.get(), batch.records) : rc;
      if (rc == SQLITE_DONE && rolled != SQLITE_DONE) {
        out.rollups_refused = impl_->path + ": cannot keep the hourly rollups: " + c.cause(rolled) +
                              "; they are made again from the records later";
        impl_->rollups->failed();
        rc = c.exec_rc("ROLLBACK TO rollups");
      }
      if (rc == SQLITE_DONE) rc = c.exec_rc("RELEASE rollups");
    }
    for (std::size_t i = 0; rc == SQLITE_DONE && i < batch.alarms.size(); ++i) {
      std::int64_t id = 0;
      rc = c.write_alarm(batch.alarms[i], id);
      out.alarm_ids.push_back(id);
    }
    if (rc == SQLITE_DONE && !batch.outbox.empty() && !c.insert_message) {
      if (!impl_->keeps_outbox) {
        rc = SQLITE_MISUSE;
        cause = "the history keeps no MQTT outbox";
      } else {
        rc = c.prepare_outbox();
      }
    }
    for (auto m = batch.outbox.begin(); rc == SQLITE_DONE && m != batch.outbox.end(); ++m) {
      if (!complete(*m, out.record_ids, out.alarm_ids)) {
        rc = SQLITE_MISUSE;
        cause = "an MQTT message names a row that the batch does not store";
        break;
      }
      m->id = ++impl_->top_outbox;
      rc = c.insert(*m);
    }
    if (rc == SQLITE_DONE) rc = Connection::step(c.commit);
    if (rc == SQLITE_DONE) {
      out.saved = true;
      for (const std::int64_t id : out.record_ids)
        impl_->top_record = std::max(impl_->top_record, id);
      for (const std::int64_t id : out.alarm_ids) impl_->top_alarm = std::max(impl_->top_alarm, id);
      out.outbox = std::move(batch.outbox);
      return out;
    }
    if (cause.empty()) cause = c.cause(rc);
    c.rollback_quietly();
    if (impl_->rollups) impl_->rollups->failed();
    impl_->top_outbox = top_outbox;
  }
  // Without a database the cause is the whole message of its refusal.
  const auto refused = [&](const std::string& action) {
    return cause.empty() ? impl_->refusal : impl_->path + ": " + action + ": " + cause;
  };
  for (const RecordRow& row : batch.records) {
    out.refused_records.push_back(
        refused("cannot save a record of data id " + std::to_string(row.data_id)));
  }
  for (const AlarmRow& row : batch.alarms) {
    out.refused_alarms.push_back(refused(
        (row.change ? "cannot save the alarm change of " : "cannot save the alarm count of ") +
        row.key + " of data id " + std::to_string(row.data_id)));
  }
  for (const OutboxRow& m : batch.outbox) {
    out.refused_outbox.push_back(refused("cannot store the MQTT message for " + m.topic));
  }
  out.record_ids.clear();
  out.alarm_ids.clear();
  return out;
}

std::optional<SavedRecord> History::last_saved_record(std::uint32_t data_id) const {
  const std::string action = "cannot read the last record of data id " + std::to_string(data_id);
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  const Connection& c = impl_->connection();
  sqlite3_stmt* stmt = c.last_record.get();
  const Use use(c.last_record);
  sqlite3_bind_int64(stmt, 1, data_id);
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) c.fail(action, rc);
  SavedRecord saved;
  saved.unix_seconds = sqlite3_column_int64(stmt, 1);
  const void* blob = sqlite3_column_blob(stmt, 0);
  const int size = sqlite3_column_bytes(stmt, 0);
  if (blob != nullptr && size > 0) {
    saved.bytes.assign(static_cast<const char*>(blob), static_cast<std::size_t>(size));
  }
  return saved;
}

std::map<std::string, int> History::pending_alarms(std::uint32_t data_id) const {
  const std::string action = "cannot read the alarm counts of data id " + std::to_string(data_id);
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  const Connection& c = impl_->connection();
  sqlite3_stmt* stmt = c.select_pending.get();
  const Use use(c.select_pending);
  sqlite3_bind_int64(stmt, 1, data_id);
  std::map<std::string, int> pending;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    pending[column_text(stmt, 0)] = sqlite3_column_int(stmt, 1);
  }
  if (rc != SQLITE_DONE) c.fail(action, rc);
  return pending;
}

std::map<std::string, ActiveAlarm> History::active_alarms(std::uint32_t data_id) const {
  const std::string action = "cannot read the active alarms of data id " + std::to_string(data_id);
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  const Connection& c = impl_->connection();
  sqlite3_stmt* stmt = c.select_active.get();
  const Use use(c.select_active);
  sqlite3_bind_int64(stmt, 1, data_id);
  std::map<std::string, ActiveAlarm> active;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    active[column_text(stmt, 0)] = ActiveAlarm{sqlite3_column_int(stmt, 1), column_real(stmt, 2)};
  }
  if (rc != SQLITE_DONE) c.fail(action, rc);
  return active;
}

std::vector<SavedAlarmEvent> History::alarm_events(std::uint32_t data_id) const {
  const std::string action = "cannot read the alarm changes of data id " + std::to_string(data_id);
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  const Connection& c = impl_->connection();
  sqlite3_stmt* stmt = c.select_events.get();
  const Use use(c.select_events);
  sqlite3_bind_int64(stmt, 1, data_id);
  std::vector<SavedAlarmEvent> events;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    SavedAlarmEvent event;
    event.unix_seconds = sqlite3_column_int64(stmt, 0);
    event.change.key = column_text(stmt, 1);
    event.change.description = column_text(stmt, 2);
    event.change.value = column_real(stmt, 3);
    event.change.threshold = column_real(stmt, 4);
    event.change.level = sqlite3_column_int(stmt, 5);
    event.change.raised = sqlite3_column_int(stmt, 6) != 0;
    events.push_back(std::move(event));
  }
  if (rc != SQLITE_DONE) c.fail(action, rc);
  return events;
}

void History::roll_up(std::vector<ChannelSet> sets, int keep_days) {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->rollups = std::make_unique<HourlyRollups>(std::move(sets), keep_days);
  if (impl_->db) impl_->take_up_rollups();
}

void History::on_replaced(std::function<std::string()> before_close,
                          std::function<std::string()> reopened) {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->before_close = std::move(before_close);
  impl_->reopened = std::move(reopened);
}

void History::keep_outbox(std::int64_t ids_after) {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->keeps_outbox = true;
  impl_->top_outbox = std::max(impl_->top_outbox, ids_after);
}

std::unique_lock<std::mutex> History::hold_saves(bool wait) {
  if (wait) return std::unique_lock<std::mutex>(impl_->mutex);
  return std::unique_lock<std::mutex>(impl_->mutex, std::try_to_lock);
}
