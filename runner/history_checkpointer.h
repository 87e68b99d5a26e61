// The history's checkpoints: what the write-ahead log holds is written into the database file by
// a thread of its own, on a connection of its own, so that the syncs of a checkpoint never hold up
// a commit (and with it the lines waiting for their records to be out).
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

struct sqlite3;

class HistoryCheckpointer {
 public:
  // A checkpoint once the log holds this many pages (40 MB of 4 KiB pages): with many devices
  // most records change a page of their own, and each checkpoint costs two syncs.
  static constexpr int kLogPages = 10000;

  HistoryCheckpointer();
  // Ends the thread and closes the connection it has.
  ~HistoryCheckpointer();
  HistoryCheckpointer(const HistoryCheckpointer&) = delete;
  HistoryCheckpointer& operator=(const HistoryCheckpointer&) = delete;

  // From now on checkpoints run on db (taken over, closed here; null: none), a connection to the
  // file that writer, the history's own connection, writes; writer's commits ask for them. The
  // connection before is closed first, once a checkpoint under way on it has ended.
  void use(sqlite3* db, sqlite3* writer);

 private:
  void loop();
  void close_db();

  std::mutex mutex_;
  std::condition_variable wanted_cv_;
  bool wanted_ = false;
  bool stop_ = false;
  std::mutex db_mutex_;  // held while a checkpoint runs
  sqlite3* db_ = nullptr;
  std::thread thread_;
};
