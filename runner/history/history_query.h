// Reading the history on a read-only SQLite connection of its own, so that a query never waits
// for the host's saves (WAL lets it read while the host writes; only between its short reads it
// may wait for the history to cut its write-ahead log back): a device's channels over a time
// range, thinned on the server, for the web API, and the alarms that stand, for the restore at
// start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runner/config/config.h"

struct HistorySeries {
  std::string key;  // "value_1", ...
  std::vector<std::int64_t> t_ms;
  std::vector<float> values;
  // From the rollups, beside each point's mean in values: the lowest and highest value and the
  // records counted; the points are the scaled values the rollups hold.
  std::vector<float> low, high;
  std::vector<std::int64_t> counts;
};

struct HistoryRange {
  std::uint64_t rows = 0;    // the records in the range
  bool downsampled = false;  // more rows than max_points: min and max of each time bucket
  std::vector<HistorySeries> series;
};

// The channels of a record that a device checks: value_1 ... value_(3N+1) for a tq580, N from its
// settings' appSetting.number (4 when absent), by the driver's own rule (tq580/tq580_channels.h);
// none for other types.
std::size_t checked_channel_count(const DeviceConfig& device);

// An alarm that stands: its level and threshold, and the change that raised it.
struct ActiveAlarmStatus {
  std::string description;
  float value = 0.0f;
  float threshold = 0.0f;
  int level = 0;
  std::string since;  // the raising record's time stamp; empty when the history kept no raise
};

class HistoryReader {
 public:
  explicit HistoryReader(std::string path) : path_(std::move(path)) {}

  // The records of data_id saved from from_ms to to_ms (both included, from <= to), each channel
  // as its own series of at most max_points (>= 2) points. Throws HistoryError.
  HistoryRange query(std::uint32_t data_id, std::int64_t from_ms, std::int64_t to_ms,
                     std::size_t channels, std::size_t max_points) const;

  // The hourly rollups of data_id whose hours overlap from_ms to to_ms (both included), each
  // channel as its own series, a point an hour at the hour's start, or of several hours merged
  // when there are more than max_points (>= 2) hours. Throws HistoryError.
  HistoryRange query_rollups(std::uint32_t data_id, std::int64_t from_ms, std::int64_t to_ms,
                             std::size_t channels, std::size_t max_points) const;
  // The time of the data id's oldest raw record, if it has any. Throws HistoryError.
  std::optional<std::int64_t> first_record_ms(std::uint32_t data_id) const;

  // The alarms the history holds as active, by data id. Throws HistoryError.
  std::map<std::uint32_t, std::map<std::string, ActiveAlarmStatus>> active_alarms() const;

  // How many records have been saved, as the records' ids count them. Throws HistoryError.
  std::int64_t records_saved() const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
