// The escapes of a readable line and of a JSON string: printable ASCII and UTF-8 pass in runs,
// the rest is written as a short escape of its byte or code point.
#include "runner/output/safe_text.h"

#include <cstdio>

#include "runner/output/utf8.h"

namespace {

// The first byte at or after i that begins something to escape, or the text's size.
std::size_t next_to_escape(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      ++i;
      continue;
    }
    const Utf8Char c = utf8_char_at(text, i);
    if (c.length == 0 || is_control_character(c.code)) return i;
    i += c.length;
  }
  return text.size();
}

}  // namespace

void append_safe_text(std::string& out, std::string_view text) {
  std::size_t run = 0;
  std::size_t i = 0;
  while ((i = next_to_escape(text, i)) < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const Utf8Char c = utf8_char_at(text, i);
    out.append(text.substr(run, i - run));
    char escape[12];
    if (c.length == 0 || c.code < 0x80) {
      switch (byte) {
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
          std::snprintf(escape, sizeof escape, "\\x%02x", byte);
          out += escape;
      }
      i += 1;
    } else {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c.code));
      out += escape;
      i += c.length;
    }
    run = i;
  }
  out.append(text.substr(run));
}

std::string safe_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_safe_text(out, text);
  return out;
}

void make_safe_text(std::string& text) {
  if (next_to_escape(text, 0) < text.size()) text = safe_text(text);
}

void append_json_string(std::string& out, std::string_view text, JsonEscapes escapes) {
  out += '"';
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (c != '"' && c != '\\' && u >= 0x20 && u < 0x7F) {
      ++i;
      continue;
    }
    const Utf8Char character = u < 0x80 ? Utf8Char{u, 1} : utf8_char_at(text, i);
    if (character.length > 1 && !is_control_character(character.code)) {
      i += character.length;
      continue;
    }
    out.append(text.substr(run, i - run));
    i += character.length == 0 ? 1 : character.length;
    run = i;
    if (character.length == 0) {
      out += "\\ufffd";  // a byte that is no UTF-8: a JSON string holds text only
      continue;
    }
    const char short_form = c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : 0;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (short_form != 0 && escapes == JsonEscapes::short_forms) {
      out += '\\';
      out += short_form;
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(character.code));
      out += buf;
    }
  }
  out.append(text.substr(run));
  out += '"';
}
