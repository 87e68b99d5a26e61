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

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

// How a value that is not a finite number is written: JSON has no NaN or infinity, so null; a
// readable line says which it is.
enum class NonFinite { json_null, readable };

// The shortest decimal text that reads back as the same float.
void append_number(std::string& out, float value, NonFinite non_finite) {
  if (!std::isfinite(value)) {
    out += non_finite == NonFinite::json_null ? "null"
           : std::isnan(value)                ? "nan"
           : value > 0                        ? "inf"
                                              : "-inf";
    return;
  }
  // Register words are whole numbers, and "%.6g" prints those below a million as plain integers:
  // formatting and reading back each channel costs more than 5% of a poll's CPU in text mode.
  if (value > -1e6f && value < 1e6f && !(value == 0.0f && std::signbit(value))) {
    const auto whole = static_cast<long>(value);
    if (static_cast<float>(whole) == value) {
      append_integer(out, whole);
      return;
    }
  }
  char buf[32];
  for (int precision = 6; precision <= 9; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, static_cast<double>(value));
    if (std::strtof(buf, nullptr) == value) break;
  }
  out += buf;
}

// A value as the device's display shows it; the raw one itself at scale 1.
float shown(float raw, double scale) {
  return scale == 1.0 ? raw : static_cast<float>(static_cast<double>(raw) * scale);
}

// Whether the device's values are shown otherwise than raw.
bool converts(const Event& e) { return e.scale != 1.0 || !e.unit.empty(); }

void append_shown(std::string& out, float raw, const Event& e) {
  append_number(out, shown(raw, e.scale), NonFinite::readable);
  if (!e.unit.empty()) {
    out += ' ';
    out += e.unit;
  }
}

// An alarm's value or threshold: as shown, and raw beside it when the two differ in form.
void append_value_and_raw(std::string& out, float raw, const Event& e) {
  append_shown(out, raw, e);
  if (!converts(e)) return;
  out += " (raw ";
  append_number(out, raw, NonFinite::readable);
  out += ')';
}

const char* kind_name(Event::Kind kind) {
  switch (kind) {
    case Event::Kind::record:
      return "record";
    case Event::Kind::alarm:
      return "alarm";
    case Event::Kind::error:
      return "error";
    case Event::Kind::line:
      return "line";
    case Event::Kind::device:
      return "device";
    case Event::Kind::warning:
      return "warning";
    case Event::Kind::device_output:
      return "device_output";
    case Event::Kind::mqtt:
      return "mqtt";
  }
  return "event";
}

