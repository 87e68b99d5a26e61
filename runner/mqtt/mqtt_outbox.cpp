// The outbox in the history database: the history stores the messages with what they were made
// of; the publisher keeps the outbox's tables, reads and acknowledges them on a connection of its
// own, and carries what the broker does not have into a file that replaced the history's.
#include "runner/mqtt/mqtt_outbox.h"

#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "runner/history/history.h"
#include "runner/history/outbox_rows.h"
#include "runner/history/sqlite_handles.h"

namespace {

// As long as the history's own saves wait for a locked database.
constexpr int kBusyTimeoutMs = static_cast<int>(History::kDefaultBusyTimeout.count());

// The outbox's tables in the history file: the messages the broker does not have yet, which the
// history stores with what they were made of, and the id of the last one it has.
constexpr const char* kCreateTables = R"sql(
CREATE TABLE IF NOT EXISTS mqtt_outbox(
  id INTEGER PRIMARY KEY,
  topic TEXT NOT NULL,
  payload BLOB NOT NULL,
  qos INTEGER NOT NULL,
  retain INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS mqtt_cursor(
  one INTEGER PRIMARY KEY CHECK(one = 1),
  sent INTEGER NOT NULL);
INSERT OR IGNORE INTO mqtt_cursor(one, sent) VALUES(1, 0);
)sql";

constexpr const char* kOpenAction = "cannot open the MQTT outbox";

// The publisher's connection to the history file, where it keeps the outbox's tables.
class OutboxConnection {
 public:
  explicit OutboxConnection(const std::string& path) : path_(path) {
    sqlite3* raw = nullptr;
    // the history made the file; the outbox never creates one
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) fail(kOpenAction, rc);
    sqlite3_extended_result_codes(db_.get(), 1);
    sqlite3_busy_timeout(db_.get(), kBusyTimeoutMs);
    // the history checkpoints the log on a thread of its own; a commit here that did would write
    // the whole log into the file on the publisher's thread
    sqlite3_wal_autocheckpoint(db_.get(), 0);
    // per connection: commits stay durable across a killed process without a sync each
    exec("PRAGMA synchronous=NORMAL", kOpenAction);
    // pages the history's connection changed are read again from memory, not with a call each
    exec("PRAGMA mmap_size=268435456", kOpenAction);
    if (history_version() < 1) {
      throw HistoryError(path_ + ": " + kOpenAction + ": the file is not a smdhost history");
    }
    const std::string make = "cannot make the MQTT outbox";
    in_transaction(make, [&] { exec(kCreateTables, make); });
    select_ = prepare(
        "SELECT id, topic, payload, qos, retain FROM mqtt_outbox WHERE id > ?1 ORDER BY id"
        " LIMIT ?2");
    count_after_ = prepare("SELECT count(*) FROM mqtt_outbox WHERE id > ?1");
    cursor_ = prepare("SELECT sent FROM mqtt_cursor");
    top_ = prepare(
        "SELECT max(coalesce((SELECT max(id) FROM mqtt_outbox), 0), sent) FROM mqtt_cursor");
    move_cursor_ = prepare("UPDATE mqtt_cursor SET sent = max(sent, ?1)");
    let_go_ = prepare("DELETE FROM mqtt_outbox WHERE id <= ?1");
    insert_ = prepare(kInsertOutboxRow);
  }

