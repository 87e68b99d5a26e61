// Hourly rollups kept by the history's writer: each record saved adds its words to its device's
// open hour in memory, and the rows of an hour are written in the transaction that closes it, so
// that they cost a commit a few rows an hour and nothing else. An hour still open when smdhost
// stopped is taken up again from the raw records when the file is next opened.
#include "runner/history/hourly_rollups.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "runner/history/history.h"
#include "tq580/tq580_data.h"

namespace {

// Where the register words start inside a stored record, so that they can be read from the raw
// bytes without casting the blob to the struct.
constexpr std::size_t kWordsAt = offsetof(TQ580_Data_t, regs);
constexpr std::int64_t kDaySeconds = 24 * 3600;

// Rounds down to the start of the hour, also before 1970, where division alone would round towards
// zero: 7300 gives 7200, and -1 gives 0 - 1 hours, so -3600.
std::int64_t hour_of(std::int64_t t) {
  const std::int64_t h = HourlyRollups::kHour;
  return (t / h - (t % h < 0 ? 1 : 0)) * h;
}

std::string channel_key(std::size_t c) { return "value_" + std::to_string(c + 1); }

// Success is turned into SQLITE_DONE, the code that a finished step gives, so that callers test
// preparing and stepping against the same value and can pass either on as their own result.
int prepare(sqlite3* db, const char* sql, Statement& stmt) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  stmt.reset(raw);
  return rc == SQLITE_OK ? SQLITE_DONE : rc;
}

int step(const Statement& stmt) {
  const Use use(stmt);
  return sqlite3_step(stmt.get());
}

