// The board's bookkeeping: each event updates a few fields of its line and device under the
// board's lock (no I/O, nothing that waits), after the real sink has written it.
#include "runner/web/status_board.h"

#include <algorithm>

namespace {

// Indexed by the value of PollResult, so the order must follow the enum; a new result needs its
// name here and a larger kPollResults.
constexpr const char* kResultNames[kPollResults] = {"ok",          "timeout",       "bad_crc",
                                                    "short_frame", "bad_data",      "wrong_slave",
                                                    "exception",   "device_failed", "other"};

// Errors before a line's first line event come from the restore at start, not a poll.
bool line_started(const LineStatus& line) { return line.state.has_value(); }

double seconds_of(std::chrono::microseconds time) {
  return static_cast<double>(time.count()) / 1e6;
}

// Counts one poll in exactly one bucket. lower_bound finds the first bound not below the duration,
// so a value equal to a bound belongs to it: 0.03 s goes to index 3 (0.05), and 12 s to index 11,
// the extra slot past the last bound. The lateness is overwritten, not summed.
void observe(LineStatus& line, std::chrono::microseconds took, std::chrono::microseconds late) {
  line.late_s = seconds_of(late);
  const double seconds = seconds_of(took);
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

std::optional<PollResult> poll_result_of(const Fault& cause) {
  using Kind = Fault::Kind;
  // There is no default case, so a compiler that checks switches over enums can point out a new
  // kind that has no result yet.
  switch (cause.kind) {
    case Kind::timeout:
      return PollResult::timeout;
    case Kind::bad_crc:
      return PollResult::bad_crc;
    case Kind::short_frame:
      return PollResult::short_frame;
    case Kind::bad_data:
    case Kind::too_many_data:
    case Kind::wrong_transaction:
      return PollResult::bad_data;
    case Kind::wrong_slave:
      return PollResult::wrong_slave;
    case Kind::exception:
    case Kind::bad_exception_code:
    case Kind::unknown_exception_code:
      return PollResult::exception;
    case Kind::device_failed:
      return PollResult::device_failed;
    case Kind::system:
    case Kind::port_in_use:
    case Kind::port_setup:
    case Kind::port_not_open:
    case Kind::stopped:
    case Kind::bad_request:
    case Kind::peer_closed:
    case Kind::name_lookup:
      return PollResult::other;
    case Kind::no_replies:
      return PollResult::timeout;
    case Kind::history:
    case Kind::simulator:
      break;
  }
  return std::nullopt;
}

// Being behind schedule doesn't count as closed: on_line keeps behind and caught_up out of state,
// so what is tested here is the line's last other state.
bool line_open(const LineStatus& line) { return line.state && *line.state != LineState::lost; }

// Gives lines and devices the fixed positions the event handlers index by. Devices are filled in
// the order of config.devices but looked up by d.index, so the two must agree. A device on a line
// that isn't configured makes at() throw.
StatusBoard::StatusBoard(const Config& config, EventSink& next) : config_(config), next_(next) {
  for (const auto& named : config.lines) {
    line_index_[named.first] = line_names_.size();
    line_names_.push_back(named.first);
  }
  for (const DeviceConfig& d : config.devices) {
    line_of_device_.push_back(line_index_.at(d.line));
    index_of_id_[d.data_id] = d.index;
  }
  state_.lines.resize(line_names_.size());
  state_.devices.resize(config.devices.size());
  for (std::size_t i = 0; i < line_names_.size(); ++i) {
    // The configured port stands until a line event brings the port really in use.
    state_.lines[i].port = config.lines.at(line_names_[i]).port;
  }
}

// The pointer leads into state_.devices, which keeps its size after the constructor, but what it
// points to may be used only while mutex_ is held.
DeviceStatus* StatusBoard::status_of(const DeviceRef& device) {
  if (device.index < 0 || static_cast<std::size_t>(device.index) >= state_.devices.size()) {
    return nullptr;
  }
  return &state_.devices[static_cast<std::size_t>(device.index)];
}

void StatusBoard::on_event(const Event& event) {
  // Passed on before the lock is taken, so a slow sink doesn't hold up the threads that take
  // snapshots; if it throws, the board is left as it was.
  next_.on_event(event);
  const std::lock_guard<std::mutex> lock(mutex_);
  // Stays null for line events and for devices not configured, so neither moves the change count.
  DeviceStatus* changed = nullptr;
  if (const auto* line = std::get_if<LineEvent>(&event)) {
    on_line(*line);
  } else if (const auto* record = std::get_if<RecordEvent>(&event)) {
    if ((changed = status_of(record->device)) != nullptr) {
      on_record(*record, *changed, state_.lines[line_of_device_[record->device.index]]);
    }
  } else if (const auto* error = std::get_if<ErrorEvent>(&event)) {
    if ((changed = status_of(error->device)) != nullptr) {
      on_error(*error, *changed, state_.lines[line_of_device_[error->device.index]]);
    }
  } else if (const auto* probe = std::get_if<ProbeEvent>(&event)) {
    if ((changed = status_of(probe->device)) != nullptr) {
      on_probe(*probe, *changed, state_.lines[line_of_device_[probe->device.index]]);
    }
  } else if (const auto* alarm = std::get_if<AlarmEvent>(&event)) {
    if ((changed = status_of(alarm->device)) != nullptr) on_alarm(*alarm, *changed);
  } else if (const auto* link = std::get_if<DeviceLinkEvent>(&event)) {
    if ((changed = status_of(link->device)) != nullptr) {
      // Coming back online doesn't make the values live again; that waits for the next record that
      // isn't a restored one.
      changed->link = link->link;
      // an offline device's failed probes make no error events: its link's cause is its last
      if (link->link == DeviceLink::offline) {
        changed->last_error = link->cause;
        changed->values_live = false;
      }
    }
  }
  // The device takes the new total as its mark: with changes at 41 both become 42, and a client
  // whose cursor says 41 is sent this device.
  if (changed != nullptr) changed->changed = ++state_.changes;
}

void StatusBoard::on_line(const LineEvent& event) {
  const auto found = line_index_.find(event.line);
  if (found == line_index_.end()) return;
  LineStatus& line = state_.lines[found->second];
  // These two tell of the schedule, not the port, so they leave state, cause and port alone; a
  // line that falls behind still counts as open.
  if (event.state == LineState::behind || event.state == LineState::caught_up) {
    line.behind = event.state == LineState::behind;
    return;
  }
  line.state = event.state;
  line.cause = event.cause;
  line.port = event.port;
}

void StatusBoard::on_alarm(const AlarmEvent& event, DeviceStatus& status) {
  if (event.raised) {
    ++state_.alarms_raised;
    // Raising a key that already stands replaces its entry, while the counter still goes up.
    status.alarms[event.key] = {event.description, event.value, event.threshold, event.level,
                                event.time};
  } else {
    ++state_.alarms_cleared;
    status.alarms.erase(event.key);
  }
}

void StatusBoard::on_record(const RecordEvent& event, DeviceStatus& status, LineStatus& line) {
  ++state_.records;
  status.has_record = true;
  status.record_time = event.time;
  // Taken from this host's clock, not from the event's time text; the age in the status reply is
  // reckoned from it.
  status.received = std::chrono::system_clock::now();
  status.record_restored = event.restored;
  // A restored record leaves polled alone, so it tells of this run's own polls.
  if (!event.restored) status.polled = event.polled;
  status.values_live = !event.restored;
  const auto& channels = event.channels;
  const auto* keys = status.channel_keys.get();
  // The key list is rebuilt only when a key, its order or the number of channels differs;
  // otherwise a record costs just the copying of its values.
  bool same = keys != nullptr && keys->size() == channels.size();
  for (std::size_t i = 0; same && i < channels.size(); ++i) same = (*keys)[i] == channels[i].first;
  if (!same) {
    // A new list is made rather than the old one edited, because snapshots share the old one
    // through the pointer and are read without the lock.
    auto fresh = std::make_shared<std::vector<std::string>>();
    for (const auto& c : channels) fresh->push_back(c.first);
    status.channel_keys = std::move(fresh);
  }
  status.channel_values.resize(channels.size());
  for (std::size_t i = 0; i < channels.size(); ++i) status.channel_values[i] = channels[i].second;
  // A restored record was not polled in this run, so it counts in records but not in polls,
  // results or the duration histogram.
  if (status.record_restored) return;
  ++status.polls;
  ++status.results[static_cast<std::size_t>(PollResult::ok)];
  ++line.polls;
  observe(line, event.transaction_time, event.late);
}

void StatusBoard::on_error(const ErrorEvent& event, DeviceStatus& status, LineStatus& line) {
  // Counted before the check below, so this total also holds errors from the restore and from
  // causes that aren't a poll's; it can exceed the sum of the lines' errors.
  ++state_.errors;
  const std::optional<PollResult> result = poll_result_of(event.cause);
  if (!line_started(line) || !result) return;
  ++status.polls;
  ++status.results[static_cast<std::size_t>(*result)];
  status.last_error = event.cause;
  ++line.polls;
  ++line.errors;
  observe(line, event.transaction_time, event.late);
}

// Counts like a failed poll but leaves state_.errors and last_error as they are; the cause of an
// offline device comes from its link event.
void StatusBoard::on_probe(const ProbeEvent& event, DeviceStatus& status, LineStatus& line) {
  const std::optional<PollResult> result = poll_result_of(event.cause);
  if (!result) return;
  ++status.polls;
  ++status.results[static_cast<std::size_t>(*result)];
  ++line.polls;
  ++line.errors;
  observe(line, event.transaction_time, event.late);
}

void StatusBoard::restore_alarms(std::uint32_t data_id,
                                 const std::map<std::string, ActiveAlarmStatus>& alarms) {
  // Read without the lock, since this map is filled in the constructor and not changed afterwards.
  const auto found = index_of_id_.find(data_id);
  if (found == index_of_id_.end()) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  DeviceStatus& status = state_.devices[found->second];
  // emplace keeps an alarm already there under the same key, and alarms_raised doesn't move, as
  // these alarms were raised before this start.
  for (const auto& [key, alarm] : alarms) status.alarms.emplace(key, alarm);
  status.changed = ++state_.changes;
}

void StatusBoard::snapshot_into(StatusSnapshot& out) const {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Copies the whole state at once, so the counters and devices in a snapshot belong together;
    // channel keys are shared by pointer, not copied. The time is stamped after the lock is
    // released, since state_ itself carries none.
    out = state_;
  }
  out.taken = std::chrono::system_clock::now();
}
