// The history's retention: raw records older than keep_days, and the oldest ones beyond the file's
// cap, removed in small batches by a thread and a connection of its own, off the device lock and
// off the commits, with the pages they leave given back to the file system.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runner/history/history.h"
#include "runner/history/sqlite_handles.h"
#include "runner/output/events.h"

class HistoryRetention {
 public:
  // The most records one transaction removes: the saves wait for it.
  static constexpr std::int64_t kBatch = 100;
  // The most free pages a batch gives back to the file system, so that it stays short.
  static constexpr int kVacuumPages = 64;
  // After a batch the thread pauses for this many times as long as it held the saves back, and at
  // least kPause, so that the saves wait for batches a fiftieth of the time at most; over the cap,
  // where records must go as fast as they come, a fifth. A batch that a slow disk held up pauses
  // the sweep for at most kMostPause.
  static constexpr int kYield = 49;
  static constexpr int kCapYield = 4;
  static constexpr std::chrono::milliseconds kPause{5};
  static constexpr std::chrono::milliseconds kMostPause{1000};
  // How often the thread looks for records past keep_days, and at the file's size against its
  // cap.
  static constexpr std::chrono::seconds kOldEvery{60};
  static constexpr std::chrono::milliseconds kCapEvery{200};

  struct Rules {
    int keep_days = 30;
    std::optional<std::int64_t> max_bytes;  // none: no cap
  };
  // What was removed: past keep_days, and younger ones that the cap took.
  struct Swept {
    std::int64_t old_records = 0;
    std::int64_t capped_records = 0;
  };
  // Told once each, on the retention's thread: the cap took records younger than keep_days; the
  // file is over its cap with hardly a record left that may go; the file keeps the pages old
  // records leave (made without incremental vacuum).
  using Notify = std::function<void(HistoryNotice)>;

  // Nothing runs until start(). history: the one that writes the file at path, whose saves wait
  // for each batch.
  HistoryRetention(History& history, std::string path, Rules rules, Notify notify);
  // Ends the thread, after the batch under way.
  ~HistoryRetention();
  HistoryRetention(const HistoryRetention&) = delete;
  HistoryRetention& operator=(const HistoryRetention&) = delete;

  // Starts the thread, which sweeps at once and then as often as the rules need.
  void start();
  // Sweeps on the caller's thread until nothing is due at now (unix seconds): every record older
  // than keep_days goes, and while the file is over its cap the oldest ones, but never a data
  // id's last record; the alarm state and the outbox are never touched.
  Swept sweep(std::int64_t now);

  // The database's size as its pages count, without the free ones; -1 when it cannot be read.
  static std::int64_t used_bytes(sqlite3* db);

 private:
  // One sweep's batches: what it found at its first batch, and where each search goes on.
  struct Round {
    std::int64_t now = 0;
    bool look_for_old = false;
    bool started = false;
    // Only what was there at the start is removed, and never the last record then of a data id.
    std::int64_t top_id = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> lasts;  // data id, its last record's id
    std::set<std::int64_t> keep;
    std::size_t next_data_id = 0;  // in lasts, where the search for old records goes on
    std::int64_t after_id = 0;     // where the search for the oldest records goes on
    bool over_cap = false;         // at the last batch
  };
  void loop();
  // One batch in one transaction, then what it has to tell; false when there was nothing to
  // remove.
  bool batch(Round& round, Swept& swept);
  // The batch itself, while the history's saves wait.
  bool remove_some(Round& round, Swept& swept);
  // Whether the records are no more than each data id's last one and a batch: then a file over
  // its cap is filled by what is never removed.
  static bool hardly_any_left(sqlite3* db, const Round& round);
  // The connection to the file at the path, for one batch; false when there is no history to
  // sweep there now.
  bool connect();
  // Waits for the pause or the stop; false on the stop.
  bool pause(std::chrono::steady_clock::duration how_long);

  History& history_;
  const std::string path_;
  const Rules rules_;
  const Notify notify_;
  Db db_;
  bool told_capped_ = false;
  bool told_full_ = false;
  bool told_grows_ = false;
  std::vector<HistoryNotice> to_tell_;
  std::chrono::steady_clock::duration last_held_{};  // by the last batch

  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread thread_;
};
