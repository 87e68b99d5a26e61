// The history's retention: each batch finds the records to remove through the index by data id
// and time (past keep_days) or the records' ids (over the cap), keeps each data id's last record,
// and gives the freed pages back in the same transaction, while the history's saves wait.
#include "runner/history/history_retention.h"

#include <pthread.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

namespace {

constexpr std::int64_t kSecondsADay = 24 * 60 * 60;
constexpr int kBusyTimeoutMs = 2000;

std::int64_t query_int(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return -1;
  const Statement stmt(raw);
  return sqlite3_step(raw) == SQLITE_ROW ? sqlite3_column_int64(raw, 0) : -1;
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  return Statement(raw);
}

// Each data id of the records with its last record's id, each found by a seek in the index by
// data id.
std::vector<std::pair<std::int64_t, std::int64_t>> last_records(sqlite3* db) {
  const Statement ids = prepare(db,
                                "WITH RECURSIVE ids(d) AS (SELECT min(data_id) FROM records"
                                " UNION ALL SELECT (SELECT min(data_id) FROM records WHERE"
                                " data_id > d) FROM ids WHERE d IS NOT NULL)"
                                " SELECT d, (SELECT max(id) FROM records WHERE data_id = d)"
                                " FROM ids WHERE d IS NOT NULL");
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  if (!ids) return out;
  while (sqlite3_step(ids.get()) == SQLITE_ROW) {
    out.emplace_back(sqlite3_column_int64(ids.get(), 0), sqlite3_column_int64(ids.get(), 1));
  }
  return out;
}

}  // namespace

HistoryRetention::HistoryRetention(History& history, std::string path, Rules rules, Notify notify)
    : history_(history), path_(std::move(path)), rules_(rules), notify_(std::move(notify)) {}

HistoryRetention::~HistoryRetention() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HistoryRetention::start() {
  thread_ = std::thread([this] { loop(); });
}

bool HistoryRetention::pause(std::chrono::steady_clock::duration how_long) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !stop_cv_.wait_for(lock, how_long, [this] { return stop_; });
}

void HistoryRetention::loop() {
  pthread_setname_np(pthread_self(), "history:keep");
  using Clock = std::chrono::steady_clock;
  auto next_old = Clock::now();
  for (;;) {
    Round round;
    round.now = static_cast<std::int64_t>(std::time(nullptr));
    round.look_for_old = Clock::now() >= next_old;
    if (round.look_for_old) next_old = Clock::now() + kOldEvery;
    if (round.look_for_old || rules_.max_bytes) {
      Swept swept;
      while (batch(round, swept)) {
        const Clock::duration yield = last_held_ * (round.over_cap ? kCapYield : kYield);
        if (!pause(std::clamp<Clock::duration>(yield, kPause, kMostPause))) return;
      }
    }
    if (!pause(kCapEvery)) return;
  }
}

HistoryRetention::Swept HistoryRetention::sweep(std::int64_t now) {
  Swept swept;
  Round round;
  round.now = now;
  round.look_for_old = true;
  while (batch(round, swept)) {
  }
  return swept;
}

std::int64_t HistoryRetention::used_bytes(sqlite3* db) {
  const std::int64_t pages = query_int(db, "PRAGMA page_count");
  const std::int64_t free_pages = query_int(db, "PRAGMA freelist_count");
  const std::int64_t page_size = query_int(db, "PRAGMA page_size");
  if (pages < 0 || free_pages < 0 || page_size < 0) return -1;
  return (pages - free_pages) * page_size;
}

