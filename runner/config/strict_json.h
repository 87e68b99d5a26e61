// Reading a JSON document from a user's file safely, and the one-line message that names the file
// and the place in it when the document cannot be used.
#pragma once

#include <stdexcept>
#include <string>

#include <json/value.h>

// A document that cannot be used. The message is the whole line smdhost prints:
// "smdhost: FILE: PATH: what was expected".
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "smdhost: FILE: PATH: message", with every control character of PATH and message escaped so
// that the message stays one printable line.
ConfigError config_error(const std::string& file_name, const std::string& path,
                         const std::string& message);
std::string printable(const std::string& text);

// Parses text as strict JSON; throws ConfigError naming file_name and the line and column.
Json::Value parse_strict_json(const std::string& text, const std::string& file_name);
