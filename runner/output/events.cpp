// Writing smdhost's events: a readable line, or a JSON object whose members keep a fixed order
// ("event" first) so that a person can read the stream as well as a program.
#include "runner/output/events.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runner/output/safe_text.h"

namespace {

// Turns one event into one line of output, either readable text or a JSON object. A sink's
// on_event first asks written(), then has format_text or format_json reserve room by ExpectedSize,
// write the event into a single string through a visitor with one overload for each kind, and hand
// it to write_event. Both forms share the helpers for numbers, faults and history notices, which
// append to the caller's string and never clear it. A new kind of event needs an overload in each
// visitor, or std::visit does not compile.
template <typename Integer>
void append_integer(std::string& out, Integer value) {
  // A 64-bit integer takes at most 20 characters with its sign, so to_chars cannot run out of room
  // and its error code is not looked at.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

// How a value that is not a finite number is written: JSON has no NaN or infinity, so null; a
// readable line says which it is.
enum class NonFinite { json_null, readable };

// The shortest decimal text that reads back as the same float.
void append_number(std::string& out, float value, NonFinite non_finite) {
  // Settled before the search below, which compares what it reads back with value: NaN equals
  // nothing, itself included, and "%g" would put a word into JSON that JSON does not have.
  if (!std::isfinite(value)) {
    // NaN is asked for before the sign, since NaN > 0 is false and would otherwise come out as
    // "-inf".
    out += non_finite == NonFinite::json_null ? "null"
           : std::isnan(value)                ? "nan"
           : value > 0                        ? "inf"
                                              : "-inf";
    return;
  }
  // Register words are whole numbers, and "%.6g" prints those below a million as plain integers:
  // formatting and reading back each channel costs more than 5% of a poll's CPU in text mode.
  if (value > -1e6f && value < 1e6f && !(value == 0.0f && std::signbit(value))) {
    // The bounds keep the cast within long and stop where "%.6g" turns to an exponent (1000000
    // prints as 1e+06), so both paths write the same text. Negative zero is kept out because it
    // would cast to 0, compare equal and lose its sign. 230.0 leaves here as "230"; 23.5 casts to
    // 23, differs and goes on.
    const auto whole = static_cast<long>(value);
    if (static_cast<float>(whole) == value) {
      append_integer(out, whole);
      return;
    }
  }
  char buf[32];
  // Nine significant digits bring back any float, so the last round always succeeds. "%g" drops
  // trailing zeros, so 0.1f is already "0.1" at precision 6. 16777216 reads back as 16777200 at 6
  // and 16777220 at 7, and matches only at 8.
  for (int precision = 6; precision <= 9; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, static_cast<double>(value));
    if (std::strtof(buf, nullptr) == value) break;
  }
  out += buf;
}

// A value as the device's display shows it; the raw one itself at scale 1.
float shown(float raw, double scale) {
  // The product is taken in double and rounded once to float, so append_number looks for the
  // shortest text of a float: raw 2305 at scale 0.1 gives 230.5, without the digits a double would
  // trail.
  return scale == 1.0 ? raw : static_cast<float>(static_cast<double>(raw) * scale);
}

// Whether the device's values are shown otherwise than raw.
bool converts(const Display& d) { return d.scale != 1.0 || !d.unit.empty(); }

// For readable lines only, since it may write "nan" or "inf". Raw 2305 at scale 0.1 with unit V
// becomes "230.5 V"; an empty unit leaves no space behind.
void append_shown(std::string& out, float raw, const Display& d) {
  append_number(out, shown(raw, d.scale), NonFinite::readable);
  if (!d.unit.empty()) {
    out += ' ';
    out += d.unit;
  }
}

// An alarm's value or threshold: as shown, and raw beside it when the two differ in form.
void append_value_and_raw(std::string& out, float raw, const Display& d) {
  append_shown(out, raw, d);
  // A unit alone is enough to add the raw value: at scale 1 with unit V, 230 is written "230 V
  // (raw 230)".
  if (!converts(d)) return;
  out += " (raw ";
  append_number(out, raw, NonFinite::readable);
  out += ')';
}

// The words of a Modbus exception code, as the protocol names it; null for a code it leaves out.
const char* exception_name(int code) {
  // Code 9 has no case and gives null like any other unlisted code; append_fault then writes the
  // number instead.
  switch (code) {
    case 1:
      return "illegal function";
    case 2:
      return "illegal data address";
    case 3:
      return "illegal data value";
    case 4:
      return "slave device failure";
    case 5:
      return "acknowledge";
    case 6:
      return "slave device busy";
    case 7:
      return "negative acknowledge";
    case 8:
      return "memory parity error";
    case 10:
      return "gateway path unavailable";
    case 11:
      return "gateway target failed to respond";
    default:
      return nullptr;
  }
}

// What code holds depends on the kind: a Modbus exception code for exception, an errno value for
// system and port_setup, a count of requests for no_replies. The detail text is appended as it
// stands, so escaping is left to the caller. The switch has no default: a kind without a case
// would add nothing.
void append_fault(std::string& out, const Fault& f) {
  switch (f.kind) {
    case Fault::Kind::timeout:
      out += "timeout";
      return;
    case Fault::Kind::bad_crc:
      out += "bad CRC";
      return;
    case Fault::Kind::bad_data:
      out += "bad data";
      return;
    case Fault::Kind::too_many_data:
      out += "too many data";
      return;
    case Fault::Kind::bad_exception_code:
      out += "bad exception code";
      return;
    case Fault::Kind::unknown_exception_code:
      out += "unknown exception code";
      return;
    case Fault::Kind::wrong_slave:
      out += "reply from the wrong slave";
      return;
    case Fault::Kind::exception: {
      const char* name = exception_name(f.code);
      // Code 2 reads "exception: illegal data address"; code 9, which has no name, reads
      // "exception 9".
      if (name == nullptr) {
        out += "exception ";
        append_integer(out, f.code);
      } else {
        out += "exception: ";
        out += name;
      }
      return;
    }
    case Fault::Kind::short_frame:
      out += "short frame";
      return;
    case Fault::Kind::system:
      out += std::strerror(f.code);
      return;
    case Fault::Kind::port_in_use:
      out += "port in use";
      return;
    case Fault::Kind::port_setup:
      out += "cannot set up the port: ";
      out += std::strerror(f.code);
      return;
    case Fault::Kind::port_not_open:
      out += "the port is not open";
      return;
    case Fault::Kind::stopped:
      out += "stopped";
      return;
    case Fault::Kind::bad_request:
      out += f.detail;
      return;
    case Fault::Kind::peer_closed:
      out += "the peer closed the connection";
      return;
    case Fault::Kind::name_lookup:
      out += f.detail;
      return;
    case Fault::Kind::wrong_transaction:
      out += "reply to another transaction";
      return;
    case Fault::Kind::no_replies:
      out += "no reply to ";
      // Here code is the number of requests that went unanswered, not an error code.
      append_integer(out, f.code);
      out += " requests in a row; connecting anew";
      return;
    case Fault::Kind::device_failed:
      out += "the device failed: ";
      out += f.detail;
      return;
    case Fault::Kind::history:
      out += "history: ";
      out += f.detail;
      return;
    case Fault::Kind::simulator:
      out += "simulator: ";
      out += f.detail;
      return;
  }
}

// These words are the values of the JSON "event" member, so programs that read the stream depend
// on them.
struct EventName {
  const char* operator()(const RecordEvent&) const { return "record"; }
  const char* operator()(const AlarmEvent&) const { return "alarm"; }
  const char* operator()(const ErrorEvent&) const { return "error"; }
  const char* operator()(const LineEvent&) const { return "line"; }
  const char* operator()(const DeviceLinkEvent&) const { return "device"; }
  const char* operator()(const WarningEvent&) const { return "warning"; }
  const char* operator()(const DeviceOutputEvent&) const { return "device_output"; }
  const char* operator()(const MqttEvent&) const { return "mqtt"; }
  const char* operator()(const ProbeEvent&) const { return "probe"; }
  const char* operator()(const HistoryEvent&) const { return "history"; }
};

// What a history notice says, after the file's name.
void append_history_notice(std::string& out, const HistoryEvent& e) {
  // Shared by the readable line and the JSON "message", so both say the same. Whatever is neither
  // capped nor full gets the text on vacuum at the end, which does not use max_mb or keep_days.
  if (e.notice == HistoryNotice::capped) {
    out += "at its cap of ";
    append_integer(out, e.max_mb);
    out += " MB, records go before they are ";
    append_integer(out, e.keep_days);
    out += " days old";
    return;
  }
  if (e.notice == HistoryNotice::full) {
    out += "over its cap of ";
    append_integer(out, e.max_mb);
    out +=
        " MB with hardly a record left to remove: what fills it is never removed (each device's "
        "last record, the alarms, the outbox, the hourly rollups); raise max_mb or shorten "
        "rollup_keep_days";
    return;
  }
  out +=
      "made without incremental vacuum, the file does not shrink as old records go; stop "
      "smdhost and run smdhost vacuum --history ";
  out += e.file;
  out += " once";
}

// Members in the order they are added; names are this file's own literals, which need no escape.
class JsonObject {
 public:
  explicit JsonObject(std::string& out) : out_(out) {}
  std::string& name(const char* name) {
    // The first member opens the object and later ones put a comma before themselves. The buffer
    // is returned so that the caller appends the value straight after the colon; exactly one JSON
    // value has to follow before the next call.
    out_ += first_ ? "{\"" : ",\"";
    first_ = false;
    out_ += name;
    out_ += "\":";
    return out_;
  }
  JsonObject& str(const char* n, const std::string& value) {
    append_json_string(name(n), value);
    return *this;
  }
  JsonObject& fault(const char* n, const Fault& value) {
    // The fault is written to a string of its own first, because append_fault does not escape and
    // its detail or system message may hold characters that JSON must have escaped.
    std::string text;
    append_fault(text, value);
    append_json_string(name(n), text);
    return *this;
  }
  JsonObject& num(const char* n, long long value) {
    append_integer(name(n), value);
    return *this;
  }
  JsonObject& real(const char* n, float value) {
    append_number(name(n), value, NonFinite::json_null);
    return *this;
  }
  JsonObject& boolean(const char* n, bool value) {
    name(n) += value ? "true" : "false";
    return *this;
  }
  // Closes only what name() opened: with no member added, the result would be a lone brace.
  // append_json always adds "event" first.
  void done() { out_ += '}'; }

