// Reading a JSON document from a user's file: UTF-8 only, strict JSON (no comments, no duplicate
// member names, nothing after the value), bounded nesting; every refusal is one printable line
// that names the file and where in it.
#include "runner/config/strict_json.h"

#include <cstdio>
#include <memory>
#include <sstream>

#include <json/reader.h>

#include "host/json_limits.h"
#include "runner/output/utf8.h"

namespace {

// The first '/' outside a string, or npos. jsoncpp's object and array readers pass over a comment
// between members whatever its allowComments setting says, and no '/' outside a string is JSON.
std::size_t first_comment(const std::string& text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '/') {
      return i;
    }
  }
  return std::string::npos;
}

std::string location(const std::string& text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// jsoncpp's "* Line 3, Column 7\n  Syntax error: ...\n" as "line 3, column 7: Syntax error: ...".
std::string first_json_error(const std::string& errors) {
  std::istringstream in(errors);
  std::string header, detail;
  std::getline(in, header);
  std::getline(in, detail);
  const auto trim = [](std::string s) {
    const auto b = s.find_first_not_of(" \t*");
    const auto e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  header = trim(header);
  detail = trim(detail);
  if (header.rfind("Line ", 0) == 0) header[0] = 'l';
  const auto comma = header.find(", Column ");
  if (comma != std::string::npos) header.replace(comma, 9, ", column ");
  if (header.empty()) return detail.empty() ? "not valid JSON" : detail;
  return detail.empty() ? header : header + ": " + detail;
}

}  // namespace

Json::Value parse_strict_json(const std::string& text, const std::string& file_name) {
  const std::size_t bad = first_bad_utf8(text);
  if (bad != std::string::npos) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[bad]));
    throw config_error(file_name, location(text, bad),
                       std::string("not UTF-8 text (byte ") + byte + ")");
  }
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    throw config_error(file_name, "", "the file is empty; expected a JSON object");
  }
  const std::size_t comment = first_comment(text);
  if (comment != std::string::npos) {
    const char next = comment + 1 < text.size() ? text[comment + 1] : '\0';
    throw config_error(
        file_name, location(text, comment),
        next == '/' || next == '*' ? "a comment; JSON has no comments" : "'/' outside a string");
  }
  const std::unique_ptr<Json::CharReader> reader(strict_json_reader().newCharReader());
  Json::Value root;
  std::string errors;
  bool ok = false;
  try {
    ok = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const std::exception& e) {
    // jsoncpp throws, rather than reports, a document nested past its stack limit
    const std::string what = e.what();
    if (what.find("stackLimit") != std::string::npos) {
      throw config_error(file_name, "",
                         "nested deeper than " + std::to_string(kJsonNestingLimit) + " levels");
    }
    throw config_error(file_name, "", "not valid JSON: " + what);
  }
  if (!ok) throw config_error(file_name, "", first_json_error(errors));
  return root;
}

// Member names and values from the file may hold any character, a NUL too; the message stays
// one printable line and is not cut short.
std::string printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

ConfigError config_error(const std::string& file_name, const std::string& path,
                         const std::string& message) {
  std::string line = "smdhost: " + file_name + ": ";
  if (!path.empty()) line += printable(path) + ": ";
  return ConfigError(line + printable(message));
}
