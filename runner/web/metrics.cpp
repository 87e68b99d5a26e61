// Metrics from the snapshot: gauges are set, counters and the histogram are moved on by what the
// snapshot counts past what they hold, so that each stays monotonic and equals the board's count.
// An offline device's channel values are taken out, so that Prometheus marks them stale instead
// of drawing its last reading on as if it were live.
#include "runner/web/metrics.h"

#include <chrono>
#include <ostream>
#include <streambuf>

#include <prometheus/text_serializer.h>

namespace {

// An output stream into a string whose room is kept from one exposition to the next.
class StringBuffer : public std::streambuf {
 public:
  // Holds a reference, so the string must outlive the buffer.
  explicit StringBuffer(std::string& out) : out_(out) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    out_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  // No put area is set, so single characters written to the stream arrive here one by one. Any
  // value but eof tells the stream that the write succeeded.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) out_ += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
  }

 private:
  std::string& out_;
};

// Moves a counter up to a total by adding the difference: at 5 with a total of 8 it adds 3.
// Repeating the same total adds nothing, so the number of scrapes does not change the count, and a
// lower total leaves the counter as it is.
void catch_up(prometheus::Counter& counter, double total) {
  const double more = total - counter.Value();
  if (more > 0) counter.Increment(more);
}

using Labels = std::map<std::string, std::string>;

}  // namespace

// Registers the metric families, then creates the series known from the configuration and keeps
// pointers to them for the updates. Members are initialised in the order of their declaration, so
// registry_ must be declared before the families that register in it. The board is held by
// reference and must outlive this object.
Metrics::Metrics(const StatusBoard& board, bool history_kept)
    : board_(board),
      polls_(prometheus::BuildCounter()
                 .Name("smd_polls_total")
                 .Help("Polls of a device by result: ok, or the short name of the failure")
                 .Register(registry_)),
      device_up_(prometheus::BuildGauge()
                     .Name("smd_device_up")
                     .Help("1 while the device is online, else 0")
                     .Register(registry_)),
      device_link_(prometheus::BuildGauge()
                       .Name("smd_device_link")
                       .Help("1 for the device's link, online or offline, 0 for the other")
                       .Register(registry_)),
      line_up_(prometheus::BuildGauge()
                   .Name("smd_line_up")
                   .Help("1 while the line's port is open, else 0")
                   .Register(registry_)),
      channel_value_(prometheus::BuildGauge()
                         .Name("smd_channel_value")
                         .Help("The latest value of a checked channel, times its display scale, "
                               "while its device is online")
                         .Register(registry_)),
      channel_info_(prometheus::BuildGauge()
                        .Name("smd_channel_info")
                        .Help("1 for each checked channel: its device, signal name and unit")
                        .Register(registry_)),
      channel_threshold_(prometheus::BuildGauge()
                             .Name("smd_channel_threshold")
                             .Help("The alarm threshold of a channel, times its display scale")
                             .Register(registry_)),
      alarm_active_(prometheus::BuildGauge()
                        .Name("smd_alarm_active")
                        .Help("1 while the alarm of the channel (or the unit-down alarm, "
                              "channel \"offline\") stands, else 0")
                        .Register(registry_)),
      last_record_(prometheus::BuildGauge()
                       .Name("smd_last_record_timestamp_seconds")
                       .Help("When the device's latest record was polled, in Unix seconds")
                       .Register(registry_)),
      poll_duration_(prometheus::BuildHistogram()
                         .Name("smd_poll_duration_seconds")
                         .Help("How long a poll's transaction took on the line")
                         .Register(registry_)),
      line_late_(prometheus::BuildGauge()
                     .Name("smd_line_lag_seconds")
                     .Help("How much later than its interval asks the line's latest poll started")
                     .Register(registry_)),
      line_behind_(prometheus::BuildGauge()
                       .Name("smd_line_behind")
                       .Help("1 while the line's polls run behind what its devices ask, else 0")
                       .Register(registry_)) {
  prometheus::BuildGauge()
      .Name("smd_build_info")
      .Help("1, with the version of smdhost")
      .Register(registry_)
      .Add({{"version", SMDHOST_VERSION}})
      .Set(1);
  // Without a history the family is not registered at all, so no misleading zero is exposed;
  // render tests the pointer before using it.
  if (history_kept) {
    history_rows_ = &prometheus::BuildCounter()
                         .Name("smd_history_rows_total")
                         .Help("Records saved to the history")
                         .Register(registry_)
                         .Add({});
  }
  const Config& config = board.config();
  for (const DeviceConfig& d : config.devices) {
    DeviceMetrics m;
    m.data_id = std::to_string(d.data_id);
    m.line = d.line;
    m.slave = std::to_string(d.slave);
    m.type = d.type;
    // A null slot means that this result has no series yet; update_device adds it when its count
    // first leaves zero.
    m.polls.assign(kPollResults, nullptr);
    // The ok series is made at once, so it is exposed at 0 before the first poll succeeds.
    m.polls[static_cast<std::size_t>(PollResult::ok)] =
        &polls_.Add({{"line", m.line}, {"data_id", m.data_id}, {"result", "ok"}});
    m.up = &device_up_.Add({{"line", m.line}, {"data_id", m.data_id}});
    // Each link's gauge sits at the index of its enum value, which update_device relies on when it
    // compares the index with the status.
    for (const DeviceLink link : {DeviceLink::online, DeviceLink::offline}) {
      m.link[static_cast<std::size_t>(link)] = &device_link_.Add(
          {{"line", m.line}, {"data_id", m.data_id}, {"link", link_name(link)}});
    }
    for (const auto& [key, threshold] : d.thresholds) {
      // A threshold with a level of zero or less gets neither an alarm series nor a threshold
      // series here.
      if (threshold.level <= 0) continue;
      const Labels labels{{"data_id", m.data_id}, {"channel", key}};
      m.alarms[key] = &alarm_active_.Add(labels);
      // The same display scale is applied to the channel's value, so the two series can be
      // compared: at a scale of 0.1, a threshold of 265 is exposed as 26.5.
      const double scale = config.http->display_of(d.data_id, key).scale;
      channel_threshold_.Add(labels).Set(static_cast<double>(threshold.value) * scale);
    }
    // Keeps the order of config.devices, as update_device uses one index for both lists.
    devices_.push_back(std::move(m));
  }
  const prometheus::Histogram::BucketBoundaries bounds(kPollDurationBuckets.begin(),
                                                       kPollDurationBuckets.end());
  for (const std::string& name : board.line_names()) {
    LineMetrics m;
    m.up = &line_up_.Add({{"line", name}});
    m.duration = &poll_duration_.Add({{"line", name}}, bounds);
    m.late = &line_late_.Add({{"line", name}});
    m.behind = &line_behind_.Add({{"line", name}});
    // One more than the bounds, for durations above the last one; ObserveMultiple needs exactly
    // this many increments.
    m.counted.assign(kPollDurationBuckets.size() + 1, 0);
    lines_.push_back(std::move(m));
  }
}

