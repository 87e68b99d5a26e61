// The "http" member of smdhost's configuration: where the built-in web server listens, the login
// and certificate it needs off the loopback, and how the page shows channel values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

// HTTP basic authentication: the user and the file that holds the password (never the password).
struct HttpAuth {
  std::string user;
  std::string password_file;  // as written: relative to the configuration file's folder
};

struct HttpTls {
  std::string cert_file;  // PEM, as written
  std::string key_file;
};

// How the page and the metrics show a channel: value times scale, with the unit. An entry without
// data_id applies to every device, one without key to every channel; later entries win.
struct ChannelDisplay {
  std::optional<std::uint32_t> data_id;
  std::string key;
  double scale = 1.0;
  std::string unit;
};

struct HttpConfig {
  std::string listen = "127.0.0.1:8580";  // as written
  std::string host = "127.0.0.1";         // the address to bind, an IPv6 one without brackets
  int port = 8580;                        // 0: a free port the system picks
  bool loopback = true;
  std::optional<HttpAuth> auth;
  std::optional<HttpTls> tls;
  std::vector<ChannelDisplay> channels;
  // The devices' own scale and unit, by data id, which the entries above override.
  std::map<std::uint32_t, ChannelDisplay> device_display;

  // The display entry that applies to a device's channel, else the device's own, else the plain
  // one; the unit-down alarm's key, which is no measurement, always the plain one.
  ChannelDisplay display_of(std::uint32_t data_id, const std::string& key) const;
};

// Checks the "http" member of file_name; throws ConfigError ("smdhost: FILE: http.listen: ...").
HttpConfig parse_http(const Json::Value& value, const std::string& file_name);
