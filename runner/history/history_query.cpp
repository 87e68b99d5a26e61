// History queries: each opens the database read-only, reads in short read transactions and closes
// it. A range with more rows than asked for is cut into max_points/2 equal time buckets, each
// giving its lowest and highest value, so that peaks survive the thinning.
#include "runner/history/history_query.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>

#include "runner/history/history.h"
#include "runner/history/history_read_gate.h"
#include "runner/history/hourly_rollups.h"
#include "runner/history/sqlite_handles.h"
#include "tq580/tq580_channels.h"
#include "tq580/tq580_data.h"

namespace {

// Only a tq580 has checked channels: its register words, where its driver's record keeps them.
constexpr std::size_t kWordsAt = offsetof(TQ580_Data_t, regs);
// The rows one read transaction of a range goes through: a reader that holds its snapshot for
// long keeps the write-ahead log from being written back and started again, and it grows.
constexpr std::int64_t kRowsPerRead = 4096;

class ReadOnlyDb {
 public:
  explicit ReadOnlyDb(const std::string& path) : path_(path) {
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) fail("cannot open the history", rc);
    sqlite3_busy_timeout(db_.get(), 2000);
  }

  Statement prepare(const char* sql) const {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_.get(), sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) fail("cannot read the history", rc);
    return Statement(stmt);
  }

  // SQLITE_ROW or SQLITE_DONE; anything else throws.
  int step(sqlite3_stmt* stmt) const {
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail("cannot read the history", rc);
    return rc;
  }

 private:
  [[noreturn]] void fail(const std::string& action, int rc) const {
    const char* why = db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(rc);
    throw HistoryError(path_ + ": " + action + ": " + why);
  }

  std::string path_;
  Db db_;
};

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

struct Row {
  std::int64_t t_ms;
  std::int64_t id;
  std::vector<float> values;
};

struct Extreme {
  bool set = false;
  std::int64_t t_ms = 0, id = 0;
  float value = 0;
};

// Each bucket's lowest and highest row of each channel.
class Buckets {
 public:
  Buckets(std::int64_t from_ms, std::int64_t to_ms, std::size_t count, std::size_t channels)
      : from_ms_(from_ms),
        span_ms_(static_cast<double>(to_ms - from_ms) + 1.0),
        count_(count),
        low_(count * channels),
        high_(count * channels),
        channels_(channels) {}

  void add(const Row& row) {
    auto b = static_cast<std::size_t>(static_cast<double>(row.t_ms - from_ms_) / span_ms_ *
                                      static_cast<double>(count_));
    b = std::min(b, count_ - 1);
    for (std::size_t c = 0; c < channels_; ++c) {
      const float v = row.values[c];
      Extreme& lo = low_[b * channels_ + c];
      Extreme& hi = high_[b * channels_ + c];
      if (!lo.set || v < lo.value) lo = {true, row.t_ms, row.id, v};
      if (!hi.set || v > hi.value) hi = {true, row.t_ms, row.id, v};
    }
  }

  void put(std::vector<HistorySeries>& series) const {
    for (std::size_t c = 0; c < channels_; ++c) {
      HistorySeries& s = series[c];
      for (std::size_t b = 0; b < count_; ++b) {
        const Extreme& lo = low_[b * channels_ + c];
        const Extreme& hi = high_[b * channels_ + c];
        if (!lo.set) continue;
        const bool lo_first = std::make_pair(lo.t_ms, lo.id) <= std::make_pair(hi.t_ms, hi.id);
        const Extreme& first = lo_first ? lo : hi;
        const Extreme& second = lo_first ? hi : lo;
        s.t_ms.push_back(first.t_ms);
        s.values.push_back(first.value);
        if (second.id != first.id) {
          s.t_ms.push_back(second.t_ms);
          s.values.push_back(second.value);
        }
      }
    }
  }

 private:
  std::int64_t from_ms_;
  double span_ms_;
  std::size_t count_;
  std::vector<Extreme> low_, high_;
  std::size_t channels_;
};

std::string local_time_text(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

}  // namespace

std::size_t checked_channel_count(const DeviceConfig& device) {
  if (device.type != "tq580") return 0;
  return static_cast<std::size_t>(
      tq580_channel_count(tq580_number(device.settings, kTq580DefaultNumber)));
}