 private:
  std::string& out_;
  // True until the first member is added. It lives in the object, so append_json and JsonMembers
  // must share one JsonObject for the commas to come out right.
  bool first_ = true;
};

// The JSON object of each kind, after its "event" and "time".
struct JsonMembers {
  // A reference, not a copy: the members continue the object in which append_json has already put
  // "event" and "time".
  JsonObject& o;

  void operator()(const RecordEvent& e) const {
    o.num("device", e.device.index).str("type", e.device.type).num("data_id", e.device.data_id);
    if (!e.stamp.empty()) o.str("stamp", e.stamp);
    // Both members are left out for a record that is not restored; "restored" is never written as
    // false.
    if (e.restored) o.boolean("restored", true).str("saved_at", e.saved_at);
    // regs and, below, values are both the output string itself, so each bracket has to be closed
    // before the next member is named.
    std::string& regs = o.name("regs");
    regs += '[';
    for (std::size_t i = 0; i < e.regs.size(); ++i) {
      if (i != 0) regs += ',';
      append_integer(regs, e.regs[i]);
    }
    regs += ']';
    std::string& values = o.name("values");
    values += '{';
    for (std::size_t i = 0; i < e.channels.size(); ++i) {
      if (i != 0) values += ',';
      // Channel keys are data, not literals of this code, so they are escaped, unlike the names
      // given to name().
      append_json_string(values, e.channels[i].first);
      values += ':';
      // The values are scaled while "regs" above stays raw: a channel of raw 2305 at scale 0.1 is
      // written as 230.5. One that is not finite becomes null and keeps its key.
      append_number(values, shown(e.channels[i].second, e.display.scale), NonFinite::json_null);
    }
    values += '}';
    if (!e.display.unit.empty()) o.str("unit", e.display.unit);
    o.str("record", e.record_hex);
  }
  void operator()(const AlarmEvent& e) const {
    o.num("device", e.device.index).str("type", e.device.type).num("data_id", e.device.data_id);
    o.str("key", e.key).str("description", e.description);
    if (!e.signal_name.empty()) o.str("signal_name", e.signal_name);
    if (!e.alarm_id.empty()) o.str("alarm_id", e.alarm_id);
    // Unlike a record's "values", these two are raw; the scaled pair is added beside them when the
    // display has a scale or a unit. With a unit and scale 1 both pairs hold the same numbers.
    o.real("value", e.value).real("threshold", e.threshold);
    if (converts(e.display)) {
      o.real("scaled_value", shown(e.value, e.display.scale));
      o.real("scaled_threshold", shown(e.threshold, e.display.scale));
      if (!e.display.unit.empty()) o.str("unit", e.display.unit);
    }
    o.num("level", e.level);
    o.str("state", e.raised ? "raised" : "cleared");
  }
  void operator()(const ErrorEvent& e) const {
    o.str("line", e.device.line).num("slave", e.device.slave).num("device", e.device.index);
    o.num("data_id", e.device.data_id).fault("cause", e.cause);
    // A single try is written here as 1, while the readable line mentions tries only from two on.
    if (e.tries > 0) o.num("tries", e.tries);
  }
  void operator()(const LineEvent& e) const {
    o.str("line", e.line).str("port", e.port).str("state", line_state_name(e.state));
    if (e.cause) {
      o.fault("cause", *e.cause);
    } else {
      // The member stays in place with an empty string, so a reader finds "cause" in each line
      // event.
      o.str("cause", std::string());
    }
    if (!e.framing.empty()) o.str("framing", e.framing);
    if (e.state == LineState::behind) o.num("late_ms", e.late_ms);
  }
  void operator()(const DeviceLinkEvent& e) const {
    o.num("device", e.device.index).str("type", e.device.type).num("data_id", e.device.data_id);
    o.str("line", e.device.line).num("slave", e.device.slave).str("state", link_name(e.link));
    // Going offline tells when and why; coming back tells how long the device was down. The two
    // sets of members never appear together.
    if (e.link == DeviceLink::offline) {
      o.str("since", e.since).fault("cause", e.cause);
    } else {
      o.num("down_ms", e.down_ms);
    }
  }
  void operator()(const WarningEvent& e) const {
    // A negative index marks a warning about a line rather than a device. It then carries no
    // device members and no "key", and the line's name comes from the event, not from its
    // DeviceRef.
    if (e.device.index < 0) {
      o.str("line", e.line).str("message", e.message);
      return;
    }
    o.num("device", e.device.index).str("type", e.device.type).num("data_id", e.device.data_id);
    o.str("key", e.key).str("message", e.message);
  }
  void operator()(const DeviceOutputEvent& e) const {
    // With a negative index the output belongs to no device, and both "device" and "data_id" are
    // left out.
    if (e.device_index >= 0) o.num("device", e.device_index).num("data_id", e.data_id);
    o.str("text", e.text);
  }
  void operator()(const MqttEvent& e) const {
    o.str("broker", e.broker).str("state", mqtt_state_name(e.state));
    if (e.state == MqttState::dropped) o.num("dropped", e.dropped);
    o.str("cause", e.cause);
  }
  void operator()(const ProbeEvent& e) const {
    o.str("line", e.device.line).num("slave", e.device.slave).num("device", e.device.index);
    o.num("data_id", e.device.data_id).fault("cause", e.cause);
  }
  void operator()(const HistoryEvent& e) const {
    o.str("file", e.file).str("state", history_notice_name(e.notice));
    o.num("keep_days", e.keep_days);
    // The grows notice is not about the cap, so "max_mb" is left out of it.
    if (e.notice != HistoryNotice::grows) o.num("max_mb", e.max_mb);
    std::string message;
    append_history_notice(message, e);
    o.str("message", message);
  }
};

void append_json(std::string& out, const Event& event) {
  // JsonObject writes straight into out, and the order here fixes "event" and "time" ahead of the
  // kind's own members.
  JsonObject o(out);
  o.str("event", event_name(event)).str("time", event_time(event));
  std::visit(JsonMembers{o}, event);
  o.done();
}

// "data_id 12 (tq580, line sim, slave 1)"
void append_device(std::string& out, const DeviceRef& d) {
  out += "data_id ";
  append_integer(out, d.data_id);
  out += " (";
  out += d.type;
  out += ", line ";
  out += d.line;
  out += ", slave ";
  append_integer(out, d.slave);
  out += ')';
}

// Room for an event's line, so that it is written without growing: its fixed words, its names
// and a value of each channel.
struct ExpectedSize {
  // An estimate for reserve() alone: one that is too small costs a reallocation, not a wrong line.
  // It serves both forms, so registers and the hex record are counted though the readable line
  // leaves them out.
  std::size_t operator()(const RecordEvent& e) const {
    return 160 + e.device.line.size() + e.device.type.size() +
           e.channels.size() * (24 + e.display.unit.size()) + 8 * e.regs.size() +
           2 * e.record_hex.size();
  }
  std::size_t operator()(const AlarmEvent& e) const {
    return 160 + e.device.line.size() + e.device.type.size() + e.key.size() +
           e.description.size() + e.display.unit.size();
  }
  std::size_t operator()(const ErrorEvent& e) const {
    return 160 + e.device.line.size() + e.cause.detail.size();
  }
  std::size_t operator()(const LineEvent& e) const {
    return 160 + e.line.size() + e.port.size() + (e.cause ? e.cause->detail.size() : 0);
  }
  std::size_t operator()(const DeviceLinkEvent& e) const {
    return 160 + e.device.line.size() + e.device.type.size() + e.cause.detail.size();
  }
  std::size_t operator()(const WarningEvent& e) const {
    return 160 + e.device.line.size() + e.device.type.size() + e.message.size();
  }
  std::size_t operator()(const DeviceOutputEvent& e) const { return 160 + e.text.size(); }
  std::size_t operator()(const MqttEvent& e) const {
    return 160 + e.broker.size() + e.cause.size();
  }
  std::size_t operator()(const ProbeEvent& e) const {
    return 160 + e.device.line.size() + e.cause.detail.size();
  }
  // The notice's sentence is longer than the fixed words of other kinds, and the grows text
  // repeats the file's name inside the command it gives.
  std::size_t operator()(const HistoryEvent& e) const { return 320 + 3 * e.file.size(); }
};

// A readable line of each kind, after its time.
struct TextLine {
  // The line being built, which already holds the event's time; that is why most overloads begin
  // with a space.
  std::string& out;

