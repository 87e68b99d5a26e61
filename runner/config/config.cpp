// smdhost's configuration schema: the file, and every member of its document, each wrong value
// reported with the file, the path inside it and what was wanted.
#include "runner/config/config.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include <json/writer.h>

#include "runner/config/config_checker.h"
#include "runner/output/bounded_file.h"
#include "runner/output/safe_text.h"
#include "runner/output/utf8.h"
#include "tq580/tq580_registers.h"

namespace {

// Counted in bytes of the raw string, before escaping, so the quoted text in a message can come
// out longer than this.
constexpr std::size_t kQuoteLimit = 40;

// A value as a message shows it: scalars as written, containers by kind.
std::string describe(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return "null";
    case Json::booleanValue:
      return value.asBool() ? "true" : "false";
    case Json::intValue:
      return std::to_string(value.asLargestInt());
    case Json::uintValue:
      return std::to_string(value.asLargestUInt());
    case Json::realValue: {
      std::ostringstream out;
      // Seventeen significant digits tell any two doubles apart, so a value just beside a whole
      // number is not shown as that number.
      out.precision(17);
      out << value.asDouble();
      // Text made of digits and a sign alone gets ".0" added, so 4800 becomes 4800.0. Text such as
      // 0.5 or 1e+20 holds another character and stays as it is.
      std::string text = out.str();
      // 4800.0 was written as a fraction: show it as one
      if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
      return text;
    }
    case Json::stringValue: {
      std::string text = value.asString();
      bool cut = false;
      if (text.size() > kQuoteLimit) {
        // The string is longer than the limit here, so text[end] is a valid read. With a
        // three-byte character in bytes 39 to 41, byte 40 is a continuation byte, end steps back
        // to 39, and the whole character is dropped instead of being split.
        std::size_t end = kQuoteLimit;
        // never cut a UTF-8 sequence in two
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        text.resize(end);
        cut = true;
      }
      // each control character as a \u escape, as the message spells the path before it
      std::string quoted;
      append_json_string(quoted, text, JsonEscapes::code_points);
      // The dots go in front of the last character, the closing quote, so they read as part of the
      // shortened string. Cutting before escaping means that an escape sequence is never cut in
      // half either.
      if (cut) quoted.insert(quoted.size() - 1, "...");
      return quoted;
    }
    case Json::arrayValue:
      return "an array";
    case Json::objectValue:
      return "an object";
  }
  return "a value";
}

