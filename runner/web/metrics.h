// Prometheus metrics of smdhost, made with prometheus-cpp from the status board's snapshot at
// each scrape: polls by result, each device's link (online or offline) and line up, its channels
// (what each is, its value while the device is online, its threshold), active alarms, the time of
// its latest record, the poll duration and lag per line, the rows the history holds and the build.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "runner/web/status_board.h"

class Metrics {
 public:
  // history_kept: whether smd_history_rows_total is exposed.
  Metrics(const StatusBoard& board, bool history_kept);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The text exposition of the snapshot; history_rows, when known, moves the rows counter on.
  std::string render(const StatusSnapshot& snapshot, std::optional<std::int64_t> history_rows);

 private:
  struct DeviceMetrics {
    std::string data_id;  // the label value
    std::string line;
    std::vector<prometheus::Counter*> polls;  // by PollResult, made when first needed
    prometheus::Gauge* up = nullptr;
    std::array<prometheus::Gauge*, 2> link{};  // by DeviceLink: online, offline
    std::string slave;
    std::string type;
    std::map<std::string, prometheus::Gauge*> channels;  // values, while online
    std::map<std::string, prometheus::Gauge*> infos;     // by channel, once seen
    std::map<std::string, prometheus::Gauge*> alarms;
    prometheus::Gauge* last_record = nullptr;  // once the device gave a record of its own
  };
  struct LineMetrics {
    prometheus::Gauge* up = nullptr;
    prometheus::Histogram* duration = nullptr;
    prometheus::Gauge* late = nullptr;
    prometheus::Gauge* behind = nullptr;
    std::vector<std::uint64_t> counted;  // the buckets observed so far
    double counted_sum_s = 0;
  };

  void update_device(std::size_t index, const DeviceStatus& status);
  void update_channels(DeviceMetrics& m, const DeviceConfig& device, const DeviceStatus& status);
  void update_line(std::size_t index, const LineStatus& line);

  const StatusBoard& board_;
  std::mutex mutex_;  // one scrape at a time
  prometheus::Registry registry_;
  prometheus::Family<prometheus::Counter>& polls_;
  prometheus::Family<prometheus::Gauge>& device_up_;
  prometheus::Family<prometheus::Gauge>& device_link_;
  prometheus::Family<prometheus::Gauge>& line_up_;
  prometheus::Family<prometheus::Gauge>& channel_value_;
  prometheus::Family<prometheus::Gauge>& channel_info_;
  prometheus::Family<prometheus::Gauge>& channel_threshold_;
  prometheus::Family<prometheus::Gauge>& alarm_active_;
  prometheus::Family<prometheus::Gauge>& last_record_;
  prometheus::Family<prometheus::Histogram>& poll_duration_;
  prometheus::Family<prometheus::Gauge>& line_late_;
  prometheus::Family<prometheus::Gauge>& line_behind_;
  prometheus::Counter* history_rows_ = nullptr;
  std::vector<DeviceMetrics> devices_;
  std::vector<LineMetrics> lines_;
  std::string text_;  // the latest exposition, whose room the next one reuses
};