// SQLITE_TRANSIENT makes SQLite copy the text during the call; the keys bound here are temporaries
// that are gone before the statement is stepped.
void bind_text(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

// The size must match the struct exactly, and on false words keeps what it held before. Each word
// is put together from two bytes, low one first, so the blob needs no alignment: bytes 0x34 0x12
// give 0x1234.
bool record_words(const void* blob, std::size_t size, std::size_t channels,
                  std::vector<std::uint16_t>& words) {
  if (size != sizeof(TQ580_Data_t) || blob == nullptr || channels > kTq580RegisterCount) {
    return false;
  }
  const auto* w = static_cast<const unsigned char*>(blob) + kWordsAt;
  words.resize(channels);
  for (std::size_t c = 0; c < channels; ++c, w += 2) {
    words[c] = static_cast<std::uint16_t>(w[0] | (w[1] << 8));
  }
  return true;
}

HourlyRollups::HourlyRollups(std::vector<ChannelSet> sets, int keep_days) : keep_days_(keep_days) {
  for (ChannelSet& set : sets) {
    // The id is copied out before the set is moved. Of two sets with the same id the later one
    // stands.
    const std::uint32_t id = set.data_id;
    devices_[id].set = std::move(set);
  }
}

int HourlyRollups::open(sqlite3* db) {
  // Stays null until everything below has succeeded, so that a failure half way leaves the file
  // counted as not taken up.
  db_ = nullptr;
  newest_ = 0;
  // No hour start equals -1, as they are multiples of 3600, so the first prune after this always
  // looks.
  pruned_hour_ = -1;
  // SQLite evaluates every right-hand side against the row as it was, so mean still uses the old
  // count although count is set in the same statement. A row with count 2 and mean 10, merged with
  // count 1 and mean 16, becomes count 3 and mean (20 + 16) / 3 = 12.
  int rc = prepare(db,
                   "INSERT INTO rollups(data_id, hour, key, count, min, max, mean)"
                   " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(data_id, hour, key) DO UPDATE"
                   " SET min = min(min, excluded.min), max = max(max, excluded.max),"
                   " mean = (mean * count + excluded.mean * excluded.count)"
                   " / (count + excluded.count), count = count + excluded.count",
                   upsert_);
  if (rc == SQLITE_DONE) {
    rc = prepare(db,
                 "DELETE FROM rollups WHERE (data_id, hour, key) IN (SELECT data_id, hour, key"
                 " FROM rollups WHERE hour < ?1 LIMIT ?2)",
                 prune_);
  }
  Statement forget, describe, last_hour, newest, raw;
  if (rc == SQLITE_DONE) rc = prepare(db, "DELETE FROM channels WHERE data_id = ?1", forget);
  if (rc == SQLITE_DONE) {
    rc = prepare(db,
                 "INSERT INTO channels(data_id, key, word, scale, unit, signal_name)"
                 " VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                 describe);
  }
  if (rc == SQLITE_DONE) {
    rc = prepare(db, "SELECT max(hour) FROM rollups WHERE data_id = ?1", last_hour);
  }
  if (rc == SQLITE_DONE) {
    // The coalesce yields a row even when there are no records, with time 0, so anything but
    // SQLITE_ROW below is a failure.
    rc = prepare(db, "SELECT coalesce((SELECT time FROM records ORDER BY id DESC LIMIT 1), 0)",
                 newest);
  }
  if (rc == SQLITE_DONE) {
    rc = prepare(
        db, "SELECT time, record FROM records WHERE data_id = ?1 AND time >= ?2 ORDER BY time, id",
        raw);
  }
  if (rc != SQLITE_DONE) return rc;
  {
    const Use use(newest);
    rc = sqlite3_step(newest.get());
    if (rc != SQLITE_ROW) return rc;
    newest_ = sqlite3_column_int64(newest.get(), 0);
  }
  for (auto& [id, device] : devices_) {
    device.hour = Open{};
    sqlite3_bind_int64(forget.get(), 1, id);
    // The device's old descriptions go first, so that channels it no longer has do not linger
    // beside the new ones.
    if ((rc = step(forget)) != SQLITE_DONE) return rc;
    for (std::size_t c = 0; c < device.set.channels; ++c) {
      sqlite3_stmt* d = describe.get();
      sqlite3_bind_int64(d, 1, id);
      bind_text(d, 2, channel_key(c));
      sqlite3_bind_int64(d, 3, static_cast<std::int64_t>(c));
      sqlite3_bind_double(d, 4, device.set.scale);
      bind_text(d, 5, device.set.unit);
      bind_text(d, 6, c < device.set.signal_names.size() ? device.set.signal_names[c] : "");
      if ((rc = step(describe)) != SQLITE_DONE) return rc;
    }
    // The hours after the last one written hold no record that a rollup row has counted.
    std::int64_t from = hour_of(newest_) - std::int64_t{keep_days_} * kDaySeconds;
    {
      const Use use(last_hour);
      sqlite3_bind_int64(last_hour.get(), 1, id);
      rc = sqlite3_step(last_hour.get());
      if (rc != SQLITE_ROW) return rc;
      // max() over no rows still returns one row, holding NULL: the device has no rollups yet, and
      // only keep_days limits how far back the raw records are read.
      if (sqlite3_column_type(last_hour.get(), 0) != SQLITE_NULL) {
        from = std::max<std::int64_t>(from, sqlite3_column_int64(last_hour.get(), 0) + kHour);
      }
    }
    const Use use(raw);
    sqlite3_bind_int64(raw.get(), 1, id);
    sqlite3_bind_int64(raw.get(), 2, from);
    // Records of hours already past by newest_ are merged straight into their rows; those of an
    // hour still open gather in memory, as they do in add.
    while ((rc = sqlite3_step(raw.get())) == SQLITE_ROW) {
      if (!record_words(sqlite3_column_blob(raw.get(), 1),
                        static_cast<std::size_t>(sqlite3_column_bytes(raw.get(), 1)),
                        device.set.channels, words_)) {
        continue;
      }
      const int added = add_record(device, sqlite3_column_int64(raw.get(), 0), words_);
      if (added != SQLITE_DONE) return added;
    }
    if (rc != SQLITE_DONE) return rc;
  }
  // Set before the two calls below, since prune asks this connection how many rows it deleted.
  db_ = db;
  if ((rc = close_passed()) != SQLITE_DONE) return rc;
  return prune();
}

int HourlyRollups::add(sqlite3* db, const std::vector<RecordRow>& records) {
  if (db_ == nullptr) {
    // Records saved during the wait are not lost to the rollups: the later open reads them from
    // the raw records.
    if (std::chrono::steady_clock::now() < retry_at_) return SQLITE_DONE;
    // Returns without the loop below: the batch's records are already in the table that open
    // reads, and adding them again would count them twice.
    return open(db);
  }
  for (const RecordRow& row : records) {
    const auto found = devices_.find(row.data_id);
    if (found == devices_.end()) continue;
    Device& device = found->second;
    if (!record_words(row.bytes.data(), row.bytes.size(), device.set.channels, words_)) continue;
    const int rc = add_record(device, row.unix_seconds, words_);
    if (rc != SQLITE_DONE) return rc;
  }
  const int rc = close_passed();
  return rc == SQLITE_DONE ? prune() : rc;
}

void HourlyRollups::failed() {
  db_ = nullptr;
  retry_at_ = std::chrono::steady_clock::now() + kRetryAfter;
}

void HourlyRollups::reopened() {
  db_ = nullptr;
  // The clock's epoch, which lifts any wait left by an earlier failure.
  retry_at_ = {};
}

// newest_ is shared by all devices, so one device's record can make another's hour count as
// closed.
int HourlyRollups::add_record(Device& device, std::int64_t t,
                              const std::vector<std::uint16_t>& words) {
  newest_ = std::max(newest_, t);
  const std::int64_t hour = hour_of(t);
  Open& open = device.hour;
  if (open.open && hour > open.hour) {
    const int rc = write(device, open);
    if (rc != SQLITE_DONE) return rc;
    open.open = false;
  }
  Open single;
  const bool closed = hour + kHour + kCloseAfter <= newest_;
  // Three cases: the device's open hour when the record belongs to it; a new open hour when none
  // is open and this one has not closed; otherwise single, for a late record, which leaves an open
  // later hour untouched.
  Open& into = open.open && hour == open.hour ? open : !open.open && !closed ? open : single;
  if (!into.open) {
    const std::size_t n = words.size();
    // Assigns through the reference, so this fills either the device's hour or single. Lowest and
    // highest start from the first record's values, not from 0, which would otherwise stay as a
    // false minimum.
    into = Open{
        true, hour, 0, std::vector<double>(n), std::vector<double>(n), std::vector<double>(n, 0.0)};
    for (std::size_t c = 0; c < n; ++c) {
      into.low[c] = into.high[c] = static_cast<double>(scaled_value(words[c], device.set.scale));
    }
  }
  ++into.count;
  for (std::size_t c = 0; c < words.size() && c < into.sum.size(); ++c) {
    const double v = static_cast<double>(scaled_value(words[c], device.set.scale));
    into.low[c] = std::min(into.low[c], v);
    into.high[c] = std::max(into.high[c], v);
    into.sum[c] += v;
  }
  // a record of an hour that has closed goes into its rows at once
  return &into == &single ? write(device, single) : SQLITE_DONE;
}

// Leaves the hour marked open; callers clear that only after success. The count is at least 1
// here, because an hour is opened and counted in the same add_record call.
int HourlyRollups::write(const Device& device, const Open& hour) {
  for (std::size_t c = 0; c < hour.sum.size(); ++c) {
    sqlite3_stmt* u = upsert_.get();
    sqlite3_bind_int64(u, 1, device.set.data_id);
    sqlite3_bind_int64(u, 2, hour.hour);
    bind_text(u, 3, channel_key(c));
    sqlite3_bind_int64(u, 4, hour.count);
    sqlite3_bind_double(u, 5, hour.low[c]);
    sqlite3_bind_double(u, 6, hour.high[c]);
    sqlite3_bind_double(u, 7, hour.sum[c] / static_cast<double>(hour.count));
    const int rc = step(upsert_);
    if (rc != SQLITE_DONE) return rc;
  }
  return SQLITE_DONE;
}

// Closes hours of devices that have gone quiet and so bring no later record of their own. The hour
// starting at 7200 is written once newest_ reaches 7200 + 3600 + 10 = 10810.
int HourlyRollups::close_passed() {
  for (auto& [id, device] : devices_) {
    if (!device.hour.open || device.hour.hour + kHour + kCloseAfter > newest_) continue;
    const int rc = write(device, device.hour);
    if (rc != SQLITE_DONE) return rc;
    device.hour.open = false;
  }
  return SQLITE_DONE;
}

// Looks once per hour of newest_ unless a batch came back full. With 2500 rows due, three calls
// remove 1000, 1000 and 500, and only the third marks the hour as done.
int HourlyRollups::prune() {
  const std::int64_t hour = hour_of(newest_);
  if (hour == pruned_hour_) return SQLITE_DONE;
  sqlite3_bind_int64(prune_.get(), 1, hour - std::int64_t{keep_days_} * kDaySeconds);
  sqlite3_bind_int(prune_.get(), 2, kPruneBatch);
  const int rc = step(prune_);
  if (rc != SQLITE_DONE) return rc;
  // a full batch leaves more for the next commit
  if (sqlite3_changes(db_) < kPruneBatch) pruned_hour_ = hour;
  return SQLITE_DONE;
}
