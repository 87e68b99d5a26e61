// Writing smdhost's events: a readable line, or a JSON object whose members keep a fixed order
// ("event" first) so that a person can read the stream as well as a program. Each line is built
// by appending to one string: a line is written at every poll.
#include "runner/events.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

// Plain characters go over in runs; only the ones JSON must escape are taken one by one.
void append_quoted(std::string& out, const std::string& text) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (c != '"' && c != '\\' && u >= 0x20 && u != 0x7F) continue;  // UTF-8 passes through
    out.append(text, run, i - run);
    run = i + 1;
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
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", u);
        out += buf;
      }
    }
  }
  out.append(text, run, std::string::npos);
  out += '"';
}

constexpr std::size_t kNumberRoom = 32;

// How a value that is not a finite number is written: JSON has no NaN or infinity, so null; a
// readable line says which it is.
enum class NonFinite { json_null, readable };

// The shortest decimal text that reads back as the same float, at p, which has kNumberRoom
// characters of room. Gives the end of the text.
char* put_number(char* p, float value, NonFinite non_finite) {
  if (!std::isfinite(value)) {
    const char* text = non_finite == NonFinite::json_null ? "null"
                       : std::isnan(value)                ? "nan"
                       : value > 0                        ? "inf"
                                                          : "-inf";
    const std::size_t n = std::strlen(text);
    std::memcpy(p, text, n);
    return p + n;
  }
  // Register words are whole numbers: below a million "%.6g" prints them as plain integers, so
  // the integer text is the same without formatting and reading back up to four times.
  if (value > -1e6f && value < 1e6f && !(value == 0.0f && std::signbit(value))) {
    const auto whole = static_cast<long>(value);
    if (static_cast<float>(whole) == value) return std::to_chars(p, p + kNumberRoom, whole).ptr;
  }
  int n = 0;
  for (int precision = 6; precision <= 9; ++precision) {
    n = std::snprintf(p, kNumberRoom, "%.*g", precision, static_cast<double>(value));
    if (std::strtof(p, nullptr) == value) break;
  }
  return p + n;
}

void append_number(std::string& out, float value, NonFinite non_finite) {
  char buf[kNumberRoom];
  out.append(buf, put_number(buf, value, non_finite));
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
    append_quoted(name(n), value);
    return *this;
  }
  // Text made here of characters that need no escape, such as hex digits.
  JsonObject& plain_str(const char* n, const std::string& value) {
    std::string& out = name(n);
    out += '"';
    out += value;
    out += '"';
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
  void done() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

void append_json(std::string& out, const Event& e) {
  JsonObject o(out);
  o.str("event", kind_name(e.kind));
  switch (e.kind) {
    case Event::Kind::record: {
      o.num("device", e.device).str("type", e.type).num("data_id", e.data_id).str("time", e.time);
      // The words go through a buffer on the stack, so the string grows once per block of
      // them rather than twice for each.
      std::string& regs = o.name("regs");
      regs += '[';
      char buf[512];
      char* p = buf;
      for (std::size_t i = 0; i < e.regs.size(); ++i) {
        if (p > buf + sizeof buf - 8) {
          regs.append(buf, p);
          p = buf;
        }
        if (i != 0) *p++ = ',';
        p = std::to_chars(p, buf + sizeof buf, e.regs[i]).ptr;
      }
      regs.append(buf, p);
      regs += ']';
      o.plain_str("record", e.record_hex);  // hex digits, made by the host
      break;
    }
    case Event::Kind::alarm:
      o.num("device", e.device).str("type", e.type).num("data_id", e.data_id).str("time", e.time);
      o.str("key", e.key).str("description", e.description).real("value", e.value);
      o.real("threshold", e.threshold).num("level", e.level);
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
  o.done();
}

void append_text(std::string& out, const Event& e) {
  switch (e.kind) {
    case Event::Kind::record: {
      out += e.time;
      out += " record data_id ";
      append_integer(out, e.data_id);
      out += " (";
      out += e.type;
      out += ", line ";
      out += e.line;
      out += ", slave ";
      append_integer(out, e.slave);
      out += "):";
      if (e.channels.empty()) {
        out += ' ';
        append_integer(out, e.regs.size());
        out += " registers";
      }
      // " key=value" for each channel, through a buffer on the stack: the string grows once
      // per block of channels rather than four times for each.
      char buf[512];
      char* p = buf;
      for (const auto& [key, value] : e.channels) {
        if (static_cast<std::size_t>(buf + sizeof buf - p) < key.size() + kNumberRoom + 2) {
          out.append(buf, p);
          p = buf;
          if (key.size() + kNumberRoom + 2 > sizeof buf) {  // a key longer than the buffer
            out += ' ';
            out += key;
            out += '=';
            append_number(out, value, NonFinite::readable);
            continue;
          }
        }
        *p++ = ' ';
        std::memcpy(p, key.data(), key.size());
        p += key.size();
        *p++ = '=';
        p = put_number(p, value, NonFinite::readable);
      }
      out.append(buf, p);
      break;
    }
    case Event::Kind::alarm:
      out += e.time;
      out += e.raised ? " alarm raised data_id " : " alarm cleared data_id ";
      append_integer(out, e.data_id);
      out += ' ';
      out += e.key;
      if (!e.description.empty()) {
        out += " (";
        out += e.description;
        out += ')';
      }
      out += ": value ";
      append_number(out, e.value, NonFinite::readable);
      out += ", threshold ";
      append_number(out, e.threshold, NonFinite::readable);
      out += ", level ";
      append_integer(out, e.level);
      break;
    case Event::Kind::error:
      out += "error: line ";
      out += e.line;
      out += ", slave ";
      append_integer(out, e.slave);
      out += ", data_id ";
      append_integer(out, e.data_id);
      out += ": ";
      out += e.cause;
      break;
    case Event::Kind::line:
      out += "line ";
      out += e.line;
      out += " (";
      out += e.port;
      out += "): ";
      out += e.state;
      if (!e.cause.empty()) {
        out += ": ";
        out += e.cause;
      }
      break;
  }
}

std::string format_json(const Event& event) {
  std::string out;
  out.reserve(event.kind == Event::Kind::record ? 320 + event.record_hex.size() : 160);
  append_json(out, event);
  return out;
}

std::string format_text(const Event& event) {
  std::string out;
  out.reserve(event.kind == Event::Kind::record ? 96 + 16 * event.channels.size() : 128);
  append_text(out, event);
  return out;
}

namespace {

// The line and its newline in one write, then the flush that puts each event out as it happens.
void write_line(std::ostream& out, std::string& line) {
  line += '\n';
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
}

}  // namespace

void TextSink::on_event(const Event& event) {
  line_.clear();
  append_text(line_, event);
  write_line(out_, line_);
}

void JsonSink::on_event(const Event& event) {
  line_.clear();
  append_json(line_, event);
  write_line(out_, line_);
}
