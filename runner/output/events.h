// What smdhost reports while it runs (records, alarm changes, failed polls, line and device link
// state, warnings, what a device call printed, the link to the broker) and the two ways it writes
// them: readable lines and one JSON object a line.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

struct Event {
  enum class Kind { record, alarm, error, line, device, warning, device_output, mqtt };
  Kind kind = Kind::record;

  // Every event: RFC 3339 with the UTC offset; a record's and its alarms' come from the record's
  // own time stamp.
  std::string time;

  // The device concerned (all but line); -1 when none.
  int device = -1;
  std::string type;
  std::uint32_t data_id = 0;
  std::string line;
  std::string port;
  int slave = 0;
  // record and alarm: how the device's values are shown (raw times scale, then the unit)
  double scale = 1.0;
  std::string unit;

  // record
  std::vector<std::uint16_t> regs;
  std::string record_hex;  // two lowercase hex digits a byte, nothing else
  std::vector<std::pair<std::string, float>> channels;  // the checked signals, in check order
  // The record replayed from the history at start, and when the history saved it.
  bool restored = false;
  std::string saved_at;
  // alarm
  std::string key;
  std::string description;
  std::string signal_name;  // empty: none given
  std::string alarm_id;     // empty: none given
  float value = 0.0f;       // raw, as value and threshold were compared
  float threshold = 0.0f;
  int level = 0;
  bool raised = false;
  // record and error of a poll: how long its transaction took on the line (all its tries)
  std::chrono::microseconds transaction_time{0};
  // record and alarm: the history's row id, which its MQTT message carries; 0: not stored
  std::int64_t seq = 0;
  // error, line, device (offline) and mqtt
  std::string cause;
  // error: the tries a failed poll made; 0 for an error that is no poll's
  int tries = 0;
  // line: "open", "lost", "recovered"; device: "offline", "online"; mqtt: "connected", "lost",
  // "refused", "dropped"
  std::string state;
  // line (open, recovered): "8E1 at 4800 baud"
  std::string framing;
  // device: offline since the first of its failed polls in a row; online after down_ms of it
  std::string since;
  long long down_ms = 0;
  // warning: what is wrong, naming the member ("thresholds.valeu_1: ...")
  std::string message;
  // device_output: one line the device call printed, without its end
  std::string text;
  // mqtt: the broker as "host:port", and what a "dropped" event counts
  std::string broker;
  long long dropped = 0;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Called with the host's device lock held, so never concurrently.
  virtual void on_event(const Event& event) = 0;
};

// One readable line an event.
class TextSink : public EventSink {
 public:
  explicit TextSink(std::ostream& out) : out_(out) {}
  void on_event(const Event& event) override;

 private:
  std::ostream& out_;
};

// One JSON object a line.
class JsonSink : public EventSink {
 public:
  explicit JsonSink(std::ostream& out) : out_(out) {}
  void on_event(const Event& event) override;

 private:
  std::ostream& out_;
};

// The event's line, without its newline; control characters in its strings are escapes
// (safe_text.h), so that no name or cause can forge a line.
std::string format_text(const Event& event);
std::string format_json(const Event& event);
