// Writing smdhost's events: a readable line, or a JSON object whose members keep a fixed order
// ("event" first) so that a person can read the stream as well as a program.
#include "runner/events.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out += c;  // UTF-8 passes through as it is
        }
    }
  }
  return out + "\"";
}

// The shortest decimal text that reads back as the same float; JSON has no NaN, so null.
std::string number(float value, const char* not_finite = "null") {
  if (!std::isfinite(value)) return not_finite;
  // Register words are whole numbers: below a million "%.6g" prints them as plain integers, so
  // the integer text is the same without formatting and reading back up to four times.
  if (value > -1e6f && value < 1e6f && !(value == 0.0f && std::signbit(value))) {
    const auto whole = static_cast<long>(value);
    if (static_cast<float>(whole) == value) return std::to_string(whole);
  }
  char buf[32];
  for (int precision = 6; precision <= 9; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, static_cast<double>(value));
    if (std::strtof(buf, nullptr) == value) break;
  }
  return buf;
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
  }
  return "event";
}

class JsonObject {
 public:
  JsonObject& raw(const char* name, const std::string& value) {
    text_ += text_.empty() ? "{" : ",";
    text_ += quoted(name) + ":" + value;
    return *this;
  }
  JsonObject& str(const char* name, const std::string& value) { return raw(name, quoted(value)); }
  JsonObject& num(const char* name, long long value) { return raw(name, std::to_string(value)); }
  std::string done() const { return text_ + "}"; }

 private:
  std::string text_;
};

}  // namespace

std::string format_json(const Event& e) {
  JsonObject o;
  o.str("event", kind_name(e.kind));
  switch (e.kind) {
    case Event::Kind::record: {
      std::string regs = "[";
      for (std::size_t i = 0; i < e.regs.size(); ++i) {
        regs += (i ? "," : "") + std::to_string(e.regs[i]);
      }
      o.num("device", e.device).str("type", e.type).num("data_id", e.data_id).str("time", e.time);
      o.raw("regs", regs + "]").str("record", e.record_hex);
      break;
    }
    case Event::Kind::alarm:
      o.num("device", e.device).str("type", e.type).num("data_id", e.data_id).str("time", e.time);
      o.str("key", e.key).str("description", e.description).raw("value", number(e.value));
      o.raw("threshold", number(e.threshold)).num("level", e.level);
      o.str("state", e.raised ? "raised" : "cleared");
      break;
    case Event::Kind::error:
      o.str("line", e.line).num("slave", e.slave).num("device", e.device);
      o.num("data_id", e.data_id).str("cause", e.cause);
      break;
    case Event::Kind::line:
      o.str("line", e.line).str("port", e.port).str("state", e.state).str("cause", e.cause);
      break;
  }
  return o.done();
}

std::string format_text(const Event& e) {
  std::ostringstream out;
  switch (e.kind) {
    case Event::Kind::record:
      out << e.time << " record data_id " << e.data_id << " (" << e.type << ", line " << e.line
          << ", slave " << e.slave << "):";
      if (e.channels.empty()) {
        out << " " << e.regs.size() << " registers";
      }
      for (const auto& [key, value] : e.channels) out << " " << key << "=" << number(value, "nan");
      break;
    case Event::Kind::alarm:
      out << e.time << " alarm " << (e.raised ? "raised" : "cleared") << " data_id " << e.data_id
          << " " << e.key;
      if (!e.description.empty()) out << " (" << e.description << ")";
      out << ": value " << number(e.value, "nan") << ", threshold " << number(e.threshold, "nan")
          << ", level " << e.level;
      break;
    case Event::Kind::error:
      out << "error: line " << e.line << ", slave " << e.slave << ", data_id " << e.data_id << ": "
          << e.cause;
      break;
    case Event::Kind::line:
      out << "line " << e.line << " (" << e.port << "): " << e.state;
      if (!e.cause.empty()) out << ": " << e.cause;
      break;
  }
  return out.str();
}

void TextSink::on_event(const Event& event) { out_ << format_text(event) << std::endl; }

void JsonSink::on_event(const Event& event) { out_ << format_json(event) << std::endl; }
