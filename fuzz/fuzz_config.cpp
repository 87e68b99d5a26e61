// Fuzz body: arbitrary bytes as smdhost's configuration file. Bad input must end in a ConfigError
// whose one-line message names the file; a configuration that is accepted must hold everything
// the host relies on without checking again (lines that exist, unit addresses, ranges, ids).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "fuzz/fuzz_support.h"
#include "runner/config/config.h"

namespace {

// Defined before kPrefix, which is built from it when the file's constants are initialised in
// order. It is handed to parse_config and then expected back in config.file_name.
const std::string kFileName = "fuzz.json";
const std::string kPrefix = "smdhost: " + kFileName + ": ";

// Whether text is well-formed UTF-8 with no control character: something a terminal shows as one
// line. Decoding is left to a strict check of lead and continuation bytes.
bool is_one_printable_line(const std::string& text) {
  // Read as unsigned: where plain char is signed, bytes from 0x80 up would be negative and fall
  // under the control-character test below.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c < 0x20 || c == 0x7F) return false;
    std::size_t length = 1;
    // Lead bytes start at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
    } else if (c >= 0x80) {
      // Reached by 0x80-0xC1 and 0xF5-0xFF: a continuation byte with no lead, or a byte that
      // starts no valid sequence.
      return false;
    }
    // Must come before the loop, which reads s[i + k]. A text ending in a lone 0xC3 has i + 2 > n
    // and is refused without reading past its end.
    if (i + length > n) return false;
    for (std::size_t k = 1; k < length; ++k) {
      // A continuation byte has the top bits 10: 0xA9 & 0xC0 is 0x80 and passes, 0x41 & 0xC0 is
      // 0x40 and fails.
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

bool is_known_baud(int baud) {
  for (int b : {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600}) {
    if (baud == b) return true;
  }
  return false;
}

// Takes the map key and its entry. Baud, parity, data bits and stop bits may be left unset, so
// each is tested only when present; the timings always hold a value and are checked as they are.
void require_line_holds(const std::string& name, const LineConfig& line) {
  fuzz::require(!name.empty() && line.name == name, "a line is stored under its own non-empty name");
  fuzz::require(!line.port.empty(), "a line has a port");
  // Compares both ways: the flag with another port fails, and so does port "sim" without the flag.
  fuzz::require(line.builtin_sim == (line.port == "sim"), "the builtin simulator is port \"sim\"");
  fuzz::require(!line.baud || is_known_baud(*line.baud), "a line's baud rate is a known one");
  fuzz::require(!line.parity || *line.parity == 'N' || *line.parity == 'E' || *line.parity == 'O',
                "parity is N, E or O");
  fuzz::require(!line.data_bits || (*line.data_bits >= 5 && *line.data_bits <= 8),
                "data bits are 5-8");
  fuzz::require(!line.stop_bits || *line.stop_bits == 1 || *line.stop_bits == 2,
                "stop bits are 1 or 2");
  fuzz::require(line.timeout_ms >= 1 && line.timeout_ms <= 60000, "the timeout is 1-60000 ms");
  fuzz::require(line.recovery_ms >= 0 && line.recovery_ms <= 60000,
                "the quiet after a failure is 0-60000 ms");
  fuzz::require(line.reconnect_ms >= 1 && line.reconnect_ms <= 60000,
                "the first reconnect wait is 1-60000 ms");
  // A first wait of 1000 ms with a longest of 500 fails; equal waits pass.
  fuzz::require(line.reconnect_max_ms >= line.reconnect_ms && line.reconnect_max_ms <= 600000,
                "the longest reconnect wait is at least the first and at most 600000 ms");
  const SimLineConfig& sim = line.sim;
  fuzz::require(sim.slow_reply_ms >= 0 && sim.slow_reply_ms <= 60000, "slow_reply_ms is 0-60000");
  if (!line.builtin_sim) {
    fuzz::require(sim.faults.empty() && sim.registers.empty(),
                  "only the builtin simulator has a script");
  }
  for (const SimFaultStep& step : sim.faults) {
    fuzz::require(step.from_cycle >= 1, "a fault starts at cycle 1 or later");
    // A fault without to_cycle passes. With one, cycles 3 to 3 pass and 3 to 2 fail.
    fuzz::require(!step.to_cycle || *step.to_cycle >= step.from_cycle,
                  "a fault does not end before it starts");
  }
  for (const SimRegisterStep& step : sim.registers) {
    // The index counts from zero, so 48 is the last word.
    fuzz::require(step.index >= 0 && step.index < 49, "a scripted word is one of the 49");
    fuzz::require(step.from_cycle >= 1, "a scripted word starts at cycle 1 or later");
  }
}

// Goes through lines, then devices, then the simulator scripts. The scripts come last because they
// are looked up in the set of units that the device loop fills.
void require_config_holds(const Config& config) {
  fuzz::require(config.file_name == kFileName, "the configuration keeps its file's name");
  fuzz::require(!config.devices.empty(), "there is at least one device");
  for (const auto& [name, line] : config.lines) require_line_holds(name, line);

  std::set<std::uint32_t> data_ids;
  // Keyed by line and address together: address 5 may appear on two lines, but a second 5 on the
  // same line makes insert report false.
  std::set<std::pair<std::string, int>> units;
  for (std::size_t i = 0; i < config.devices.size(); ++i) {
    const DeviceConfig& device = config.devices[i];
    fuzz::require(device.index == i, "a device knows its place in the list");
    fuzz::require(!device.type.empty(), "a device has a type");
    fuzz::require(config.lines.count(device.line) == 1, "a device's line exists");
    // The range Modbus gives to single units; 0 is its broadcast address, which no unit answers.
    fuzz::require(device.slave >= 1 && device.slave <= 247, "a unit address is 1-247");
    fuzz::require(data_ids.insert(device.data_id).second, "data ids are unique in the file");
    fuzz::require(units.insert({device.line, device.slave}).second,
                  "a unit address is unique on its line");
    fuzz::require(device.poll_interval_ms >= kMinPollIntervalMs &&
                      device.poll_interval_ms <= kMaxPollIntervalMs,
                  "the poll interval is in range");
    fuzz::require(device.settings.isObject(), "the settings are an object");
    // isObject is tested first because looking up a member by name is only valid on an object or
    // null. A missing member reads as an empty string, which cannot match the non-empty type.
    fuzz::require(device.entry.isObject() && device.entry["type"].asString() == device.type &&
                      device.entry["line"].asString() == device.line,
                  "Init gets the device's own entry");
    for (const auto& [key, threshold] : device.thresholds) {
      fuzz::require(threshold.level >= 0 && threshold.level <= 255, "a threshold level is 0-255");
      // Rules out NaN as well as the infinities; every ordered comparison with NaN is false.
      fuzz::require(std::isfinite(threshold.value), "a threshold value is a finite number");
      fuzz::require(std::isfinite(threshold.rule.hysteresis) && threshold.rule.hysteresis >= 0.0f,
                    "a hysteresis is a finite number 0 or more");
      fuzz::require(threshold.rule.raise_after >= 1 && threshold.rule.raise_after <= 1000 &&
                        threshold.rule.clear_after >= 1 && threshold.rule.clear_after <= 1000,
                    "raise and clear counts are 1-1000");
      fuzz::require(key != kOfflineKey, "no threshold takes the unit-down alarm's key");
    }
    fuzz::require(device.offline_alarm_level >= 0 && device.offline_alarm_level <= 255,
                  "the unit-down alarm's level is 0-255");
    // Negative scales pass.
    fuzz::require(std::isfinite(device.scale) && device.scale != 0.0, "a scale is finite, not 0");
    // Counts bytes, not characters: "°C" takes 3 in UTF-8.
    fuzz::require(device.unit.size() <= kMaxUnitBytes, "a unit is at most 16 bytes");
  }
  // The simulator serves only the units its line's devices poll, so a script naming any other
  // slave would act on nothing.
  for (const auto& [name, line] : config.lines) {
    for (const SimFaultStep& step : line.sim.faults) {
      fuzz::require(units.count({name, step.slave}) == 1, "a fault names a unit on its line");
    }
    for (const SimRegisterStep& step : line.sim.registers) {
      fuzz::require(units.count({name, step.slave}) == 1, "a scripted word names a unit on its line");
    }
  }
}

}  // namespace

// An input ends in one of two ways: a refusal whose message is checked, or a configuration whose
// contents are.
int fuzz_one(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Config config;
  try {
    // Handlers are tried in order, so ConfigError has to stand ahead of the general
    // std::exception.
    config = parse_config(text, kFileName);
  } catch (const ConfigError& refused) {
    const std::string message = refused.what();
    // rfind with position 0 matches only at the start. The size must exceed the prefix, so a
    // message with no reason after it fails.
    fuzz::require(message.rfind(kPrefix, 0) == 0 && message.size() > kPrefix.size(),
                  "a refusal starts with the program and the file, then says why");
    if (!is_one_printable_line(message)) {
      std::fprintf(stderr, "fuzz: message: %s\n", message.c_str());
      fuzz::require(false, "a refusal is one printable line of UTF-8");
    }
    return 0;
  } catch (const std::exception& other) {
    std::fprintf(stderr, "fuzz: thrown: %s\n", other.what());
    fuzz::require(false, "bad input ends in a ConfigError and nothing else");
  }
  // Outside the try, so that an exception raised while checking is not taken for one from
  // parse_config.
  require_config_holds(config);
  return 0;
}
