// What smdhost reports while it runs (records, alarm changes, failed polls, line and device link
// state, warnings, what a device call printed, the link to the broker), one type a kind, and the
// two ways they are written: readable lines and one JSON object a line. Causes and states are
// kept as their sources give them; their words are made only where an event is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// Why a poll or a call into a device failed.
struct Fault {
  enum class Kind : std::uint8_t {
    // the reply, as libmodbus and the reply check judge it
    timeout,
    bad_crc,
    bad_data,
    too_many_data,
    bad_exception_code,
    unknown_exception_code,
    wrong_slave,
    exception,  // code: the Modbus exception code the unit answered
    short_frame,
    // the port and the request
    system,       // code: the errno
    port_in_use,  // another line or process holds the port
    port_setup,   // code: the errno of setting the port up
    port_not_open,
    stopped,  // the stop cut the transaction
    bad_request,  // detail: what is wrong with it
    // a network line's connection
    peer_closed,        // the peer closed the connection
    name_lookup,        // detail: the host and why it does not resolve
    wrong_transaction,  // only replies with another transaction id came
    no_replies,         // code: the transactions in a row that got no reply; the connection is
                        // opened anew
    // not the line's: detail says what the part said
    device_failed,  // the device call threw
    history,
    simulator,  // the built-in simulator's fault script
  };
  Kind kind = Kind::timeout;
  int code = 0;
  std::string detail;

  static Fault of(Kind kind, std::string detail = {}) { return Fault{kind, 0, std::move(detail)}; }
  static Fault system_error(int error) { return Fault{Kind::system, error, {}}; }
};

// "timeout", "bad CRC", "exception: illegal data address", "history: disk full", ...
std::string fault_text(const Fault& fault);

// A device's link, as its link state (device/link_state.h) keeps it.
enum class DeviceLink : std::uint8_t { online, offline };
const char* link_name(DeviceLink link);  // "online", "offline"

// A line's port (open, lost, recovered), and its schedule: its polls fall behind what its devices'
// intervals ask, and catch up again.
enum class LineState : std::uint8_t { open, lost, recovered, behind, caught_up };
const char* line_state_name(LineState state);

// The link to the MQTT broker: connected, lost or refused, and messages dropped.
enum class MqttState : std::uint8_t { connected, lost, refused, dropped };
const char* mqtt_state_name(MqttState state);

// What the history's retention tells of its file: a cap that takes records before keep_days, a
// file over its cap with hardly a record left that may go, or a file that keeps the pages old
// records leave until it is vacuumed once.
enum class HistoryNotice : std::uint8_t { capped, full, grows };
const char* history_notice_name(HistoryNotice notice);  // "capped", "full", "grows"

// The device an event is about, as the configuration names it.
struct DeviceRef {
  int index = -1;  // in the configuration's devices; -1: none
  std::string type;
  std::uint32_t data_id = 0;
  std::string line;
  int slave = 0;
};

// How a device's values are shown: raw times scale, then the unit.
struct Display {
  double scale = 1.0;
  std::string unit;
};

// Every event has its time, RFC 3339 with the UTC offset; a record's and its alarms' is the time of
// its poll with milliseconds, so that two records of one unit never share one.
struct RecordEvent {
  std::string time;
  // The record's own time stamp (whole seconds, the device's clock); empty for a record of no
  // known layout.
  std::string stamp;
  // The instant time says.
  std::chrono::system_clock::time_point polled{};
  DeviceRef device;
  Display display;
  std::vector<std::uint16_t> regs;
  std::string record_hex;  // two lowercase hex digits a byte, nothing else
  std::vector<std::pair<std::string, float>> channels;  // the checked signals, in check order
  // The record replayed from the history at start, and when the history saved it.
  bool restored = false;
  std::string saved_at;
  // How long its transaction took on the line (all its tries), and how much later than its
  // interval asks the poll started.
  std::chrono::microseconds transaction_time{0};
  std::chrono::microseconds late{0};
  // The history's row id, which its MQTT message carries; 0: not stored.
  std::int64_t seq = 0;
};

struct AlarmEvent {
  std::string time;
  DeviceRef device;
  Display display;
  std::string key;
  std::string description;
  std::string signal_name;  // empty: none given
  std::string alarm_id;     // empty: none given
  float value = 0.0f;       // raw, as value and threshold were compared
  float threshold = 0.0f;
  int level = 0;
  bool raised = false;
  std::int64_t seq = 0;  // as a record's
};

// A failed poll, or a failure of a device's call or of what it saved; one that is no device's
// (the MQTT outbox's history) has no device.
struct ErrorEvent {
  std::string time;
  DeviceRef device;
  Fault cause;
  int tries = 0;  // the tries a failed poll made; 0 for an error that is no poll's
  std::chrono::microseconds transaction_time{0};
  std::chrono::microseconds late{0};  // as a record's
};

// A failed probe of an offline device: counted with the polls, written nowhere (the device's
// offline event has said why it fails).
struct ProbeEvent {
  std::string time;
  DeviceRef device;
  Fault cause;
  std::chrono::microseconds transaction_time{0};
  std::chrono::microseconds late{0};
};

struct LineEvent {
  std::string time;
  std::string line;
  std::string port;
  LineState state = LineState::open;
  std::optional<Fault> cause;  // lost: why
  std::string framing;    // open, recovered: "8E1 at 4800 baud", "Modbus TCP to 192.0.2.20:502"
  long long late_ms = 0;  // behind: how much later than asked its polls start
};

// A device went offline or came online again.
struct DeviceLinkEvent {
  std::string time;
  DeviceRef device;
  DeviceLink link = DeviceLink::online;
  // offline: since the first of its failed polls in a row, and the last cause
  std::string since;
  Fault cause;
  // online: how long it was down
  long long down_ms = 0;
};

// About a device, or (device.index -1) about a line.
struct WarningEvent {
  std::string time;
  DeviceRef device;
  std::string line;  // a line's warning: its name
  std::string key;
  std::string message;  // what is wrong, naming the member ("thresholds.valeu_1: ...")
};

// One line a device call printed, without its end.
struct DeviceOutputEvent {
  std::string time;
  int device_index = -1;  // in the configuration's devices; -1: printed outside a device call
  std::uint32_t data_id = 0;
  std::string text;
};

struct MqttEvent {
  std::string time;
  std::string broker;  // "host:port"
  MqttState state = MqttState::connected;
  std::string cause;
  long long dropped = 0;  // dropped: how many
};

// Once a run for each notice: the history's file and its retention.
struct HistoryEvent {
  std::string time;
  std::string file;
  HistoryNotice notice = HistoryNotice::capped;
  int keep_days = 0;
  long long max_mb = 0;  // capped, full: the cap
};

using Event = std::variant<RecordEvent, AlarmEvent, ErrorEvent, LineEvent, DeviceLinkEvent,
                           WarningEvent, DeviceOutputEvent, MqttEvent, ProbeEvent, HistoryEvent>;

// "record", "alarm", "error", "line", "device", "warning", "device_output", "mqtt", "probe",
// "history"
const char* event_name(const Event& event);
const std::string& event_time(const Event& event);

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Called with the host's device lock held, so never concurrently.
  virtual void on_event(const Event& event) = 0;
};

// Whether the event is written to standard output (a probe's is not).
bool written(const Event& event);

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