HistoryRange HistoryReader::query(std::uint32_t data_id, std::int64_t from_ms, std::int64_t to_ms,
                                  std::size_t channels, std::size_t max_points) const {
  // this process's reads of the file give way to the history cutting its log back
  std::shared_ptr<HistoryReadGate> gate;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) gate = HistoryReadGate::of(st.st_dev, st.st_ino);
  const ReadOnlyDb db(path_);
  // The data id's rows in id order, kRowsPerRead at a time, each read ending its transaction;
  // rows outside the range give no record. Rows are only ever added, with growing ids, so the
  // reads together see what the last of them would see alone.
  const auto stmt = db.prepare(
      "SELECT id, time, CASE WHEN time >= ?2 AND time <= ?3 THEN record END FROM records"
      " WHERE data_id = ?1 AND id > ?4 ORDER BY id LIMIT ?5");
  sqlite3_bind_int64(stmt.get(), 1, data_id);
  sqlite3_bind_int64(stmt.get(), 2, -floor_div(-from_ms, 1000));  // the first whole second in
  sqlite3_bind_int64(stmt.get(), 3, floor_div(to_ms, 1000));
  sqlite3_bind_int64(stmt.get(), 5, kRowsPerRead);

  HistoryRange range;
  range.series.resize(channels);
  for (std::size_t c = 0; c < channels; ++c) range.series[c].key = "value_" + std::to_string(c + 1);
  std::vector<Row> kept;  // while there are no more than max_points
  std::unique_ptr<Buckets> buckets;
  Row row;
  row.values.resize(channels);
  std::int64_t after = 0;  // the last id read
  for (std::int64_t read = kRowsPerRead; read == kRowsPerRead;) {
    read = 0;
    std::optional<HistoryReadGate::Read> reading;
    if (gate) reading.emplace(*gate);
    sqlite3_bind_int64(stmt.get(), 4, after);
    while (db.step(stmt.get()) == SQLITE_ROW) {
      ++read;
      after = sqlite3_column_int64(stmt.get(), 0);
      if (sqlite3_column_type(stmt.get(), 2) == SQLITE_NULL) continue;  // outside the range
      const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt.get(), 2));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 2));
      if (size < kWordsAt + 2 * channels || (blob == nullptr && channels > 0)) continue;
      row.id = after;
      row.t_ms = sqlite3_column_int64(stmt.get(), 1) * 1000;
      for (std::size_t c = 0; c < channels; ++c) {
        const unsigned char* w = blob + kWordsAt + 2 * c;
        row.values[c] = static_cast<float>(w[0] | (w[1] << 8));
      }
      ++range.rows;
      if (buckets) {
        buckets->add(row);
        continue;
      }
      kept.push_back(row);
      if (kept.size() > max_points) {
        buckets = std::make_unique<Buckets>(from_ms, to_ms, max_points / 2, channels);
        for (const Row& k : kept) buckets->add(k);
        kept.clear();
        kept.shrink_to_fit();
      }
    }
    // ends the read transaction
    sqlite3_reset(stmt.get());
  }
  if (buckets) {
    range.downsampled = true;
    buckets->put(range.series);
    return range;
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Row& a, const Row& b) { return a.t_ms < b.t_ms; });
  for (const Row& k : kept) {
    for (std::size_t c = 0; c < channels; ++c) {
      range.series[c].t_ms.push_back(k.t_ms);
      range.series[c].values.push_back(k.values[c]);
    }
  }
  return range;
}