  void operator()(const RecordEvent& e) const {
    out += " record ";
    append_device(out, e.device);
    if (e.restored) {
      out += " restored, saved ";
      out += e.saved_at;
    }
    out += ':';
    // With no channels to name, the line gives the number of registers, as in ": 10 registers".
    if (e.channels.empty()) {
      out += ' ';
      append_integer(out, e.regs.size());
      out += " registers";
    }
    for (const auto& [key, value] : e.channels) {
      out += ' ';
      out += key;
      out += '=';
      append_shown(out, value, e.display);
    }
  }
  void operator()(const AlarmEvent& e) const {
    out += e.raised ? " alarm raised data_id " : " alarm cleared data_id ";
    append_integer(out, e.device.data_id);
    out += ' ';
    out += e.key;
    if (!e.signal_name.empty()) {
      out += ' ';
      out += e.signal_name;
    }
    if (!e.description.empty()) {
      out += " (";
      out += e.description;
      out += ')';
    }
    if (!e.alarm_id.empty()) {
      out += ", alarm_id ";
      out += e.alarm_id;
    }
    out += ": value ";
    append_value_and_raw(out, e.value, e.display);
    out += ", threshold ";
    append_value_and_raw(out, e.threshold, e.display);
    out += ", level ";
    append_integer(out, e.level);
  }
  void operator()(const ErrorEvent& e) const {
    out += " error: line ";
    out += e.device.line;
    out += ", slave ";
    append_integer(out, e.device.slave);
    out += ", data_id ";
    append_integer(out, e.device.data_id);
    out += ": ";
    append_fault(out, e.cause);
    // One try is the plain case and goes unsaid; three are written as "(3 tries)".
    if (e.tries > 1) {
      out += " (";
      append_integer(out, e.tries);
      out += " tries)";
    }
  }
  void operator()(const LineEvent& e) const {
    out += " line ";
    out += e.line;
    out += " (";
    out += e.port;
    out += "): ";
    out += line_state_name(e.state);
    if (e.cause) {
      out += ": ";
      append_fault(out, *e.cause);
    }
    if (!e.framing.empty()) {
      out += ", ";
      out += e.framing;
    }
    // Only these two states get a sentence of their own after the name; the others are told by the
    // name, the cause and the framing.
    if (e.state == LineState::behind) {
      out += ": its polls start ";
      append_integer(out, e.late_ms);
      out += " ms later than their intervals ask";
    } else if (e.state == LineState::caught_up) {
      out += ": its polls keep their intervals again";
    }
  }
  void operator()(const DeviceLinkEvent& e) const {
    out += " device ";
    out += link_name(e.link);
    out += ' ';
    append_device(out, e.device);
    if (e.link == DeviceLink::offline) {
      out += ": since ";
      out += e.since;
      out += ": ";
      append_fault(out, e.cause);
    } else {
      out += ": down ";
      append_integer(out, e.down_ms);
      out += " ms";
    }
  }
  void operator()(const WarningEvent& e) const {
    out += " warning ";
    if (e.device.index < 0) {
      out += "line ";
      out += e.line;
      out += ": ";
      out += e.message;
      return;
    }
    append_device(out, e.device);
    out += ": ";
    out += e.message;
  }
  // Never reached from append_text, which writes this kind itself, but std::visit needs an
  // overload for each kind the event can hold.
  void operator()(const DeviceOutputEvent&) const {}
  void operator()(const MqttEvent& e) const {
    out += " mqtt ";
    out += e.broker;
    out += ": ";
    out += mqtt_state_name(e.state);
    if (e.state == MqttState::dropped) {
      out += ' ';
      append_integer(out, e.dropped);
      out += e.dropped == 1 ? " message" : " messages";
    }
    if (!e.cause.empty()) {
      out += ": ";
      out += e.cause;
    }
  }
  void operator()(const ProbeEvent& e) const {
    out += " probe: line ";
    out += e.device.line;
    out += ", slave ";
    append_integer(out, e.device.slave);
    out += ", data_id ";
    append_integer(out, e.device.data_id);
    out += ": ";
    append_fault(out, e.cause);
  }
  void operator()(const HistoryEvent& e) const {
    out += " history ";
    out += e.file;
    out += ": ";
    append_history_notice(out, e);
  }
};

void append_text(std::string& out, const Event& event) {
  // Returns before the time is written: the device's text makes up the whole line, with no stamp
  // or kind before it.
  if (const auto* printed = std::get_if<DeviceOutputEvent>(&event)) {
    out += printed->text;  // as the device printed it
    return;
  }
  out += event_time(event);
  std::visit(TextLine{out}, event);
}

}  // namespace