std::string at(const std::string& path, std::size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

using Checker = ConfigChecker;

constexpr const auto& kBauds = kLineBauds;

// Looks the name up in kSimFaultNames and collects the names it passes on the way. A match returns
// early, so whenever the message is built the list is complete. Nothing is returned after
// check.fail, so this function, like the other parsers here, relies on fail not returning.
SimFault fault_named(const Checker& check, const Json::Value& value, const std::string& path) {
  std::string names;
  for (const auto& [fault, name] : kSimFaultNames) {
    if (value.isString() && value.asString() == name) return fault;
    names += std::string(names.empty() ? "" : ", ") + name;
  }
  check.fail(path, "expected one of " + names + ", got " + describe(value));
}

// Starts from the defaults of SimLineConfig and overwrites the members that are present. Slave
// numbers are checked only for their range here, because the devices have not been read yet;
// parse_config later checks that each scripted slave belongs to a device on the line.
SimLineConfig parse_sim(const Checker& check, const Json::Value& value, const std::string& path) {
  check.object(value, path);
  check.only_members(value, path,
                     {"paced", "drift", "seed", "slow_reply_ms", "faults", "registers"});
  SimLineConfig sim;
  if (const auto* v = check.optional(value, "paced"))
    sim.paced = check.boolean(*v, config_join(path, "paced"));
  if (const auto* v = check.optional(value, "drift"))
    sim.drift = check.boolean(*v, config_join(path, "drift"));
  if (const auto* v = check.optional(value, "seed")) {
    // The upper bound is the largest 32-bit unsigned value, so the cast loses nothing.
    sim.seed = static_cast<unsigned>(check.integer(*v, config_join(path, "seed"), 0, 4294967295LL));
  }
  if (const auto* v = check.optional(value, "slow_reply_ms")) {
    sim.slow_reply_ms =
        static_cast<int>(check.integer(*v, config_join(path, "slow_reply_ms"), 0, 60000));
  }
  if (const auto* v = check.optional(value, "faults")) {
    const std::string list_path = config_join(path, "faults");
    if (!v->isArray()) check.fail(list_path, "expected an array, got " + describe(*v));
    for (Json::ArrayIndex i = 0; i < v->size(); ++i) {
      const std::string p = at(list_path, i);
      const Json::Value& entry = check.object((*v)[i], p);
      check.only_members(entry, p, {"slave", "fault", "from_cycle", "to_cycle"});
      SimFaultStep step;
      step.slave = static_cast<int>(check.integer(
          check.required(entry, "slave", p, "an integer 1-247"), config_join(p, "slave"), 1, 247));
      step.fault = fault_named(check, check.required(entry, "fault", p, "a fault name"),
                               config_join(p, "fault"));
      if (const auto* f = check.optional(entry, "from_cycle")) {
        step.from_cycle = check.integer(*f, config_join(p, "from_cycle"), 1, 2147483647);
      }
      if (const auto* t = check.optional(entry, "to_cycle")) {
        // The lower bound is the step's own from_cycle, which must therefore be read first. With
        // from_cycle 5, a to_cycle of 5 is accepted and 4 is refused; without a from_cycle the
        // bound is the default 1.
        step.to_cycle = check.integer(*t, config_join(p, "to_cycle"), step.from_cycle, 2147483647);
      }
      sim.faults.push_back(step);
    }
  }
  if (const auto* v = check.optional(value, "registers")) {
    const std::string list_path = config_join(path, "registers");
    if (!v->isArray()) check.fail(list_path, "expected an array, got " + describe(*v));
    for (Json::ArrayIndex i = 0; i < v->size(); ++i) {
      const std::string p = at(list_path, i);
      const Json::Value& entry = check.object((*v)[i], p);
      check.only_members(entry, p, {"slave", "index", "value", "from_cycle"});
      SimRegisterStep step;
      step.slave = static_cast<int>(check.integer(
          check.required(entry, "slave", p, "an integer 1-247"), config_join(p, "slave"), 1, 247));
      // The accepted range follows kTq580RegisterCount, while the "0-48" in the message is plain
      // text. Change the two together.
      step.index =
          static_cast<int>(check.integer(check.required(entry, "index", p, "an integer 0-48"),
                                         config_join(p, "index"), 0, kTq580RegisterCount - 1));
      // The range check comes before the narrowing, so a value such as 65536 is refused and cannot
      // wrap to 0.
      step.value = static_cast<std::uint16_t>(
          check.integer(check.required(entry, "value", p, "an integer 0-65535"),
                        config_join(p, "value"), 0, 65535));
      if (const auto* f = check.optional(entry, "from_cycle")) {
        step.from_cycle = check.integer(*f, config_join(p, "from_cycle"), 1, 2147483647);
      }
      sim.registers.push_back(step);
    }
  }
  return sim;
}

// The order of the steps matters. The port comes first, because builtin_sim and network decide
// which other members are allowed; transport comes before connect_timeout_ms, timeout_ms before
// recovery_ms, and reconnect_ms before reconnect_max_ms, since each later one is checked against,
// or defaults from, the earlier one.
LineConfig parse_line(const Checker& check, const std::string& name, const Json::Value& value,
                      const std::string& path) {
  check.object(value, path);
  check.only_members(
      value, path,
      {"port", "baud", "parity", "data_bits", "stop_bits", "timeout_ms", "recovery_ms", "retries",
       "reconnect_ms", "reconnect_max_ms", "transport", "connect_timeout_ms", "sim"});
  LineConfig line;
  line.name = name;
  line.port = check.string(
      check.required(value, "port", path, "a device path, \"tcp://HOST:PORT\" or \"sim\""),
      config_join(path, "port"));
  // Only the exact text "sim" selects the simulator. Other text that is_network_port does not
  // claim is kept as a device path and is not checked further here.
  line.builtin_sim = line.port == "sim";
  if (is_network_port(line.port)) {
    std::string why;
    line.network = parse_network_port(line.port, why);
    if (!line.network) {
      check.fail(config_join(path, "port"),
                 "expected tcp://HOST:PORT, got " + describe(Json::Value(line.port)) + ": " + why);
    }
    // The serial framing of a network line is the device server's, set on the server itself.
    for (const char* serial : {"baud", "parity", "data_bits", "stop_bits"}) {
      // Presence alone is the error, whatever the value is, so these four stay unset on a network
      // line.
      if (check.optional(value, serial) != nullptr) {
        check.fail(config_join(path, serial),
                   std::string("a tcp:// line has no ") + serial +
                       " of its own: the device server's serial port has it; set it there");
      }
    }
  }
  if (const auto* v = check.optional(value, "transport")) {
    const std::string p = config_join(path, "transport");
    if (!line.network && !line.builtin_sim) {
      check.fail(p,
                 "a serial port carries RTU frames; transport is for tcp:// lines and the "
                 "built-in simulator");
    }
    // A value that is not a string becomes empty text, matches neither name and ends in the
    // message below, which still shows the original value.
    const std::string t = v->isString() ? v->asString() : std::string();
    if (t == "rtu") {
      line.transport = LineTransport::rtu;
    } else if (t == "modbus_tcp") {
      line.transport = LineTransport::modbus_tcp;
    } else {
      check.fail(p, "expected \"rtu\" or \"modbus_tcp\", got " + describe(*v));
    }
  }
  if (const auto* v = check.optional(value, "connect_timeout_ms")) {
    const std::string p = config_join(path, "connect_timeout_ms");
    // The simulator accepts this member only if a transport was given, so line.transport must
    // already be settled at this point.
    if (!line.network && !(line.builtin_sim && line.transport)) {
      check.fail(p, "only a tcp:// line (or the simulator with a transport) connects");
    }
    line.connect_timeout_ms = static_cast<int>(check.integer(*v, p, 1, 60000));
  }
  if (const auto* v = check.optional(value, "baud")) {
    const std::string p = config_join(path, "baud");
    std::string list;
    for (int b : kBauds) list += (list.empty() ? "" : ", ") + std::to_string(b);
    bool known = false;
    // isInt guards the asInt calls, which throw in JsonCpp when the number does not fit an int. An
    // oversized number or a string therefore ends in the list of accepted rates instead of a
    // conversion error.
    if (is_config_integer(*v) && v->isInt()) {
      for (int b : kBauds) known = known || v->asInt() == b;
    }
    if (!known) check.fail(p, "expected one of " + list + ", got " + describe(*v));
    line.baud = v->asInt();
  }
  if (const auto* v = check.optional(value, "parity")) {
    const std::string s = v->isString() ? v->asString() : std::string();
    // The comparison is case-sensitive, so "n" is refused. Past this test the string has exactly
    // one character, which makes s[0] below valid.
    if (s != "N" && s != "E" && s != "O") {
      check.fail(config_join(path, "parity"),
                 "expected \"N\", \"E\" or \"O\", got " + describe(*v));
    }
    line.parity = s[0];
  }
  if (const auto* v = check.optional(value, "data_bits")) {
    if (!is_config_integer(*v) || v->asLargestInt() != 8) {
      check.fail(config_join(path, "data_bits"),
                 "expected 8 (Modbus RTU carries 8 data bits), got " + describe(*v));
    }
    // The one accepted value is still stored, because an unset data_bits means something else:
    // what the line's devices ask for.
    line.data_bits = 8;
  }
  if (const auto* v = check.optional(value, "stop_bits")) {
    line.stop_bits = static_cast<int>(check.integer(*v, config_join(path, "stop_bits"), 1, 2));
  }
  if (const auto* v = check.optional(value, "timeout_ms")) {
    line.timeout_ms =
        static_cast<int>(check.integer(*v, config_join(path, "timeout_ms"), 1, 60000));
  }
  // Replaces the struct's fixed default, so that recovery follows a timeout given in the file:
  // timeout_ms 800 without recovery_ms gives 800 for both. An explicit recovery_ms may be 0, which
  // timeout_ms may not.
  line.recovery_ms = line.timeout_ms;
  if (const auto* v = check.optional(value, "recovery_ms")) {
    line.recovery_ms =
        static_cast<int>(check.integer(*v, config_join(path, "recovery_ms"), 0, 60000));
  }
  if (const auto* v = check.optional(value, "retries")) {
    line.retries =
        static_cast<int>(check.integer(*v, config_join(path, "retries"), 0, kMaxRetries));
  }
  if (const auto* v = check.optional(value, "reconnect_ms")) {
    line.reconnect_ms =
        static_cast<int>(check.integer(*v, config_join(path, "reconnect_ms"), 1, 60000));
  }
  // Keeps the limit from falling below the first wait when the file gives only reconnect_ms: 8000
  // lifts the default limit of 5000 to 8000, while 200 leaves it at 5000. An explicit limit below
  // the first wait is refused instead of lifted.
  line.reconnect_max_ms = std::max(line.reconnect_max_ms, line.reconnect_ms);
  if (const auto* v = check.optional(value, "reconnect_max_ms")) {
    line.reconnect_max_ms = static_cast<int>(
        check.integer(*v, config_join(path, "reconnect_max_ms"), line.reconnect_ms, 600000));
  }
  if (const auto* v = check.optional(value, "sim")) {
    // Other lines keep empty fault and register lists because of this test, so the slave check at
    // the end of parse_config has nothing to do for them.
    if (!line.builtin_sim) {
      check.fail(config_join(path, "sim"), "simulator options need \"port\": \"sim\"");
    }
    line.sim = parse_sim(check, *v, config_join(path, "sim"));
  }
  return line;
}

// Level and value are required. The other three members belong to the alarm rule and keep
// AlarmRule's defaults when the file leaves them out.
ThresholdConfig parse_threshold(const Checker& check, const Json::Value& value,
                                const std::string& path) {
  check.object(value, path);
  check.only_members(value, path, {"level", "value", "hysteresis", "raise_after", "clear_after"});
  ThresholdConfig threshold;
  threshold.level =
      static_cast<int>(check.integer(check.required(value, "level", path, "an integer 0-255"),
                                     config_join(path, "level"), 0, 255));
  threshold.value =
      check.real(check.required(value, "value", path, "a number"), config_join(path, "value"));
  if (const auto* v = check.optional(value, "hysteresis")) {
    const std::string p = config_join(path, "hysteresis");
    const float h = check.real(*v, p);
    // Zero is accepted; only a negative band is refused.
    if (h < 0.0f) check.fail(p, "expected a number 0 or more, got " + describe(*v));
    threshold.rule.hysteresis = h;
  }
  if (const auto* v = check.optional(value, "raise_after")) {
    threshold.rule.raise_after =
        static_cast<int>(check.integer(*v, config_join(path, "raise_after"), 1, kMaxAlarmAfter));
  }
  if (const auto* v = check.optional(value, "clear_after")) {
    threshold.rule.clear_after =
        static_cast<int>(check.integer(*v, config_join(path, "clear_after"), 1, kMaxAlarmAfter));
  }
  return threshold;
}

// Gives a null pointer for a missing name and adds nothing to the object. JsonCpp's find accepts
// only an object or null here, so callers make sure of the kind first.
const Json::Value* find_member(const Json::Value& object, const char* name) {
  return object.find(name, name + std::strlen(name));
}

// The names the settings' thresholdSetting table gives each key's alarm. The settings go to the
// device as written, so an entry or a name that is not of the expected kind is passed over here.
std::map<std::string, AlarmNames> alarm_names(const Json::Value& settings) {
  std::map<std::string, AlarmNames> names;
  const Json::Value* table = find_member(settings, "thresholdSetting");
  if (table == nullptr || !table->isObject()) return names;
  for (const std::string& key : table->getMemberNames()) {
    const Json::Value& entry = (*table)[key];
    if (!entry.isObject()) continue;
    // A missing name and one that is not a string both come back as empty text, which AlarmNames
    // uses for "not given".
    const auto text = [&entry](const char* name) {
      const Json::Value* v = find_member(entry, name);
      return v != nullptr && v->isString() ? v->asString() : std::string();
    };
    AlarmNames n{text("SignalName"), text("NMAlarmID")};
    // A key with neither name gets no entry, so a lookup in this map has to cope with an absent
    // key. One name is enough for an entry; the other then stays empty.
    if (!n.signal_name.empty() || !n.alarm_id.empty()) names[key] = std::move(n);
  }
  return names;
}

// Checks one entry on its own. What depends on the rest of the document is left to parse_config:
// that the line exists, that data_id and slave are not taken, and the retries, which are allowed
// as a member here but read there because their default is the line's.
DeviceConfig parse_device(const Checker& check, const Json::Value& value, std::size_t index,
                          const std::string& path) {
  check.object(value, path);
  check.only_members(
      value, path,
      {"type", "line", "slave", "data_id", "poll_interval_ms", "offline_after", "offline_probe_ms",
       "retries", "settings", "thresholds", "offline_alarm_level", "scale", "unit"});
  DeviceConfig device;
  device.index = index;
  device.entry = value;
  device.type =
      check.string(check.required(value, "type", path, "a device type"), config_join(path, "type"));
  device.line =
      check.string(check.required(value, "line", path, "a line name"), config_join(path, "line"));
  device.slave =
      static_cast<int>(check.integer(check.required(value, "slave", path, "an integer 1-247"),
                                     config_join(path, "slave"), 1, 247));
  device.data_id = static_cast<std::uint32_t>(
      check.integer(check.required(value, "data_id", path, "an integer 0-4294967295"),
                    config_join(path, "data_id"), 0, 4294967295LL));
  if (const auto* v = check.optional(value, "poll_interval_ms")) {
    device.poll_interval_ms = static_cast<int>(check.integer(
        *v, config_join(path, "poll_interval_ms"), kMinPollIntervalMs, kMaxPollIntervalMs));
  }
  if (const auto* v = check.optional(value, "offline_after")) {
    device.offline_after =
        static_cast<int>(check.integer(*v, config_join(path, "offline_after"), 1, 1000));
  }
  // The default is ten poll intervals, capped: 1000 ms gives 10000, while the longest interval,
  // 86400000 ms, would give 864000000 and is cut to 600000. It needs poll_interval_ms to be read
  // already. An explicit value has the same cap but is not tied to the interval, so it may be
  // shorter.
  device.offline_probe_ms =
      static_cast<int>(std::min<long long>(10LL * device.poll_interval_ms, kMaxOfflineProbeMs));
  if (const auto* v = check.optional(value, "offline_probe_ms")) {
    device.offline_probe_ms = static_cast<int>(
        check.integer(*v, config_join(path, "offline_probe_ms"), 1, kMaxOfflineProbeMs));
  }
  if (const auto* v = check.optional(value, "settings")) {
    device.settings = check.object(*v, config_join(path, "settings"));
  }
  if (const auto* v = check.optional(value, "thresholds")) {
    const std::string tp = config_join(path, "thresholds");
    check.object(*v, tp);
    for (const std::string& key : v->getMemberNames()) {
      // Threshold keys and the unit-down alarm would otherwise share this one key.
      if (key == kOfflineKey) {
        check.fail(config_join(tp, key),
                   "the key offline is the unit-down alarm; its level is the "
                   "device's offline_alarm_level");
      }
      device.thresholds[key] = parse_threshold(check, (*v)[key], config_join(tp, key));
    }
  }
  if (const auto* v = check.optional(value, "offline_alarm_level")) {
    device.offline_alarm_level =
        static_cast<int>(check.integer(*v, config_join(path, "offline_alarm_level"), 0, 255));
  }
  if (const auto* v = check.optional(value, "scale")) {
    const std::string p = config_join(path, "scale");
    // The result of check.real serves only for the test; the stored scale is read from the JSON
    // value again. Zero is refused because it would show every reading as 0.
    if (check.real(*v, p) == 0.0f) {
      check.fail(p, "expected a number other than 0, got " + describe(*v));
    }
    // kept as a double: with a float 0.1, 263 would show as 26.300001
    device.scale = v->asDouble();
  }
  if (const auto* v = check.optional(value, "unit")) {
    // The limit counts bytes, not characters: "°C" takes three in UTF-8. An empty unit passes and
    // is treated like a missing one.
    if (!v->isString() || v->asString().size() > kMaxUnitBytes) {
      check.fail(config_join(path, "unit"), "expected a string of at most " +
                                                std::to_string(kMaxUnitBytes) + " bytes, got " +
                                                describe(*v));
    }
    device.unit = v->asString();
  }
  // Runs after the settings are stored. Without a settings member they are still an empty object,
  // which the lookup inside accepts and which gives an empty map.
  device.alarm_names = alarm_names(device.settings);
  return device;
}

}  // namespace