bool HistoryRetention::connect() {
  // a file that is no history is left as it is, nothing made beside it
  try {
    History::check_existing(path_);
  } catch (const HistoryError&) {
    return false;
  }
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return false;
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  // the history's checkpointer writes the log back; a commit here would do it on this thread
  sqlite3_wal_autocheckpoint(raw, 0);
  sqlite3_exec(raw, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  // the index by time comes with schema version 3, which the history brought the file up to
  if (query_int(raw, "PRAGMA user_version") < 3) return false;
  if (!told_grows_ && query_int(raw, "PRAGMA auto_vacuum") != 2) {
    told_grows_ = true;
    to_tell_.push_back(HistoryNotice::grows);
  }
  db_ = std::move(db);
  return true;
}

bool HistoryRetention::hardly_any_left(sqlite3* db, const Round& round) {
  // counted no further than the bound, so that a large table costs no scan of it
  const std::int64_t bound = static_cast<std::int64_t>(round.lasts.size()) + kBatch;
  const Statement left = prepare(db, "SELECT count(*) FROM (SELECT 1 FROM records LIMIT ?1)");
  if (!left) return false;
  const Use use(left);
  sqlite3_bind_int64(left.get(), 1, bound);
  return sqlite3_step(left.get()) == SQLITE_ROW && sqlite3_column_int64(left.get(), 0) < bound;
}

bool HistoryRetention::batch(Round& round, Swept& swept) {
  bool removed = false;
  {
    // taken before the file is looked at, as the history's replacement of its file takes it
    const std::unique_lock<std::mutex> saves = history_.hold_saves(true);
    const auto held = std::chrono::steady_clock::now();
    removed = remove_some(round, swept);
    // closed while the saves wait: the history may replace its file once they go on, and a
    // connection kept to the file it had would keep that file's log from going with it
    db_.reset();
    last_held_ = std::chrono::steady_clock::now() - held;
  }
  // told without the saves held: the notice takes the device lock, which a restore holds while
  // it reads the history
  for (const HistoryNotice notice : to_tell_) {
    if (notify_) notify_(notice);
  }
  to_tell_.clear();
  return removed;
}

bool HistoryRetention::remove_some(Round& round, Swept& swept) {
  if (!connect()) return false;
  sqlite3* db = db_.get();
  const bool over_cap = rules_.max_bytes && used_bytes(db) > *rules_.max_bytes;
  if (!round.look_for_old && !over_cap) return false;
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  if (!round.started) {
    round.started = true;
    round.top_id = query_int(db, "SELECT coalesce(max(id), 0) FROM records");
    round.lasts = last_records(db);
    for (const auto& last : round.lasts) round.keep.insert(last.second);
  }
  const std::int64_t cutoff = round.now - std::int64_t{rules_.keep_days} * kSecondsADay;
  std::vector<std::int64_t> remove;
  bool capped = false;
  if (round.look_for_old) {
    const Statement old = prepare(db,
                                  "SELECT id FROM records WHERE data_id = ?1 AND time < ?2"
                                  " AND id <> ?3 AND id <= ?4 ORDER BY time LIMIT ?5");
    while (old && round.next_data_id < round.lasts.size() && remove.size() < kBatch) {
      const auto& [data_id, last] = round.lasts[round.next_data_id];
      const auto wanted = kBatch - static_cast<std::int64_t>(remove.size());
      const Use use(old);
      sqlite3_bind_int64(old.get(), 1, data_id);
      sqlite3_bind_int64(old.get(), 2, cutoff);
      sqlite3_bind_int64(old.get(), 3, last);
      sqlite3_bind_int64(old.get(), 4, round.top_id);
      sqlite3_bind_int64(old.get(), 5, wanted);
      std::int64_t found = 0;
      for (; sqlite3_step(old.get()) == SQLITE_ROW; ++found) {
        remove.push_back(sqlite3_column_int64(old.get(), 0));
      }
      // a data id that gave fewer than it was asked for has no more
      if (found < wanted) ++round.next_data_id;
    }
    if (round.next_data_id >= round.lasts.size()) round.look_for_old = false;
  }
  round.over_cap = over_cap;
  if (remove.empty() && over_cap) {
    // the oldest first, by their ids, which the records take in the order they are saved
    const Statement oldest =
        prepare(db, "SELECT id, time FROM records WHERE id > ?1 AND id <= ?2 ORDER BY id LIMIT ?3");
    for (bool more = true; oldest && more && remove.empty();) {
      const Use use(oldest);
      sqlite3_bind_int64(oldest.get(), 1, round.after_id);
      sqlite3_bind_int64(oldest.get(), 2, round.top_id);
      sqlite3_bind_int64(oldest.get(), 3, kBatch);
      more = false;
      while (sqlite3_step(oldest.get()) == SQLITE_ROW) {
        more = true;
        round.after_id = sqlite3_column_int64(oldest.get(), 0);
        if (round.keep.count(round.after_id) != 0) continue;
        remove.push_back(round.after_id);
        if (sqlite3_column_int64(oldest.get(), 1) >= cutoff) capped = true;
      }
    }
  }
  if (remove.empty() && over_cap && !told_full_ && hardly_any_left(db, round)) {
    told_full_ = true;
    to_tell_.push_back(HistoryNotice::full);
  }
  const Statement erase = prepare(db, "DELETE FROM records WHERE id = ?1");
  bool ok = static_cast<bool>(erase);
  for (auto it = remove.begin(); ok && it != remove.end(); ++it) {
    const Use use(erase);
    sqlite3_bind_int64(erase.get(), 1, *it);
    ok = sqlite3_step(erase.get()) == SQLITE_DONE;
  }
  // a file made with incremental vacuum gives pages back, a few a batch; another one keeps them
  // to reuse
  const std::string vacuum = "PRAGMA incremental_vacuum(" + std::to_string(kVacuumPages) + ")";
  ok = ok && sqlite3_exec(db, vacuum.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  if (remove.empty()) return round.look_for_old;
  (capped ? swept.capped_records : swept.old_records) += static_cast<std::int64_t>(remove.size());
  if (capped && !told_capped_) {
    told_capped_ = true;
    to_tell_.push_back(HistoryNotice::capped);
  }
  return true;
}