// The words an event uses for this fault, for callers that have no event. The detail is returned
// as it came, neither escaped nor passed through make_safe_text.
std::string fault_text(const Fault& fault) {
  std::string out;
  append_fault(out, fault);
  return out;
}

const char* link_name(DeviceLink link) {
  return link == DeviceLink::online ? "online" : "offline";
}

const char* line_state_name(LineState state) {
  switch (state) {
    case LineState::open:
      return "open";
    case LineState::lost:
      return "lost";
    case LineState::recovered:
      return "recovered";
    case LineState::behind:
      return "behind";
    case LineState::caught_up:
      return "caught_up";
  }
  // Reached only by a value outside the listed states. With no default in the switch, a compiler
  // that checks enum switches can point out a state added without a name.
  return "open";
}

const char* history_notice_name(HistoryNotice notice) {
  switch (notice) {
    case HistoryNotice::capped:
      return "capped";
    case HistoryNotice::full:
      return "full";
    case HistoryNotice::grows:
      return "grows";
  }
  return "grows";
}

const char* mqtt_state_name(MqttState state) {
  switch (state) {
    case MqttState::connected:
      return "connected";
    case MqttState::lost:
      return "lost";
    case MqttState::refused:
      return "refused";
    case MqttState::dropped:
      return "dropped";
  }
  // A value outside the listed states reads as "lost".
  return "lost";
}

