// The board's bookkeeping: each event updates a few fields of its line and device under the
// board's lock (no I/O, nothing that waits), after the real sink has written it.
#include "runner/web/status_board.h"

#include <algorithm>

namespace {

constexpr const char* kResultNames[kPollResults] = {"ok",          "timeout",       "bad_crc",
                                                    "short_frame", "bad_data",      "wrong_slave",
                                                    "exception",   "device_failed", "other"};

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Errors before a line's first line event come from the restore at start, not a poll.
bool line_started(const LineStatus& line) { return !line.state.empty(); }

void observe(LineStatus& line, std::chrono::microseconds took) {
  const double seconds = static_cast<double>(took.count()) / 1e6;
  const auto bucket =
      std::lower_bound(kPollDurationBuckets.begin(), kPollDurationBuckets.end(), seconds) -
      kPollDurationBuckets.begin();
  ++line.duration_buckets[static_cast<std::size_t>(bucket)];
  line.duration_sum_s += seconds;
}

}  // namespace

const char* poll_result_name(PollResult result) {
  return kResultNames[static_cast<std::size_t>(result)];
}

bool poll_result_of_cause(const std::string& cause, PollResult& result) {
  if (starts_with(cause, "history: ") || starts_with(cause, "simulator: ")) return false;
  static const std::pair<const char*, PollResult> kExact[] = {
      {"timeout", PollResult::timeout},
      {"bad CRC", PollResult::bad_crc},
      {"short frame", PollResult::short_frame},
      {"bad data", PollResult::bad_data},
      {"too many data", PollResult::bad_data},
      {"reply from the wrong slave", PollResult::wrong_slave},
      {"bad exception code", PollResult::exception},
      {"unknown exception code", PollResult::exception},
  };
  result = PollResult::other;
  for (const auto& [text, r] : kExact) {
    if (cause == text) result = r;
  }
  if (starts_with(cause, "exception: ")) result = PollResult::exception;
  if (starts_with(cause, "the device failed")) result = PollResult::device_failed;
  return true;
}

const char* link_name(Link link) {
  switch (link) {
    case Link::up:
      return "up";
    case Link::down:
      return "down";
    case Link::unknown:
      break;
  }
  return "unknown";
}

Link link_of(const DeviceStatus& device) {
  if (!device.polled) return Link::unknown;
  return device.last_poll_ok ? Link::up : Link::down;
}

Link line_link(const LineStatus& line) {
  if (line.state.empty()) return Link::unknown;
  return line.state == "lost" ? Link::down : Link::up;
}

StatusBoard::StatusBoard(const Config& config, EventSink& next) : config_(config), next_(next) {
  for (const auto& named : config.lines) {
    line_index_[named.first] = line_names_.size();
    line_names_.push_back(named.first);
  }
  for (const DeviceConfig& d : config.devices) {
    line_of_device_.push_back(line_index_.at(d.line));
    device_of_id_[d.data_id] = d.index;
  }
  state_.lines.resize(line_names_.size());
  state_.devices.resize(config.devices.size());
  for (std::size_t i = 0; i < line_names_.size(); ++i) {
    state_.lines[i].port = config.lines.at(line_names_[i]).port;
  }
}

void StatusBoard::on_event(const Event& event) {
  next_.on_event(event);
  const std::lock_guard<std::mutex> lock(mutex_);
  if (event.kind == Event::Kind::line) {
    const auto found = line_index_.find(event.line);
    if (found == line_index_.end()) return;
    LineStatus& line = state_.lines[found->second];
    line.state = event.state;
    line.cause = event.cause;
    line.port = event.port;
    return;
  }
  if (event.device < 0 || static_cast<std::size_t>(event.device) >= state_.devices.size()) return;
  const auto index = static_cast<std::size_t>(event.device);
  DeviceStatus& device = state_.devices[index];
  LineStatus& line = state_.lines[line_of_device_[index]];
  switch (event.kind) {
    case Event::Kind::record:
      on_record(event, device, line);
      break;
    case Event::Kind::error:
      on_error(event, device, line);
      break;
    case Event::Kind::alarm:
      if (event.raised) {
        ++state_.alarms_raised;
        device.alarms[event.key] = {event.description, event.value, event.threshold, event.level,
                                    event.time};
      } else {
        ++state_.alarms_cleared;
        device.alarms.erase(event.key);
      }
      break;
    case Event::Kind::device:
      // an offline device's failed probes make no error events: its link says it is down
      if (event.state == "offline") {
        device.polled = true;
        device.last_poll_ok = false;
        device.last_error = event.cause;
      }
      break;
    case Event::Kind::line:
    case Event::Kind::warning:
    case Event::Kind::device_output:
    case Event::Kind::mqtt:
      break;
  }
}

void StatusBoard::on_record(const Event& event, DeviceStatus& device, LineStatus& line) {
  ++state_.records;
  device.has_record = true;
  device.record_time = event.time;
  device.received = std::chrono::system_clock::now();
  device.record_restored = event.restored;
  const auto& channels = event.channels;
  const auto* keys = device.channel_keys.get();
  bool same = keys != nullptr && keys->size() == channels.size();
  for (std::size_t i = 0; same && i < channels.size(); ++i) same = (*keys)[i] == channels[i].first;
  if (!same) {
    auto fresh = std::make_shared<std::vector<std::string>>();
    for (const auto& c : channels) fresh->push_back(c.first);
    device.channel_keys = std::move(fresh);
  }
  device.channel_values.resize(channels.size());
  for (std::size_t i = 0; i < channels.size(); ++i) device.channel_values[i] = channels[i].second;
  if (device.record_restored) return;
  ++device.polls;
  ++device.results[static_cast<std::size_t>(PollResult::ok)];
  device.polled = true;
  device.last_poll_ok = true;
  ++line.polls;
  observe(line, event.transaction_time);
}

void StatusBoard::on_error(const Event& event, DeviceStatus& device, LineStatus& line) {
  ++state_.errors;
  PollResult result;
  if (!line_started(line) || !poll_result_of_cause(event.cause, result)) return;
  ++device.polls;
  ++device.results[static_cast<std::size_t>(result)];
  device.polled = true;
  device.last_poll_ok = false;
  device.last_error = event.cause;
  ++line.polls;
  ++line.errors;
  observe(line, event.transaction_time);
}

void StatusBoard::restore_alarms(std::uint32_t data_id,
                                 const std::map<std::string, ActiveAlarmStatus>& alarms) {
  const auto found = device_of_id_.find(data_id);
  if (found == device_of_id_.end()) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [key, alarm] : alarms) state_.devices[found->second].alarms.emplace(key, alarm);
}

void StatusBoard::snapshot_into(StatusSnapshot& out) const {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    out = state_;
  }
  out.taken = std::chrono::system_clock::now();
}