// Brings one device's series up to its status. The index must mean the same device in the
// snapshot, in devices_ and in the configuration. render calls this with the mutex held.
void Metrics::update_device(std::size_t index, const DeviceStatus& status) {
  DeviceMetrics& m = devices_[index];
  for (std::size_t r = 0; r < kPollResults; ++r) {
    // A result that has not occurred adds no series, which keeps unused failure names out of the
    // exposition.
    if (status.results[r] == 0 && m.polls[r] == nullptr) continue;
    if (m.polls[r] == nullptr) {
      m.polls[r] = &polls_.Add({{"line", m.line},
                                {"data_id", m.data_id},
                                {"result", poll_result_name(static_cast<PollResult>(r))}});
    }
    catch_up(*m.polls[r], static_cast<double>(status.results[r]));
  }
  m.up->Set(status.link == DeviceLink::online ? 1 : 0);
  for (std::size_t l = 0; l < m.link.size(); ++l) {
    m.link[l]->Set(static_cast<std::size_t>(status.link) == l ? 1 : 0);
  }
  update_channels(m, board_.config().devices[index], status);
  // Before the first poll there is no series, rather than a timestamp of 0 that would read as
  // 1970.
  if (status.polled) {
    if (m.last_record == nullptr) {
      m.last_record = &last_record_.Add({{"line", m.line}, {"data_id", m.data_id}});
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        status.polled->time_since_epoch());
    // Dividing as a double keeps the milliseconds: 1500 becomes 1.5.
    m.last_record->Set(static_cast<double>(ms.count()) / 1000.0);
  }
  // An alarm key without a series from the constructor gets one when it first stands. The series
  // is then kept, so it can drop to 0 after the alarm clears.
  for (const auto& [key, alarm] : status.alarms) {
    if (m.alarms.count(key) == 0) {
      m.alarms[key] = &alarm_active_.Add({{"data_id", m.data_id}, {"channel", key}});
    }
  }
  // Walks the known gauges, not the standing alarms, because an alarm that has cleared is absent
  // from status.alarms and must still be set to 0.
  for (auto& [key, gauge] : m.alarms) gauge->Set(status.alarms.count(key) != 0 ? 1 : 0);
}

