// What smdhost reports while it runs (records, alarm changes, failed frames, line state, the link
// to the broker) and the two ways it writes them: readable lines and one JSON object a line.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

struct Event {
  enum class Kind { record, alarm, error, line, mqtt };
  Kind kind = Kind::record;

  // The device concerned (record, alarm, error); -1 when none.
  int device = -1;
  std::string type;
  std::uint32_t data_id = 0;
  std::string line;
  std::string port;
  int slave = 0;

  // record and alarm: the record's time stamp, "YYYY-MM-DDTHH:MM:SS"
  std::string time;
  // record
  std::vector<std::uint16_t> regs;
  std::string record_hex;  // two lowercase hex digits a byte, nothing else
  std::vector<std::pair<std::string, float>> channels;  // the checked signals, in check order
  // The record replayed from the history at start.
  bool restored = false;
  // alarm
  std::string key;
  std::string description;
  float value = 0.0f;
  float threshold = 0.0f;
  int level = 0;
  bool raised = false;
  // record and alarm: the history's row id, which its MQTT message carries; 0: not stored
  std::int64_t seq = 0;
  // error, line and mqtt
  std::string cause;
  // line: "open", "lost", "recovered"; mqtt: "connected", "lost", "refused", "dropped"
  std::string state;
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

// The event's line, without its newline.
std::string format_text(const Event& event);
std::string format_json(const Event& event);
