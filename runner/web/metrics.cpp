// Metrics from the snapshot: gauges are set, counters and the histogram are moved on by what the
// snapshot counts past what they hold, so that each stays monotonic and equals the board's count.
#include "runner/web/metrics.h"

#include <ostream>
#include <streambuf>

#include <prometheus/text_serializer.h>

namespace {

// An output stream into a string whose room is kept from one exposition to the next.
class StringBuffer : public std::streambuf {
 public:
  explicit StringBuffer(std::string& out) : out_(out) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    out_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) out_ += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
  }

 private:
  std::string& out_;
};

void catch_up(prometheus::Counter& counter, double total) {
  const double more = total - counter.Value();
  if (more > 0) counter.Increment(more);
}

}  // namespace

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
                         .Help("The latest value of a checked channel, times its display scale")
                         .Register(registry_)),
      alarm_active_(prometheus::BuildGauge()
                        .Name("smd_alarm_active")
                        .Help("1 while the threshold alarm of the key stands, else 0")
                        .Register(registry_)),
      poll_duration_(prometheus::BuildHistogram()
                         .Name("smd_poll_duration_seconds")
                         .Help("How long a poll's transaction took on the line")
                         .Register(registry_)) {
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
    m.polls.assign(kPollResults, nullptr);
    m.polls[static_cast<std::size_t>(PollResult::ok)] =
        &polls_.Add({{"line", m.line}, {"data_id", m.data_id}, {"result", "ok"}});
    m.up = &device_up_.Add({{"line", m.line}, {"data_id", m.data_id}});
    for (const DeviceLink link : {DeviceLink::online, DeviceLink::offline}) {
      m.link[static_cast<std::size_t>(link)] = &device_link_.Add(
          {{"line", m.line}, {"data_id", m.data_id}, {"link", link_name(link)}});
    }
    for (const auto& [key, threshold] : d.thresholds) {
      if (threshold.level > 0) {
        m.alarms[key] = &alarm_active_.Add({{"data_id", m.data_id}, {"key", key}});
      }
    }
    devices_.push_back(std::move(m));
  }
  const prometheus::Histogram::BucketBoundaries bounds(kPollDurationBuckets.begin(),
                                                       kPollDurationBuckets.end());
  for (const std::string& name : board.line_names()) {
    LineMetrics m;
    m.up = &line_up_.Add({{"line", name}});
    m.duration = &poll_duration_.Add({{"line", name}}, bounds);
    m.counted.assign(kPollDurationBuckets.size() + 1, 0);
    lines_.push_back(std::move(m));
  }
}

void Metrics::update_device(std::size_t index, const DeviceStatus& status) {
  DeviceMetrics& m = devices_[index];
  for (std::size_t r = 0; r < kPollResults; ++r) {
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
  const HttpConfig& http = *board_.config().http;
  const std::uint32_t data_id = board_.config().devices[index].data_id;
  if (status.channel_keys) {
    const auto& keys = *status.channel_keys;
    for (std::size_t c = 0; c < keys.size() && c < status.channel_values.size(); ++c) {
      auto found = m.channels.find(keys[c]);
      if (found == m.channels.end()) {
        found = m.channels
                    .emplace(keys[c],
                             &channel_value_.Add({{"data_id", m.data_id}, {"channel", keys[c]}}))
                    .first;
      }
      const double scale = http.display_of(data_id, keys[c]).scale;
      found->second->Set(static_cast<double>(status.channel_values[c]) * scale);
    }
  }
  for (const auto& [key, alarm] : status.alarms) {
    if (m.alarms.count(key) == 0) {
      m.alarms[key] = &alarm_active_.Add({{"data_id", m.data_id}, {"key", key}});
    }
  }
  for (auto& [key, gauge] : m.alarms) gauge->Set(status.alarms.count(key) != 0 ? 1 : 0);
}

void Metrics::update_line(std::size_t index, const LineStatus& line) {
  LineMetrics& m = lines_[index];
  m.up->Set(line_open(line) ? 1 : 0);
  std::vector<double> more(m.counted.size());
  bool any = false;
  for (std::size_t b = 0; b < more.size(); ++b) {
    more[b] = static_cast<double>(line.duration_buckets[b] - m.counted[b]);
    any = any || more[b] > 0;
    m.counted[b] = line.duration_buckets[b];
  }
  if (any) m.duration->ObserveMultiple(more, line.duration_sum_s - m.counted_sum_s);
  m.counted_sum_s = line.duration_sum_s;
}

std::string Metrics::render(const StatusSnapshot& snapshot,
                            std::optional<std::int64_t> history_rows) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < snapshot.devices.size() && i < devices_.size(); ++i) {
    update_device(i, snapshot.devices[i]);
  }
  for (std::size_t i = 0; i < snapshot.lines.size() && i < lines_.size(); ++i) {
    update_line(i, snapshot.lines[i]);
  }
  if (history_rows && history_rows_ != nullptr) {
    catch_up(*history_rows_, static_cast<double>(*history_rows));
  }
  text_.clear();
  StringBuffer buffer(text_);
  std::ostream out(&buffer);
  prometheus::TextSerializer().Serialize(out, registry_.Collect());
  return text_;
}
