// The "mqtt" member of smdhost's configuration: the broker to publish to, the login and TLS files,
// the topics and how much an outage without history may hold.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <json/value.h>

struct Config;

struct MqttTls {
  // Paths as smdhost opens them: relative ones are taken from the configuration file's folder.
  std::string ca_file;
  std::string cert_file;  // with key_file, a client certificate; empty: none
  std::string key_file;
};

struct MqttConfig {
  std::string host;
  int port = 1883;
  std::string client_id;     // default "smdhost-<hostname>", made the installation's own below
  std::string topic_prefix;  // default "smd/<hostname>", made the installation's own below
  bool client_id_given = false;
  bool topic_prefix_given = false;
  int qos = 1;  // records, state and link events; alarms always go with QoS 1
  int keepalive_s = 30;
  std::string username;       // empty: none
  std::string password_file;  // a path as for the TLS files; empty: no password
  std::optional<MqttTls> tls;
  bool discovery = false;
  // Without history, the messages held while the broker is away; the oldest go first.
  std::size_t queue_limit = 10000;
  // Connecting again after a loss: the first wait, doubled after each failed try up to the limit.
  int reconnect_ms = 1000;
  int reconnect_max_ms = 30000;
};

inline constexpr int kMinKeepaliveS = 5;

// Checks the "mqtt" member of the configuration whose lines and file name config holds (line
// names become topic levels); throws ConfigError ("smdhost: FILE: mqtt.port: ...").
MqttConfig parse_mqtt(const Json::Value& value, const Config& config);

// The client id and topic prefix the configuration left to their defaults, with "-<tag>" added:
// eight hex digits of a hash of where the installation keeps its state (its history file, else its
// configuration file), so that one installation keeps its names across restarts (the broker's
// session and Last Will stay its own) and two smdhosts of one machine never share them.
MqttConfig for_installation(MqttConfig config, const std::string& state_file);
