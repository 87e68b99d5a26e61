// Checkpoints off the commit path: the history's connection tells after each commit how long its
// log is, and a long one wakes the thread here, which checkpoints what it can without waiting for
// anyone (readers and the next commits go on meanwhile). A log that grows on regardless is cut
// back by the commit that finds it so.
#include "runner/history/history_checkpointer.h"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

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

void HistoryCheckpointer::use(sqlite3* db, sqlite3* writer, std::chrono::milliseconds writer_wait,
                              std::shared_ptr<HistoryReadGate> reads) {
  close_db();
  {
    const std::lock_guard<std::mutex> lock(db_mutex_);
    db_ = db;
  }
  if (writer == nullptr) return;
  writer_wait_ = writer_wait;
  reads_ = std::move(reads);
  cut_at_ = kCutPages;
  cut_retry_ = kCutRetryPages;
  // replaces SQLite's own checkpoint after a commit, which would run on the committing thread
  sqlite3_wal_hook(
      writer,
      [](void* self, sqlite3* committed, const char*, int pages) {
        auto* checkpointer = static_cast<HistoryCheckpointer*>(self);
        checkpointer->cut(committed, pages);
        if (pages >= kLogPages) checkpointer->want();
        return SQLITE_OK;
      },
      this);
}

void HistoryCheckpointer::want() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    wanted_ = true;
  }
  wanted_cv_.notify_one();
}

void HistoryCheckpointer::cut(sqlite3* writer, int pages) {
  if (pages < cut_at_) return;
  // After the thread's checkpoint under way, if any, and this process's reads under way, with
  // new ones held back. The writer holds no transaction now, and its lock is its own: what the
  // thread has not yet written back is, then the log starts again at nothing once other
  // programs' reads in it have ended. Each look at the locks is tried again a millisecond later,
  // up to kCutWait in all.
  const std::lock_guard<std::mutex> alone(db_mutex_);
  std::optional<HistoryReadGate::Cut> reads;
  if (reads_) reads.emplace(*reads_, kReadsWait);
  using Clock = std::chrono::steady_clock;
  Clock::time_point until = Clock::now() + kCutWait;
  sqlite3_busy_handler(
      writer,
      [](void* deadline, int) {
        if (Clock::now() >= *static_cast<Clock::time_point*>(deadline)) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 1;
      },
      &until);
  const int rc =
      sqlite3_wal_checkpoint_v2(writer, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(writer, static_cast<int>(writer_wait_.count()));
  if (rc == SQLITE_OK) {
    cut_at_ = kCutPages;
    cut_retry_ = kCutRetryPages;
    return;
  }
  constexpr int kMost = std::numeric_limits<int>::max();
  cut_at_ = pages > kMost - cut_retry_ ? kMost : pages + cut_retry_;
  cut_retry_ = std::min(cut_retry_, kMost / 2) * 2;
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