// Members in the order they are added; names are this file's own literals, which need no escape.
class JsonObject {
 public:
  explicit JsonObject(std::string& out) : out_(out) {}
  std::string& name(const char* name) {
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
  void done() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

void append_json(std::string& out, const Event& e) {
  JsonObject o(out);
  o.str("event", kind_name(e.kind)).str("time", e.time);
  switch (e.kind) {
    case Event::Kind::record: {
      o.num("device", e.device).str("type", e.type).num("data_id", e.data_id);
      if (e.restored) o.boolean("restored", true).str("saved_at", e.saved_at);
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
        append_json_string(values, e.channels[i].first);
        values += ':';
        append_number(values, shown(e.channels[i].second, e.scale), NonFinite::json_null);
      }
      values += '}';
      if (!e.unit.empty()) o.str("unit", e.unit);
      o.str("record", e.record_hex);
      break;
    }
    case Event::Kind::alarm:
      o.num("device", e.device).str("type", e.type).num("data_id", e.data_id);
      o.str("key", e.key).str("description", e.description);
      if (!e.signal_name.empty()) o.str("signal_name", e.signal_name);
      if (!e.alarm_id.empty()) o.str("alarm_id", e.alarm_id);
      o.real("value", e.value).real("threshold", e.threshold);
      if (converts(e)) {
        o.real("scaled_value", shown(e.value, e.scale));
        o.real("scaled_threshold", shown(e.threshold, e.scale));
        if (!e.unit.empty()) o.str("unit", e.unit);
      }
      o.num("level", e.level);
      o.str("state", e.raised ? "raised" : "cleared");
      break;
    case Event::Kind::error:
      o.str("line", e.line).num("slave", e.slave).num("device", e.device);
      o.num("data_id", e.data_id).str("cause", e.cause);
      if (e.tries > 0) o.num("tries", e.tries);
      break;
    case Event::Kind::line:
      o.str("line", e.line).str("port", e.port).str("state", e.state).str("cause", e.cause);
      if (!e.framing.empty()) o.str("framing", e.framing);
      break;
    case Event::Kind::device:
      o.num("device", e.device).str("type", e.type).num("data_id", e.data_id);
      o.str("line", e.line).num("slave", e.slave).str("state", e.state);
      if (e.state == "offline") {
        o.str("since", e.since).str("cause", e.cause);
      } else {
        o.num("down_ms", e.down_ms);
      }
      break;
    case Event::Kind::warning:
      o.num("device", e.device).str("type", e.type).num("data_id", e.data_id);
      o.str("key", e.key).str("message", e.message);
      break;
    case Event::Kind::device_output:
      if (e.device >= 0) o.num("device", e.device).num("data_id", e.data_id);
      o.str("text", e.text);
      break;
    case Event::Kind::mqtt:
      o.str("broker", e.broker).str("state", e.state);
      if (e.state == "dropped") o.num("dropped", e.dropped);
      o.str("cause", e.cause);
      break;
  }
  o.done();
}

// "data_id 12 (tq580, line sim, slave 1)"
void append_device(std::string& out, const Event& e) {
  out += "data_id ";
  append_integer(out, e.data_id);
  out += " (";
  out += e.type;
  out += ", line ";
  out += e.line;
  out += ", slave ";
  append_integer(out, e.slave);
  out += ')';
}

// Room for an event's line, so that it is written without growing: its fixed words, its names
// and a value of each channel.
std::size_t expected_size(const Event& e) {
  return 160 + e.line.size() + e.type.size() + e.cause.size() + e.message.size() + e.text.size() +
         e.channels.size() * (24 + e.unit.size());
}

void append_text(std::string& out, const Event& e) {
  if (e.kind == Event::Kind::device_output) {
    out += e.text;  // as the device printed it
    return;
  }
  out += e.time;
  switch (e.kind) {
    case Event::Kind::record: {
      out += " record ";
      append_device(out, e);
      if (e.restored) {
        out += " restored, saved ";
        out += e.saved_at;
      }
      out += ':';
      if (e.channels.empty()) {
        out += ' ';
        append_integer(out, e.regs.size());
        out += " registers";
      }
      for (const auto& [key, value] : e.channels) {
        out += ' ';
        out += key;
        out += '=';
        append_shown(out, value, e);
      }
      break;
    }
    case Event::Kind::alarm:
      out += e.raised ? " alarm raised data_id " : " alarm cleared data_id ";
      append_integer(out, e.data_id);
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
      append_value_and_raw(out, e.value, e);
      out += ", threshold ";
      append_value_and_raw(out, e.threshold, e);
      out += ", level ";
      append_integer(out, e.level);
      break;
    case Event::Kind::error:
      out += " error: line ";
      out += e.line;
      out += ", slave ";
      append_integer(out, e.slave);
      out += ", data_id ";
      append_integer(out, e.data_id);
      out += ": ";
      out += e.cause;
      if (e.tries > 1) {
        out += " (";
        append_integer(out, e.tries);
        out += " tries)";
      }
      break;
    case Event::Kind::line:
      out += " line ";
      out += e.line;
      out += " (";
      out += e.port;
      out += "): ";
      out += e.state;
      if (!e.cause.empty()) {
        out += ": ";
        out += e.cause;
      }
      if (!e.framing.empty()) {
        out += ", ";
        out += e.framing;
      }
      break;
    case Event::Kind::device:
      out += " device ";
      out += e.state;
      out += ' ';
      append_device(out, e);
      if (e.state == "offline") {
        out += ": since ";
        out += e.since;
        out += ": ";
        out += e.cause;
      } else {
        out += ": down ";
        append_integer(out, e.down_ms);
        out += " ms";
      }
      break;
    case Event::Kind::warning:
      out += " warning ";
      append_device(out, e);
      out += ": ";
      out += e.message;
      break;
    case Event::Kind::device_output:
      break;
    case Event::Kind::mqtt:
      out += " mqtt ";
      out += e.broker;
      out += ": ";
      out += e.state;
      if (e.state == "dropped") {
        out += ' ';
        append_integer(out, e.dropped);
        out += e.dropped == 1 ? " message" : " messages";
      }
      if (!e.cause.empty()) {
        out += ": ";
        out += e.cause;
      }
      break;
  }
}

}  // namespace

std::string format_json(const Event& event) {
  std::string out;
  out.reserve(expected_size(event) + 8 * event.regs.size() + 2 * event.record_hex.size());
  append_json(out, event);
  return out;
}

std::string format_text(const Event& event) {
  std::string out;
  out.reserve(expected_size(event));
  append_text(out, event);
  // what came from outside (names, causes, what a device printed) must not forge a line
  make_safe_text(out);
  return out;
}

namespace {

// The event's text and its newline in one write, then the flush that puts it out as it happens.
void write_event(std::ostream& out, std::string text) {
  text += '\n';
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
}

}  // namespace

void TextSink::on_event(const Event& event) { write_event(out_, format_text(event)); }

void JsonSink::on_event(const Event& event) { write_event(out_, format_json(event)); }