  // The messages after id, oldest first, at most limit.
  std::vector<MqttMessage> after(std::int64_t id, std::size_t limit) {
    const Use use(select_);
    sqlite3_stmt* s = select_.get();
    sqlite3_bind_int64(s, 1, id);
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(limit));
    std::vector<MqttMessage> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      MqttMessage m;
      m.id = sqlite3_column_int64(s, 0);
      m.topic = text(s, 1);
      m.payload = text(s, 2);
      m.qos = sqlite3_column_int(s, 3);
      m.retain = sqlite3_column_int(s, 4) != 0;
      out.push_back(std::move(m));
    }
    if (rc != SQLITE_DONE) fail("cannot read the MQTT outbox", rc);
    return out;
  }

  std::int64_t count_after(std::int64_t id) {
    const Use use(count_after_);
    sqlite3_bind_int64(count_after_.get(), 1, id);
    return query_int(count_after_, "cannot read the MQTT outbox");
  }

  std::int64_t cursor() { return query_int(cursor_, "cannot read the MQTT cursor"); }

  // The largest id the outbox holds or has let go.
  std::int64_t top_id() { return query_int(top_, "cannot read the MQTT outbox"); }

  // The cursor moves to id; with let_go, the messages up to it are deleted with it.
  void acknowledge(std::int64_t id, bool let_go) {
    const std::string action = "cannot move the MQTT cursor";
    in_transaction(action, [&] {
      for (const Statement* stmt : {&move_cursor_, &let_go_}) {
        if (stmt == &let_go_ && !let_go) continue;
        const Use use(*stmt);
        sqlite3_bind_int64(stmt->get(), 1, id);
        step_done(*stmt, action);
      }
    });
  }

  // Stores the messages with their ids, all or none; the cause of a failure, else empty.
  std::string store(const std::vector<MqttMessage>& messages) {
    try {
      in_transaction("", [&] {
        for (const MqttMessage& m : messages) {
          const Use use(insert_);
          bind_outbox_row(insert_.get(), m.id, m.topic, m.payload, m.qos, m.retain);
          const int rc = sqlite3_step(insert_.get());
          if (rc != SQLITE_DONE) throw Failed{sqlite3_errmsg(db_.get())};
        }
      });
    } catch (const Failed& f) {
      return f.cause;
    } catch (const HistoryError&) {
      return sqlite3_errmsg(db_.get());
    }
    return {};
  }

 private:
  struct Failed {
    std::string cause;
  };

  [[noreturn]] void fail(const std::string& action, int rc) const {
    throw HistoryError(path_ + ": " + action + ": " +
                       (db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(rc)));
  }

  template <typename Writes>
  void in_transaction(const std::string& action, Writes writes) {
    exec("BEGIN IMMEDIATE", action);
    try {
      writes();
      exec("COMMIT", action);
    } catch (...) {
      if (sqlite3_get_autocommit(db_.get()) == 0) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      }
      throw;
    }
  }

  std::int64_t history_version() {
    const Statement stmt = prepare("PRAGMA user_version");
    return query_int(stmt, kOpenAction);
  }

  Statement prepare(const char* sql) const {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    Statement stmt(raw);
    if (rc != SQLITE_OK) fail(kOpenAction, rc);
    return stmt;
  }

  void exec(const char* sql, const std::string& action) const {
    const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(action, rc);
  }

  void step_done(const Statement& stmt, const std::string& action) const {
    const int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_DONE) fail(action, rc);
  }

  std::int64_t query_int(const Statement& stmt, const std::string& action) const {
    const Use use(stmt);
    const int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW) fail(action, rc);
    return sqlite3_column_int64(stmt.get(), 0);
  }

  static std::string text(sqlite3_stmt* s, int column) {
    const void* data = sqlite3_column_blob(s, column);
    const int size = sqlite3_column_bytes(s, column);
    if (data == nullptr || size <= 0) return {};
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
  }

  std::string path_;
  Db db_;
  Statement select_, count_after_, cursor_, top_, move_cursor_, let_go_, insert_;
};

class HistoryOutbox : public MqttOutbox {
 public:
  // The messages just stored that memory keeps for the publisher; older ones are read back.
  static constexpr std::size_t kLive = 4096;
  // The messages acknowledged that are deleted together, at most, but at a stop.
  static constexpr std::int64_t kLetGoAtOnce = 16384;

  // The most messages carried from a replaced file into the next one.
  static constexpr std::size_t kCarriedMost = 65536;

  HistoryOutbox(History& history, const std::string& path) : history_(history), path_(path) {
    {
      // the tables are made while no save is under way
      const std::unique_lock<std::mutex> saves = history_.hold_saves(true);
      reader_ = std::make_unique<OutboxConnection>(path_);
    }
    read_from_ = reader_->cursor();
    deleted_through_ = read_from_;
    history_.keep_outbox(reader_->top_id());
    history_.on_replaced([this] { return close_for_replacement(); },
                         [this] { return replaced_opened(); });
  }

  ~HistoryOutbox() override { history_.on_replaced(nullptr, nullptr); }

  // Called by the history's writer with what it has just stored.
  void append(MqttMessage message) override {
    const std::lock_guard<std::mutex> live(live_mutex_);
    if (live_.size() >= kLive) live_.pop_front();
    live_.push_back(std::move(message));
  }

  std::vector<MqttMessage> next(std::size_t limit) override {
    std::vector<MqttMessage> out = from_memory(limit);
    if (!out.empty()) {
      read_from_ = out.back().id;
      return out;
    }
    const std::lock_guard<std::mutex> lock(reader_mutex_);
    if (!open_reader()) return out;
    out = reader_->after(read_from_, limit);
    if (!out.empty()) read_from_ = out.back().id;
    return out;
  }

  bool acknowledge(std::int64_t id, bool wait) override {
    // taken before the reader, as the history's replacement of its file takes them
    const std::unique_lock<std::mutex> saves = history_.hold_saves(wait);
    if (!saves.owns_lock()) return false;
    const std::lock_guard<std::mutex> lock(reader_mutex_);
    if (open_reader()) {
      // deleting costs the history's saves a wait for each message, so it waits for many, or
      // for a stop; the cursor alone says what the broker has
      const bool let_go = wait || id - deleted_through_ >= kLetGoAtOnce;
      reader_->acknowledge(id, let_go);
      if (let_go) deleted_through_ = id;
    } else {
      // no file is open: the messages are let go in the next one
      unacknowledged_after_ = std::max(unacknowledged_after_, id);
    }
    return true;
  }

