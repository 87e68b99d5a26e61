// The device history in SQLite: every saved record, the alarm changes, the alarms active now and
// the checks counted toward the next ones, so that a restart restores each device's last record
// and its alarm state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runner/history/hourly_rollups.h"
#include "runner/output/alarm_state.h"

class HistoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One record to save.
struct RecordRow {
  std::uint32_t data_id = 0;
  std::int64_t unix_seconds = 0;
  std::string bytes;
};

// One change to a data id's alarm state: an alarm change (logged, the active alarms updated, the
// key's count ended) or, without one, the checks counted toward the key's next change (0 removes
// the count).
struct AlarmRow {
  std::uint32_t data_id = 0;
  std::int64_t unix_seconds = 0;
  std::string key;
  std::optional<AlarmChange> change;
  int pending = 0;
};

// One row of the outbox table (mqtt_outbox), which another connection reads and lets go: stored
// with the batch it belongs to. Its payload may take the id of a record or an alarm change of the
// same batch, in decimal, between payload and after_id.
struct OutboxRow {
  enum class Takes { nothing, record_id, alarm_id };
  std::string topic;
  std::string payload;
  std::string after_id;
  Takes takes = Takes::nothing;
  std::size_t row = 0;  // which of the batch's records or alarm rows
  int qos = 1;
  bool retain = false;
  // As stored: its id in the outbox, and the id its payload took (0: none); after_id is then
  // part of the payload.
  std::int64_t id = 0;
  std::int64_t taken_id = 0;
};

// What one transaction saves: records, alarm rows and the outbox rows made of them, so that a
// record or an alarm and what was reported of it are in the file together or not at all.
struct HistoryBatch {
  std::vector<RecordRow> records;
  std::vector<AlarmRow> alarms;
  std::vector<OutboxRow> outbox;
};

// What became of a batch.
struct SavedBatch {
  bool saved = false;
  std::vector<std::int64_t> record_ids, alarm_ids;  // an alarm row's: its change's, 0 for a count
  std::vector<OutboxRow> outbox;  // as stored, each payload whole, with its ids
  // When it was refused: for each record, alarm row and outbox row in order, the message that
  // names the file, what it was and the cause.
  std::vector<std::string> refused_records, refused_alarms, refused_outbox;
  // When the batch was saved but its hourly rollups were not: why, naming the file.
  std::string rollups_refused;
};

// A saved record and when it was saved.
struct SavedRecord {
  std::int64_t unix_seconds = 0;
  std::string bytes;
};

// One logged alarm change, as read back.
struct SavedAlarmEvent {
  std::int64_t unix_seconds = 0;
  AlarmChange change;
};

// The URI that opens the file alone, as a database that nothing changes: no log, log index or
// lock is looked for or made beside it.
std::string unchanging_uri(const std::string& path);

class History {
 public:
  // How long a save waits for a database that another process has locked before it fails.
  static constexpr std::chrono::milliseconds kDefaultBusyTimeout{2000};

  // Takes the history's lock file (path + ".lock"), then opens or creates the database at path.
  // Throws HistoryError with a message that names the file and the cause (in use by another
  // smdhost, unreadable, not a database, read-only, locked, ...).
  explicit History(const std::string& path);
  History(const std::string& path, std::chrono::milliseconds busy_timeout);
  // Vets the database at path as opening it does, but read-only and without its lock: the file
  // is neither made nor changed (a path without one is left alone). Throws HistoryError as
  // opening it would.
  static void check_existing(const std::string& path);
  // Closes the database, then removes the lock file if it is still this one's.
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // At most once a second: when the file at the path is no longer the open database (removed,
  // renamed, replaced), closes it and opens the history at its path again, as at the start, and
  // says so ("FILE was removed or replaced; reopened"). Throws HistoryError when the file now at
  // the path is refused; every use then fails with that cause, and the next call tries again.
  // Called before a save, so that the record goes into the file at the path.
  std::optional<std::string> reopen_if_replaced();
  // Called with the history's lock held, before it closes a file that was replaced: whoever else
  // has the file open closes it then, so that the new file at the path never shares their
  // write-ahead log; and once the new file is open. What each returns is added to the notice of
  // the replacement. None: nullptr.
  void on_replaced(std::function<std::string()> before_close,
                   std::function<std::string()> reopened);
  // Keeps hourly rollups of these devices' channels from now on, each row kept keep_days after
  // its hour, and describes their channels in the file (and in each file that replaces it): the
  // hours that closed while no smdhost ran are written from the raw records, and the open ones
  // taken up (at the first save when the file refuses it now).
  void roll_up(std::vector<ChannelSet> sets, int keep_days = HourlyRollups::kDefaultKeepDays);
  // Stores the batches' outbox rows from now on, in the table mqtt_outbox that the caller keeps
  // in the file (and in each file that replaces it, once reopened is called), each id after
  // ids_after and after every one stored before, in any file.
  void keep_outbox(std::int64_t ids_after);
  // Holds the history's saves back while another connection of this process writes the file, so
  // that neither waits for SQLite's lock, a wait that sleeps; wait: for a save under way to end,
  // else the lock returned owns nothing while one is.
  std::unique_lock<std::mutex> hold_saves(bool wait);

  // Saves the batch in one transaction, durable on return: all of it is saved, or none of it.
  SavedBatch save_batch(HistoryBatch batch);
  // The last record saved for the data id, whatever its size, as raw bytes, with its time.
  std::optional<SavedRecord> last_saved_record(std::uint32_t data_id) const;

  std::map<std::string, ActiveAlarm> active_alarms(std::uint32_t data_id) const;
  // The checks counted toward a key's next raise or clear (AlarmState::pending).
  std::map<std::string, int> pending_alarms(std::uint32_t data_id) const;
  // The logged alarm changes of the data id, oldest first.
  std::vector<SavedAlarmEvent> alarm_events(std::uint32_t data_id) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
