// The history's checkpoints: what the write-ahead log holds is written into the database file by
// a thread of its own, on a connection of its own, so that the syncs of a checkpoint do not hold up
// a commit (and with it the lines waiting for their records to be out); and a log that readers
// keep from starting again is cut back to nothing, so that it never grows without bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "runner/history/history_read_gate.h"

struct sqlite3;

class HistoryCheckpointer {
 public:
  // A checkpoint once the log holds this many pages (40 MB of 4 KiB pages): with many devices
  // most records change a page of their own, and each checkpoint costs two syncs.
  static constexpr int kLogPages = 10000;
  // A log this long was not started again after its checkpoint, as a reader inside it at each
  // commit prevents: the commit that finds it so cuts it back to nothing, once this process's
  // reads under way have ended (up to kReadsWait; a read of a range is cut into short ones), and
  // waiting up to kCutWait for other programs' reads.
  static constexpr int kCutPages = 2 * kLogPages;
  static constexpr std::chrono::milliseconds kReadsWait{2000};
  static constexpr std::chrono::milliseconds kCutWait{100};
  // After a cut that a reader held off (another program's, say), the next one is tried once the
  // log has grown by this many pages more, twice as many after each one held off in a row, so
  // that commits are seldom held up in vain.
  static constexpr int kCutRetryPages = kLogPages / 4;

  HistoryCheckpointer();
  // Ends the thread and closes the connection it has.
  ~HistoryCheckpointer();
  HistoryCheckpointer(const HistoryCheckpointer&) = delete;
  HistoryCheckpointer& operator=(const HistoryCheckpointer&) = delete;

  // From now on checkpoints run on db (taken over, closed here; null: none), a connection to the
  // file that writer, the history's own connection, writes; writer's commits ask for them. The
  // connection before is closed first, once a checkpoint under way on it has ended. writer_wait:
  // how long writer waits for a lock, given back to it after a cut; reads: the gate of the file's
  // readers in this process (null: none).
  void use(sqlite3* db, sqlite3* writer, std::chrono::milliseconds writer_wait,
           std::shared_ptr<HistoryReadGate> reads);

 private:
  void loop();
  void close_db();
  void want();
  // Cuts the log of that many pages back on writer, just after its commit, when it is due.
  void cut(sqlite3* writer, int pages);

  std::mutex mutex_;
  std::condition_variable wanted_cv_;
  bool wanted_ = false;
  bool stop_ = false;
  std::mutex db_mutex_;  // held while a checkpoint runs
  sqlite3* db_ = nullptr;
  // Used by the writer's commits alone, which the history makes one at a time.
  std::chrono::milliseconds writer_wait_{};
  std::shared_ptr<HistoryReadGate> reads_;
  int cut_at_ = kCutPages;
  int cut_retry_ = kCutRetryPages;
  std::thread thread_;
};