void Metrics::update_channels(DeviceMetrics& m, const DeviceConfig& device,
                              const DeviceStatus& status) {
  const HttpConfig& http = *board_.config().http;
  // Both are needed: an online device whose values are not live is treated like an offline one.
  const bool live = status.link == DeviceLink::online && status.values_live;
  if (!live) {
    // Remove destroys the gauge, so the pointers in m.channels dangle until the clear below; the
    // two steps belong together.
    for (auto& [key, gauge] : m.channels) channel_value_.Remove(gauge);
    m.channels.clear();
  }
  // Comes after the removal, so that a device without channel keys still loses its old values.
  if (!status.channel_keys) return;
  const auto& keys = *status.channel_keys;
  // Stops at the shorter list, as a key and its value are paired by index.
  for (std::size_t c = 0; c < keys.size() && c < status.channel_values.size(); ++c) {
    const std::string& key = keys[c];
    const ChannelDisplay display = http.display_of(device.data_id, key);
    // Made once for each key and kept while the device is offline; its labels stay as they were at
    // that moment.
    if (m.infos.count(key) == 0) {
      const auto names = device.alarm_names.find(key);
      m.infos[key] = &channel_info_.Add(
          {{"data_id", m.data_id},
           {"channel", key},
           {"line", m.line},
           {"slave", m.slave},
           {"type", m.type},
           {"signal_name", names != device.alarm_names.end() ? names->second.signal_name : ""},
           {"unit", display.unit}});
      m.infos[key]->Set(1);
    }
    // Placed after the info series, so that a channel of an offline device is still described
    // though it has no value.
    if (!live) continue;
    // After an offline spell the map is empty, so the series is created anew here with the same
    // labels.
    auto found = m.channels.find(key);
    if (found == m.channels.end()) {
      found =
          m.channels.emplace(key, &channel_value_.Add({{"data_id", m.data_id}, {"channel", key}}))
              .first;
    }
    found->second->Set(static_cast<double>(status.channel_values[c]) * display.scale);
  }
}

// Sets the line's gauges and feeds the histogram with what was counted since the last call. The
// index must mean the same line as in board.line_names(), whose order lines_ keeps.
void Metrics::update_line(std::size_t index, const LineStatus& line) {
  LineMetrics& m = lines_[index];
  m.up->Set(line_open(line) ? 1 : 0);
  m.late->Set(line.late_s);
  m.behind->Set(line.behind ? 1 : 0);
  std::vector<double> more(m.counted.size());
  bool any = false;
  for (std::size_t b = 0; b < more.size(); ++b) {
    // The line's buckets are running counts, so the count seen last time is taken off: 7 now after
    // 5 before gives 2 new polls. duration_buckets must have at least as many entries as counted.
    more[b] = static_cast<double>(line.duration_buckets[b] - m.counted[b]);
    any = any || more[b] > 0;
    m.counted[b] = line.duration_buckets[b];
  }
  // Adds the new counts bucket by bucket, with the matching growth of the sum. When no count has
  // grown there is nothing to observe.
  if (any) m.duration->ObserveMultiple(more, line.duration_sum_s - m.counted_sum_s);
  m.counted_sum_s = line.duration_sum_s;
}

// Updates every series that the snapshot covers, then writes out the whole registry as text.
std::string Metrics::render(const StatusSnapshot& snapshot,
                            std::optional<std::int64_t> history_rows) {
  // Held to the end, since concurrent scrapes share the series pointers, the last counts and
  // text_. The returned copy is made before the lock is released.
  const std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < snapshot.devices.size() && i < devices_.size(); ++i) {
    update_device(i, snapshot.devices[i]);
  }
  for (std::size_t i = 0; i < snapshot.lines.size() && i < lines_.size(); ++i) {
    update_line(i, snapshot.lines[i]);
  }
  // Without a row count the counter keeps its last value.
  if (history_rows && history_rows_ != nullptr) {
    catch_up(*history_rows_, static_cast<double>(*history_rows));
  }
  text_.clear();
  StringBuffer buffer(text_);
  std::ostream out(&buffer);
  // Collect must follow the updates, as it takes the values as they stand at the call.
  prometheus::TextSerializer().Serialize(out, registry_.Collect());
  return text_;
}
