// What the web server shows, kept beside the host's event stream: an EventSink that passes every
// event on to the real sink and keeps the latest state of each line and device, which the server's
// threads copy under a lock of the board's own, never the host's device lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runner/config/config.h"
#include "runner/history/history_query.h"
#include "runner/output/events.h"

// What became of a poll: a record, or a failed transaction by kind of cause.
enum class PollResult {
  ok,
  timeout,
  bad_crc,
  short_frame,
  bad_data,
  wrong_slave,
  exception,
  device_failed,
  other,
};
inline constexpr std::size_t kPollResults = 9;

// The short name of a result, for metric labels ("ok", "timeout", "bad_crc", ...).
const char* poll_result_name(PollResult result);
// The result a failed poll's cause stands for; none for causes that are not a poll's (the
// history, the simulator's script).
std::optional<PollResult> poll_result_of(const Fault& cause);

// The upper bounds, in seconds, of the poll duration histogram's buckets (+Inf follows).
inline constexpr std::array<double, 11> kPollDurationBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                0.5,   1.0,  2.5,   5.0,  10.0};


struct DeviceStatus {
  // As the device's link state says, through its device link events.
  DeviceLink link = DeviceLink::online;
  std::uint64_t polls = 0;
  std::array<std::uint64_t, kPollResults> results{};  // by PollResult
  std::optional<Fault> last_error;  // the cause of the latest failed poll

  bool has_record = false;
  bool record_restored = false;  // the latest record came from the history at start
  std::string record_time;       // the record event's time, RFC 3339 with the offset
  std::chrono::system_clock::time_point received{};
  // When the latest record of this run's own was polled; none before the first.
  std::optional<std::chrono::system_clock::time_point> polled;
  // The channel values are of a poll made since the device last went offline.
  bool values_live = false;
  // The checked channels of the latest record; the keys are shared until they change.
  std::shared_ptr<const std::vector<std::string>> channel_keys;
  std::vector<float> channel_values;

  std::map<std::string, ActiveAlarmStatus> alarms;  // active, by threshold key

  // The board's count of device changes (StatusSnapshot::changes) at this device's latest one.
  std::uint64_t changed = 0;
};

struct LineStatus {
  std::string port;                // from the line's events (a builtin simulator's pty)
  std::optional<LineState> state;  // none before the line starts
  std::optional<Fault> cause;      // lost: why
  std::uint64_t polls = 0;
  std::uint64_t errors = 0;
  std::array<std::uint64_t, kPollDurationBuckets.size() + 1> duration_buckets{};  // not cumulative
  double duration_sum_s = 0;
  // How much later than its interval asks the line's latest poll started, and whether the line
  // is behind its schedule, as its line events say.
  double late_s = 0;
  bool behind = false;
};

// Whether the line's port is open: started and not lost.
bool line_open(const LineStatus& line);

struct StatusSnapshot {
  std::chrono::system_clock::time_point taken{};
  std::vector<LineStatus> lines;      // in the order of StatusBoard::line_names()
  std::vector<DeviceStatus> devices;  // in the order of Config::devices
  std::uint64_t records = 0;
  std::uint64_t errors = 0;
  std::uint64_t alarms_raised = 0;
  std::uint64_t alarms_cleared = 0;
  // Every change to a device's state (a record, an error, an alarm, its link) counted, so that a
  // client that saw the state at one count asks only for the devices changed since.
  std::uint64_t changes = 0;
};

class StatusBoard : public EventSink {
 public:
  // config outlives the board; every event goes on to next.
  StatusBoard(const Config& config, EventSink& next);

  void on_event(const Event& event) override;

  // Alarms that stood at start, as the runner's restore put them back; called before a line polls.
  void restore_alarms(std::uint32_t data_id,
                      const std::map<std::string, ActiveAlarmStatus>& alarms);

  // The state now, into a snapshot kept by the caller, whose strings and vectors keep their room,
  // so that the copy under the board's lock allocates nothing once it has been made.
  void snapshot_into(StatusSnapshot& out) const;
  const Config& config() const { return config_; }
  // The configured lines in a fixed order (by name).
  const std::vector<std::string>& line_names() const { return line_names_; }

 private:
  void on_line(const LineEvent& event);
  void on_record(const RecordEvent& event, DeviceStatus& status, LineStatus& line);
  void on_error(const ErrorEvent& event, DeviceStatus& status, LineStatus& line);
  void on_probe(const ProbeEvent& event, DeviceStatus& status, LineStatus& line);
  void on_alarm(const AlarmEvent& event, DeviceStatus& status);
  // The status of the device an event names, and of its line; null for none configured.
  DeviceStatus* status_of(const DeviceRef& device);

  const Config& config_;
  EventSink& next_;
  std::vector<std::string> line_names_;
  std::map<std::string, std::size_t> line_index_;
  std::vector<std::size_t> line_of_device_;
  std::map<std::uint32_t, std::size_t> index_of_id_;

  mutable std::mutex mutex_;
  StatusSnapshot state_;
};
