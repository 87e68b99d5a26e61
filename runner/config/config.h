// smdhost's configuration: the lines, the devices on them and the built-in simulator's script,
// read from a JSON file and checked member by member before anything is opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "runner/output/alarm_state.h"
#include "runner/config/history_config.h"
#include "runner/config/http_config.h"
#include "runner/config/mqtt_config.h"
#include "runner/config/network_port.h"
#include "runner/config/strict_json.h"
#include "sim/sim_fault.h"

// The builtin simulator's fault for one unit over a range of that unit's poll cycles (1 is the
// first poll); without to_cycle the fault stays on to the end.
struct SimFaultStep {
  int slave = 1;
  SimFault fault = SimFault::none;
  long from_cycle = 1;
  std::optional<long> to_cycle;
};

// A register word the builtin simulator answers with from a poll cycle of the unit on.
struct SimRegisterStep {
  int slave = 1;
  int index = 0;  // 0-48, the word's place in the block from 0x4010
  std::uint16_t value = 0;
  long from_cycle = 1;
};

struct SimLineConfig {
  bool paced = false;
  bool drift = true;
  unsigned seed = 1;
  int slow_reply_ms = 2000;
  std::vector<SimFaultStep> faults;
  std::vector<SimRegisterStep> registers;
};

struct LineConfig {
  std::string name;
  std::string port;  // a device path, "tcp://HOST:PORT", or "sim" for the builtin simulator
  bool builtin_sim = false;
  // The host and port of a "tcp://" line; none: a serial port or the simulator.
  std::optional<NetworkPort> network;
  // How requests travel on a network line (unset: RTU); on "sim", the simulator serves on a TCP
  // port of 127.0.0.1 in this mode (unset: on a pseudo-terminal).
  std::optional<LineTransport> transport;
  // How long a connection may take, its name lookup included.
  int connect_timeout_ms = 3000;
  // Unset: what the line's devices ask for.
  std::optional<int> baud;
  std::optional<char> parity;    // 'N', 'E' or 'O'
  std::optional<int> data_bits;  // 8: Modbus RTU carries 8 data bits
  std::optional<int> stop_bits;
  int timeout_ms = 500;
  // The quiet wanted on the line after a failed transaction; unset in the file: timeout_ms.
  int recovery_ms = 500;
  // Tries of a failed transaction again within the same poll.
  int retries = 0;
  // Reopening a lost port: the first wait, doubled after each failed try up to the limit.
  int reconnect_ms = 100;
  int reconnect_max_ms = 5000;
  SimLineConfig sim;
};

struct ThresholdConfig {
  int level = 0;
  float value = 0.0f;  // raw, as the device checks it
  AlarmRule rule;
};

// What the settings' thresholdSetting entry of a key names its alarm; empty: not given.
struct AlarmNames {
  std::string signal_name;  // SignalName
  std::string alarm_id;     // NMAlarmID
};

struct DeviceConfig {
  std::size_t index = 0;  // place in "devices"
  std::string type;
  std::string line;
  int slave = 1;
  std::uint32_t data_id = 0;
  int poll_interval_ms = 1000;
  // Failed polls in a row after which the device is offline, and how often an offline device is
  // polled.
  int offline_after = 3;
  int offline_probe_ms = 10000;
  // The device's own, else its line's.
  int retries = 0;
  Json::Value settings{Json::objectValue};  // handed to InitSetting as written
  std::map<std::string, ThresholdConfig> thresholds;
  int offline_alarm_level = 0;  // 0: no unit-down alarm
  // For display only: a shown value is the raw one times scale, followed by the unit.
  double scale = 1.0;
  std::string unit;
  std::map<std::string, AlarmNames> alarm_names;  // by threshold key
  Json::Value entry;                              // the whole entry, handed to Init
};

struct Config {
  std::string file_name;  // as given, for messages
  std::string history;    // the history's file as written; empty: none
  HistoryOptions history_options;
  std::map<std::string, LineConfig> lines;
  std::vector<DeviceConfig> devices;
  std::optional<HttpConfig> http;  // the built-in web server; none: no server
  std::optional<MqttConfig> mqtt;  // the broker to publish to; none: no publishing
};

inline constexpr std::size_t kMaxConfigBytes = 1024 * 1024;
inline constexpr int kMinPollIntervalMs = 1;
inline constexpr int kMaxPollIntervalMs = 24 * 60 * 60 * 1000;
inline constexpr int kMaxOfflineProbeMs = 600000;
inline constexpr int kMaxRetries = 5;
// The baud rates a serial line may run at.
inline constexpr int kLineBauds[] = {1200,  2400,   4800,   9600,   19200, 38400,
                                     57600, 115200, 230400, 460800, 921600};
inline constexpr int kMaxAlarmAfter = 1000;  // raise_after and clear_after, in checks
inline constexpr std::size_t kMaxUnitBytes = 16;

// Parses and checks a configuration text; file_name only names it in messages.
Config parse_config(const std::string& text, const std::string& file_name);

// Reads the file (at most kMaxConfigBytes) and parses it.
Config read_config_file(const std::string& path);

// A value as messages show it: a scalar as written (a long string cut), a container by its kind.
std::string describe_config_value(const Json::Value& value);

// The path of a history file named in the configuration: relative to the file's folder.
std::string resolve_beside(const std::string& config_path, const std::string& name);