// Opens the file-local describe to other sources, so that their messages show values in the same
// form.
std::string describe_config_value(const Json::Value& value) { return describe(value); }

// Builds the Config in dependency order and leaves by an exception at the first wrong value, so a
// caller never receives a half-checked one. Lines come before devices, which look up their line
// and inherit from it. The display entries, the check of the simulator's script and the MQTT part
// follow once all devices are known.
Config parse_config(const std::string& text, const std::string& file_name) {
  // Tested before parsing, and needed here as well as in read_config_file, since a caller can pass
  // text that did not come through that function.
  if (text.size() > kMaxConfigBytes) {
    throw config_error(file_name, "",
                       "file is " + std::to_string(text.size()) +
                           " bytes, more than the limit of " + std::to_string(kMaxConfigBytes));
  }
  const Json::Value root = parse_strict_json(text, file_name);
  const Checker check(file_name);
  if (!root.isObject()) check.fail("", "expected an object at the top, got " + describe(root));
  check.only_members(root, "", {"history", "lines", "devices", "http", "mqtt"});

  Config config;
  config.file_name = file_name;
  if (const auto* v = check.optional(root, "history")) {
    HistoryConfig history = parse_history(*v, file_name);
    config.history = std::move(history.file);
    config.history_options = history.options;
  }
  if (const auto* v = check.optional(root, "http")) config.http = parse_http(*v, file_name);

  // An empty object passes at this point, but a configuration without lines still fails: at least
  // one device is required, and its line will not be found.
  const Json::Value& lines =
      check.object(check.required(root, "lines", "", "an object of lines"), "lines");
  for (const std::string& name : lines.getMemberNames()) {
    const std::string path = config_join("lines", name);
    if (name.empty()) check.fail(path, "a line needs a non-empty name");
    // it names the line in every event, topic and thread; one that acts on a terminal is hostile
    if (holds_control_character(name)) {
      check.fail(
          path, "a line name must not hold control characters, got " + describe(Json::Value(name)));
    }
    config.lines[name] = parse_line(check, name, lines[name], path);
  }

  const Json::Value& devices = check.required(root, "devices", "", "an array of devices");
  if (!devices.isArray()) check.fail("devices", "expected an array, got " + describe(devices));
  if (devices.empty()) check.fail("devices", "expected at least one device");
  // Both maps hold the index of the device that first took the id or the slave, so the message
  // about a duplicate can point to it.
  std::map<std::uint32_t, std::size_t> by_data_id;
  std::map<std::pair<std::string, int>, std::size_t> by_slave;
  for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
    const std::string path = at("devices", i);
    DeviceConfig device = parse_device(check, devices[i], i, path);
    const auto line = config.lines.find(device.line);
    if (line == config.lines.end()) {
      std::string names;
      for (const auto& l : config.lines) names += (names.empty() ? "" : ", ") + l.first;
      check.fail(config_join(path, "line"),
                 "unknown line " + describe(Json::Value(device.line)) +
                     (names.empty() ? " (no lines are defined)" : " (lines: " + names + ")"));
    }
    // The line's count is the default and the device's own replaces it, even with 0: on a line
    // with 2 retries, a device without the member gets 2 and one with "retries": 0 gets none.
    device.retries = line->second.retries;
    if (const auto* v = check.optional(devices[i], "retries")) {
      device.retries =
          static_cast<int>(check.integer(*v, config_join(path, "retries"), 0, kMaxRetries));
    }
    // emplace leaves an existing entry alone and returns it. If devices[0] and devices[3] both use
    // id 7, the error is placed at devices[3] and names devices[0].
    const auto id = by_data_id.emplace(device.data_id, i);
    if (!id.second) {
      check.fail(config_join(path, "data_id"), "data id " + std::to_string(device.data_id) +
                                                   " is already used by " +
                                                   at("devices", id.first->second));
    }
    // The key is the pair of line and slave, so the same slave number may appear on two different
    // lines. The map is used again below for the simulator's script.
    const auto slave = by_slave.emplace(std::make_pair(device.line, device.slave), i);
    if (!slave.second) {
      check.fail(config_join(path, "slave"), "slave " + std::to_string(device.slave) + " on line " +
                                                 describe(Json::Value(device.line)) +
                                                 " is already used by " +
                                                 at("devices", slave.first->second));
    }
    // The device is moved from here, so nothing may read it afterwards in this pass. The two maps
    // keep their own copies of the keys.
    config.devices.push_back(std::move(device));
  }

  // The page and the metrics show a device's values as its own members say, unless an entry of
  // http.channels says otherwise.
  if (config.http) {
    for (const DeviceConfig& d : config.devices) {
      // A device with scale 1 and no unit gets no entry, whether it left the members out or wrote
      // those values. Data ids were found unique above, so no entry overwrites another device's.
      if (d.scale != 1.0 || !d.unit.empty()) {
        config.http->device_display[d.data_id] = ChannelDisplay{d.data_id, "", d.scale, d.unit};
      }
    }
  }

  // The simulator's script may only name units that the line's devices poll.
  for (const auto& named : config.lines) {
    // Plain references, because the lambda below captures name and C++17 does not let a lambda
    // capture a structured binding.
    const std::string& name = named.first;
    const LineConfig& line = named.second;
    const auto check_slave = [&](int s, const std::string& p) {
      // Needs by_slave to be complete, so this check cannot move into parse_line. A slave that
      // exists only on another line is refused too, as the line's name is part of the key.
      if (by_slave.count({name, s}) == 0) {
        check.fail(p, "no device on line " + describe(Json::Value(name)) + " has slave " +
                          std::to_string(s));
      }
    };
    const std::string sim_path = config_join(config_join("lines", name), "sim");
    for (std::size_t i = 0; i < line.sim.faults.size(); ++i) {
      check_slave(line.sim.faults[i].slave,
                  config_join(at(config_join(sim_path, "faults"), i), "slave"));
    }
    for (std::size_t i = 0; i < line.sim.registers.size(); ++i) {
      check_slave(line.sim.registers[i].slave,
                  config_join(at(config_join(sim_path, "registers"), i), "slave"));
    }
  }
  // Comes last because parse_mqtt is given the configuration built so far, with its lines, devices
  // and web server already in place.
  if (const auto* v = check.optional(root, "mqtt")) config.mqtt = parse_mqtt(*v, config);
  return config;
}

// The try block covers the reading alone. Errors from parse_config pass through unchanged, already
// carrying the file name and the path inside the document.
Config read_config_file(const std::string& path) {
  std::string text;
  try {
    text = read_bounded_file(path, kMaxConfigBytes);
  } catch (const FileReadError& e) {
    // Only the limit can be named here, as the bounded read does not hand over the full size.
    // Other read failures keep the reader's own text behind the program's name.
    if (e.cause() == FileReadError::Cause::too_large) {
      throw config_error(
          path, "", "file is more than the limit of " + std::to_string(kMaxConfigBytes) + " bytes");
    }
    throw ConfigError(std::string("smdhost: ") + e.what());
  }
  return parse_config(text, path);
}

// With the configuration at /etc/smd/host.json, the name "log.db" becomes /etc/smd/log.db. An
// absolute name is returned as it is. A configuration given as plain "host.json" has no folder
// part, so the name also stays unchanged and is relative to the working directory, like the
// configuration file itself.
std::string resolve_beside(const std::string& config_path, const std::string& name) {
  const std::filesystem::path file(name);
  if (file.is_absolute()) return name;
  const std::filesystem::path folder = std::filesystem::path(config_path).parent_path();
  if (folder.empty()) return name;
  return (folder / file).string();
}