HistoryRange HistoryReader::query_rollups(std::uint32_t data_id, std::int64_t from_ms,
                                          std::int64_t to_ms, std::size_t channels,
                                          std::size_t max_points) const {
  constexpr std::int64_t kHour = HourlyRollups::kHour;
  std::shared_ptr<HistoryReadGate> gate;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) gate = HistoryReadGate::of(st.st_dev, st.st_ino);
  const ReadOnlyDb db(path_);
  const std::int64_t first_hour = floor_div(floor_div(from_ms, 1000), kHour) * kHour;
  const std::int64_t last_hour = floor_div(floor_div(to_ms, 1000), kHour) * kHour;
  const std::int64_t hours = (last_hour - first_hour) / kHour + 1;
  const auto most = static_cast<std::int64_t>(max_points);
  // whole hours a point, so that a point is never part of an hour
  const std::int64_t width = (hours + most - 1) / most * kHour;
  const std::size_t buckets = static_cast<std::size_t>((last_hour - first_hour) / width + 1);
  struct Point {
    std::int64_t first = 0;  // its first hour that has a row
    std::int64_t count = 0;
    double low = 0, high = 0, sum = 0;
  };
  std::vector<Point> points(buckets * channels);
  // in short reads, each ending its transaction, from the last row read on
  const auto stmt = db.prepare(
      "SELECT hour, key, count, min, max, mean FROM rollups WHERE data_id = ?1"
      " AND (hour, key) > (?2, ?3) AND hour <= ?4 ORDER BY hour, key LIMIT ?5");
  sqlite3_bind_int64(stmt.get(), 1, data_id);
  sqlite3_bind_int64(stmt.get(), 4, last_hour);
  sqlite3_bind_int64(stmt.get(), 5, kRowsPerRead);
  std::int64_t hour = first_hour - 1;
  std::string key;
  for (std::int64_t read = kRowsPerRead; read == kRowsPerRead;) {
    read = 0;
    std::optional<HistoryReadGate::Read> reading;
    if (gate) reading.emplace(*gate);
    sqlite3_bind_int64(stmt.get(), 2, hour);
    sqlite3_bind_text(stmt.get(), 3, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    while (db.step(stmt.get()) == SQLITE_ROW) {
      ++read;
      hour = sqlite3_column_int64(stmt.get(), 0);
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 1));
      key = text == nullptr ? "" : text;
      if (key.compare(0, 6, "value_") != 0) continue;
      const std::size_t c = std::strtoul(key.c_str() + 6, nullptr, 10);
      if (c < 1 || c > channels) continue;
      Point& p = points[static_cast<std::size_t>((hour - first_hour) / width) * channels + c - 1];
      const std::int64_t count = sqlite3_column_int64(stmt.get(), 2);
      const double low = sqlite3_column_double(stmt.get(), 3);
      const double high = sqlite3_column_double(stmt.get(), 4);
      if (p.count == 0) p.first = hour;
      p.low = p.count == 0 ? low : std::min(p.low, low);
      p.high = p.count == 0 ? high : std::max(p.high, high);
      p.sum += sqlite3_column_double(stmt.get(), 5) * static_cast<double>(count);
      p.count += count;
    }
    sqlite3_reset(stmt.get());
  }
  HistoryRange range;
  range.downsampled = width > kHour;
  range.series.resize(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    HistorySeries& s = range.series[c];
    s.key = "value_" + std::to_string(c + 1);
    for (std::size_t b = 0; b < buckets; ++b) {
      const Point& p = points[b * channels + c];
      if (p.count == 0) continue;
      s.t_ms.push_back(p.first * 1000);
      s.values.push_back(static_cast<float>(p.sum / static_cast<double>(p.count)));
      s.low.push_back(static_cast<float>(p.low));
      s.high.push_back(static_cast<float>(p.high));
      s.counts.push_back(p.count);
      if (c == 0) range.rows += static_cast<std::uint64_t>(p.count);
    }
  }
  return range;
}

std::optional<std::int64_t> HistoryReader::first_record_ms(std::uint32_t data_id) const {
  const ReadOnlyDb db(path_);
  const auto stmt = db.prepare("SELECT time FROM records WHERE data_id = ?1 ORDER BY id LIMIT 1");
  sqlite3_bind_int64(stmt.get(), 1, data_id);
  if (db.step(stmt.get()) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(stmt.get(), 0) * 1000;
}

std::map<std::uint32_t, std::map<std::string, ActiveAlarmStatus>> HistoryReader::active_alarms()
    const {
  const ReadOnlyDb db(path_);
  // each standing alarm with the change that raised it, for its description, value and time
  const auto stmt = db.prepare(
      "SELECT a.data_id, a.key, a.level, a.threshold, e.description, e.value, e.time "
      "FROM active_alarms a LEFT JOIN alarm_events e ON e.id = (SELECT max(id) FROM alarm_events "
      "WHERE data_id = a.data_id AND key = a.key AND raised = 1)");
  std::map<std::uint32_t, std::map<std::string, ActiveAlarmStatus>> found;
  while (db.step(stmt.get()) == SQLITE_ROW) {
    const auto text = [&](int column) {
      const auto* t = sqlite3_column_text(stmt.get(), column);
      return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
    };
    const auto real = [&](int column) {
      return sqlite3_column_type(stmt.get(), column) == SQLITE_NULL
                 ? std::nanf("")
                 : static_cast<float>(sqlite3_column_double(stmt.get(), column));
    };
    ActiveAlarmStatus alarm;
    alarm.level = sqlite3_column_int(stmt.get(), 2);
    alarm.threshold = real(3);
    alarm.description = text(4);
    alarm.value = real(5);
    if (sqlite3_column_type(stmt.get(), 6) != SQLITE_NULL) {
      alarm.since = local_time_text(sqlite3_column_int64(stmt.get(), 6));
    }
    found[static_cast<std::uint32_t>(sqlite3_column_int64(stmt.get(), 0))][text(1)] = alarm;
  }
  return found;
}

std::int64_t HistoryReader::records_saved() const {
  const ReadOnlyDb db(path_);
  const auto stmt = db.prepare("SELECT coalesce(max(id), 0) FROM records");
  db.step(stmt.get());
  return sqlite3_column_int64(stmt.get(), 0);
}
