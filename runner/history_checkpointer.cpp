// Checkpoints off the commit path: the history's connection tells after each commit how long its
// log is, and a long one wakes the thread here, which checkpoints what it can without waiting for
// anyone (readers and the next commits go on meanwhile).
#include "runner/history_checkpointer.h"

#include <pthread.h>
#include <sqlite3.h>

HistoryCheckpointer::HistoryCheckpointer() : thread_([this] { loop(); }) {}

HistoryCheckpointer::~HistoryCheckpointer() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wanted_cv_.notify_one();
  thread_.join();
  close_db();
}

void HistoryCheckpointer::use(sqlite3* db, sqlite3* writer) {
  close_db();
  {
    const std::lock_guard<std::mutex> lock(db_mutex_);
    db_ = db;
  }
  if (writer == nullptr) return;
  // replaces SQLite's own checkpoint after a commit, which would run on the committing thread
  sqlite3_wal_hook(
      writer,
      [](void* self, sqlite3*, const char*, int pages) {
        if (pages < kLogPages) return SQLITE_OK;
        auto* checkpointer = static_cast<HistoryCheckpointer*>(self);
        {
          const std::lock_guard<std::mutex> lock(checkpointer->mutex_);
          checkpointer->wanted_ = true;
        }
        checkpointer->wanted_cv_.notify_one();
        return SQLITE_OK;
      },
      this);
}

void HistoryCheckpointer::close_db() {
  const std::lock_guard<std::mutex> lock(db_mutex_);
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void HistoryCheckpointer::loop() {
  pthread_setname_np(pthread_self(), "history:ckpt");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wanted_cv_.wait(lock, [this] { return wanted_ || stop_; });
    if (stop_) return;
    wanted_ = false;
    lock.unlock();
    {
      const std::lock_guard<std::mutex> db(db_mutex_);
      // a checkpoint that cannot finish now is done again at the next long log
      if (db_ != nullptr) {
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      }
    }
    lock.lock();
  }
}