const char* event_name(const Event& event) { return std::visit(EventName{}, event); }

// Probe events are kept out of both sinks here. The formatters do not ask, so format_text and
// format_json still format one when called directly.
bool written(const Event& event) { return !std::holds_alternative<ProbeEvent>(event); }

// The reference points into the event and lasts no longer than it does. The lambda names its
// return type because a deduced one would copy the string and leave the reference dangling. Each
// kind must have a std::string member called time.
const std::string& event_time(const Event& event) {
  return std::visit([](const auto& e) -> const std::string& { return e.time; }, event);
}

std::string format_json(const Event& event) {
  std::string out;
  out.reserve(std::visit(ExpectedSize{}, event));
  append_json(out, event);
  return out;
}

std::string format_text(const Event& event) {
  std::string out;
  out.reserve(std::visit(ExpectedSize{}, event));
  // The line is completed first and made safe as a whole, so names, causes and device output are
  // covered by the single call that follows.
  append_text(out, event);
  // what came from outside (names, causes, what a device printed) must not forge a line
  make_safe_text(out);
  return out;
}

namespace {

// The event's text and its newline in one write, then the flush that puts it out as it happens.
void write_event(std::ostream& out, std::string text) {
  // The newline is added to the string the formatter returned, so text and newline reach the
  // stream in one call.
  text += '\n';
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
}

}  // namespace

void TextSink::on_event(const Event& event) {
  // Asked before formatting, so a probe costs neither a string nor a flush.
  if (written(event)) write_event(out_, format_text(event));
}

void JsonSink::on_event(const Event& event) {
  // The same filter as in TextSink, so both outputs carry the same events; here each is an object
  // followed by a newline.
  if (written(event)) write_event(out_, format_json(event));
}