  void rewind() override {
    const std::lock_guard<std::mutex> lock(reader_mutex_);
    read_from_ = open_reader() ? reader_->cursor() : unacknowledged_after_;
  }

 private:
  // What follows read_from_, when memory holds it from the next id on; none when it must be read
  // back.
  std::vector<MqttMessage> from_memory(std::size_t limit) {
    std::vector<MqttMessage> out;
    const std::lock_guard<std::mutex> lock(live_mutex_);
    while (!live_.empty() && live_.front().id <= read_from_) live_.pop_front();
    std::int64_t expected = read_from_ + 1;
    for (auto it = live_.begin(); it != live_.end() && out.size() < limit; ++it, ++expected) {
      if (it->id != expected) break;
      out.push_back(*it);
    }
    return out;
  }

  // Whether the reader is open, opening it in a file that replaced the last one, where the
  // history has carried the messages the broker does not have; the caller holds reader_mutex_.
  bool open_reader() {
    if (reader_) return true;
    if (!reopened_) return false;
    reader_ = std::make_unique<OutboxConnection>(path_);
    reader_->acknowledge(unacknowledged_after_, true);
    deleted_through_ = unacknowledged_after_;
    return true;
  }

  // The history is about to close its file for one that replaced it at the path: the messages
  // the broker does not have are taken for the new file and let go in this one, so that a
  // smdhost on it later never sends them again; and the reader closes, so that the new file's
  // write-ahead log is never this one's. What stays in the old file is told.
  std::string close_for_replacement() {
    const std::lock_guard<std::mutex> lock(reader_mutex_);
    reopened_ = false;
    std::string left;
    try {
      if (!reader_) reader_ = std::make_unique<OutboxConnection>(path_);
    } catch (const HistoryError& e) {
      return std::string("; the MQTT messages not yet sent stay in the old file: ") + e.what();
    }
    const std::size_t before = carried_.size();
    std::int64_t more = 0;
    try {
      const std::int64_t sent = reader_->cursor();
      unacknowledged_after_ = std::max(unacknowledged_after_, sent);
      for (MqttMessage& m : reader_->after(sent, kCarriedMost - carried_.size())) {
        carried_.push_back(std::move(m));
      }
      more = reader_->count_after(carried_.size() > before ? carried_.back().id : sent);
    } catch (const HistoryError& e) {
      left = std::string("; the MQTT messages not yet sent stay in the old file: ") + e.what();
    }
    if (carried_.size() > before) {
      try {
        reader_->acknowledge(carried_.back().id, true);
      } catch (const HistoryError& e) {
        left += "; the old file still holds the " + std::to_string(carried_.size() - before) +
                " MQTT messages carried as not yet sent: " + e.what();
      }
    }
    reader_.reset();
    if (more <= 0) return left;
    return "; the newest " + std::to_string(more) +
           " MQTT messages not yet sent stay in the old file" + left;
  }

  // The new file is open: the reader follows it, with the outbox's tables made and what was
  // carried stored with its ids, and the cursor where the broker has them. What could not be
  // carried is told.
  std::string replaced_opened() {
    const std::lock_guard<std::mutex> lock(reader_mutex_);
    reopened_ = true;
    std::vector<MqttMessage> messages = std::move(carried_);
    carried_.clear();
    const auto not_carried = [&](const std::string& cause) {
      if (messages.empty()) return std::string();
      return "; " + std::to_string(messages.size()) +
             " MQTT messages not yet sent could not be carried into it: " + cause;
    };
    try {
      reader_ = std::make_unique<OutboxConnection>(path_);
    } catch (const HistoryError& e) {
      return not_carried(e.what());
    }
    const std::string cause = reader_->store(messages);
    try {
      reader_->acknowledge(unacknowledged_after_, true);
      deleted_through_ = unacknowledged_after_;
    } catch (const HistoryError&) {
      // the next acknowledgement moves it
    }
    return cause.empty() ? std::string() : not_carried(cause);
  }

  History& history_;
  const std::string path_;
  // The messages just stored.
  std::mutex live_mutex_;
  std::deque<MqttMessage> live_;
  // The publisher's side.
  std::mutex reader_mutex_;
  std::unique_ptr<OutboxConnection> reader_;
  std::vector<MqttMessage> carried_;  // from a replaced file, for the next one opened
  std::int64_t deleted_through_ = 0;  // the messages the reader has deleted
  bool reopened_ = true;
  std::int64_t unacknowledged_after_ = 0;
  std::int64_t read_from_ = 0;
};

}  // namespace

std::unique_ptr<MqttOutbox> open_history_outbox(History& history, const std::string& path) {
  return std::make_unique<HistoryOutbox>(history, path);
}
