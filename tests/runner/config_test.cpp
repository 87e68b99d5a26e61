// smdhost's configuration reader: every bad file gives its one exact message (cases as data
// files under configs/bad with the expected lines in expected.txt), and good files, the shipped
// examples among them, read into the values smdhost runs with.
#include "runner/config/config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path kBadConfigs = fs::path(RUNNER_TEST_DATA) / "configs" / "bad";

// Binary mode keeps the bytes as stored, line ends included, so that columns and sizes in messages
// match the file. A file that can't be opened gives an empty string rather than an exception; the
// caller then fails on the message it compares.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Turns the outcome of a parse into one string to compare. The values read are dropped, and
// "(accepted)" can't be mistaken for a message, since every expected one begins with "smdhost: ".
// An exception of another type isn't caught here and fails the test that called.
std::string error_of(const std::string& text, const std::string& name) {
  try {
    parse_config(text, name);
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "(accepted)";
}

// The file is relative to kBadConfigs and doubles as the name given to parse_config; expected is
// the whole line, with the "smdhost: " prefix and that name still in it.
struct BadCase {
  std::string file;
  std::string expected;
};

// expected.txt holds the lines smdhost prints, one a case; each names its file.
std::vector<BadCase> bad_cases() {
  std::vector<BadCase> cases;
  std::ifstream in(kBadConfigs / "expected.txt");
  for (std::string line; std::getline(in, line);) {
    const std::string prefix = "smdhost: ";
    // The search starts after the prefix because the prefix holds a ": " of its own. For "smdhost:
    // deep.json: nested" it starts at 9 and finds 18, so the file is the 9 characters between
    // them, "deep.json".
    const auto end = line.find(": ", prefix.size());
    cases.push_back({line.substr(prefix.size(), end - prefix.size()), line});
  }
  return cases;
}

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of BadCase.
// Failures then show the file's name instead of the raw bytes of the struct.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.file; }

class BadConfig : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadConfig, GivesItsMessage) {
  const BadCase& c = GetParam();
  // The bare file name, not the full path, is passed as the name to report, so the expected lines
  // hold wherever the source tree lies.
  EXPECT_EQ(error_of(read_file(kBadConfigs / c.file), c.file), c.expected);
}

// bad_cases() runs while gtest registers the tests, before any test body, so a line added to
// expected.txt becomes a test of its own with no change here.
INSTANTIATE_TEST_SUITE_P(Files, BadConfig, ::testing::ValuesIn(bad_cases()),
                         [](const auto& param_info) {
                           // gtest takes only letters, digits and underscores in a test name:
                           // "too-deep.json" would become "too_deep". Names that differ only in
                           // their punctuation would collide, and gtest refuses duplicates.
                           std::string name = fs::path(param_info.param.file).stem().string();
                           for (char& ch : name) {
                             // std::isalnum is undefined for negative values other than EOF, which
                             // a plain char can hold for bytes above 0x7f; hence the cast.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// The check in the other direction from BadConfig, which only visits files that are listed. A
// .json file added without its line would otherwise never be tested, and if expected.txt couldn't
// be read, each .json file would be reported here.
TEST(BadConfigFiles, EveryFileHasItsExpectedMessage) {
  std::set<std::string> listed;
  for (const BadCase& c : bad_cases()) listed.insert(c.file);
  for (const auto& entry : fs::directory_iterator(kBadConfigs)) {
    // expected.txt lies in the same folder and has no message of its own.
    if (entry.path().extension() != ".json") continue;
    EXPECT_EQ(listed.count(entry.path().filename().string()), 1U) << entry.path();
  }
}

// Cases that are easier made than stored.
TEST(BadConfigText, LimitsOfTheText) {
  // The outer object and 70 arrays make 71 levels. The brackets are balanced, so depth is the only
  // thing wrong with the syntax.
  const std::string deep = "{\"lines\":" + std::string(70, '[') + std::string(70, ']') + "}";
  EXPECT_EQ(error_of(deep, "deep.json"), "smdhost: deep.json: nested deeper than 64 levels");

  // The bad byte follows two spaces, "lines" in quotes, a colon, a space, a brace, a space, a
  // quote and "caf": 17 characters, so it stands in column 18 of the second line.
  const std::string latin1 = "{\n  \"lines\": { \"caf\xe9\": { \"port\": \"sim\" } }\n}";
  EXPECT_EQ(error_of(latin1, "latin1.json"),
            "smdhost: latin1.json: line 2, column 18: not UTF-8 text (byte 0xe9)");
  // an encoded surrogate is not UTF-8 either
  EXPECT_EQ(error_of("{\"a\xed\xa0\x80\": 1}", "s.json"),
            "smdhost: s.json: line 1, column 4: not UTF-8 text (byte 0xed)");

  // One byte over is the smallest size refused. The text is in memory, so the message can give its
  // exact size, unlike the one for a file read from disk. The size is reported even though blanks
  // alone are no JSON value either.
  const std::string big(kMaxConfigBytes + 1, ' ');
  EXPECT_EQ(error_of(big, "big.json"),
            "smdhost: big.json: file is 1048577 bytes, more than the limit of 1048576");
}

TEST(BadConfigText, FilesThatCannotBeRead) {
  // The process id keeps test runs at the same time out of each other's folder. The folder serves
  // all three cases: it holds the missing name, is itself the path that is no file, and then holds
  // the file that is too big.
  const fs::path dir = fs::temp_directory_path() / ("smdhost-config-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string missing = (dir / "missing.json").string();
  try {
    read_config_file(missing);
    // Reached only when nothing was thrown; without it, a read that succeeded would pass
    // unnoticed.
    ADD_FAILURE() << "a missing file was read";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()),
              "smdhost: " + missing + ": cannot read: No such file or directory");
  }
  try {
    read_config_file(dir.string());
    ADD_FAILURE() << "a folder was read";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), "smdhost: " + dir.string() + ": cannot read: Is a directory");
  }
  const fs::path big = dir / "big.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
  // so the file is complete before it is read.
  std::ofstream(big) << std::string(kMaxConfigBytes + 10, ' ');
  try {
    read_config_file(big.string());
    ADD_FAILURE() << "a file over the limit was read";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()),
              "smdhost: " + big.string() + ": file is more than the limit of 1048576 bytes");
  }
  // The checks above are of the kind that lets a test go on after a failure, so a wrong message
  // still leads to this cleanup.
  fs::remove_all(dir);
}

// Checks that the demo's numbers fit together, not just that it parses: its script has to raise,
// hold and clear the alarm and take the second unit offline and back. A change to a threshold, a
// probe time or a step in demo.json can fail here although the file is still valid.
TEST(GoodConfig, DemoReadsWithItsScript) {
  const Config config = read_config_file(std::string(EXAMPLES_DIR) + "/demo.json");
  ASSERT_EQ(config.devices.size(), 2U);
  const DeviceConfig& device = config.devices[0];
  EXPECT_EQ(device.type, "tq580");
  EXPECT_EQ(device.data_id, 12U);
  EXPECT_EQ(device.settings["appSetting"]["b_mode"].asString(), "3");
  EXPECT_EQ(device.alarm_names.at("value_1").alarm_id, "0418001");
  EXPECT_EQ(device.unit, "°C");
  ASSERT_EQ(device.thresholds.count("value_1"), 1U);
  const ThresholdConfig& threshold = device.thresholds.at("value_1");
  EXPECT_EQ(threshold.level, 2);
  EXPECT_EQ(threshold.value, 300.0f);
  // With no hysteresis the clear point would equal the threshold, no value could lie between them,
  // and held below could never become true.
  ASSERT_GT(threshold.rule.hysteresis, 0.0f);
  const float clear_point = threshold.value - threshold.rule.hysteresis;

  const LineConfig& line = config.lines.at(device.line);
  EXPECT_TRUE(line.builtin_sim);
  EXPECT_FALSE(line.baud) << "the demo's line takes its framing from the device";
  // Within the demo's five cycles the threshold is crossed, a value between it and the clear
  // point holds the alarm, and one at or below the clear point ends it.
  bool above = false, held = false, cleared = false;
  // The flags can only be set in the order above, held, cleared, following the order of the
  // script's steps. With a clear point of 295, the values 310, 298, 290 set one each; 310 followed
  // directly by 290 sets only the first, because nothing held the alarm in between.
  for (const SimRegisterStep& step : line.sim.registers) {
    if (step.index != 0 || step.from_cycle > 5) continue;
    const float v = step.value;
    if (v > threshold.value) above = true;
    if (above && !cleared && v <= threshold.value && v > clear_point) held = true;
    if (held && v <= clear_point) cleared = true;
  }
  EXPECT_TRUE(above && held && cleared);
  // the second unit goes offline and comes back within them too, with its unit-down alarm, and
  // warns of a key it lacks
  const DeviceConfig& silent = config.devices[1];
  EXPECT_GT(silent.offline_alarm_level, 0);
  ASSERT_EQ(line.sim.faults.size(), 1U);
  const SimFaultStep& fault = line.sim.faults[0];
  EXPECT_EQ(fault.slave, silent.slave);
  EXPECT_EQ(fault.fault, SimFault::silent);
  // Both ends of a fault count, so cycles 2 to 4 are three silent cycles, just enough for an
  // offline_after of 3. A fault without an end would give a length that can't match: from cycle 2,
  // 0 - 2 + 1 is -1.
  EXPECT_EQ(fault.to_cycle.value_or(0) - fault.from_cycle + 1, silent.offline_after);
  // Ending by cycle 4 leaves the fifth cycle of the demo for the unit to answer again.
  EXPECT_LE(fault.to_cycle.value_or(0), 4);
  // A probe interval longer than the poll interval could put the first try after the fault beyond
  // the demo's last cycle.
  EXPECT_LE(silent.offline_probe_ms, silent.poll_interval_ms);
  EXPECT_EQ(silent.thresholds.count("value_14"), 1U);
  ASSERT_TRUE(config.http);
  EXPECT_EQ(config.http->listen, "127.0.0.1:8580");
  EXPECT_TRUE(config.http->loopback);
  EXPECT_EQ(config.http->display_of(12, "value_1").scale, 0.1) << "the device's own display";
}

TEST(GoodConfig, RealLineExampleAndDefaults) {
  const std::string path = std::string(EXAMPLES_DIR) + "/rs485.json";
  const Config config = read_config_file(path);
  ASSERT_EQ(config.lines.count("rs485-1"), 1U);
  const LineConfig& line = config.lines.at("rs485-1");
  EXPECT_FALSE(line.builtin_sim);
  EXPECT_EQ(line.port, "/dev/ttyUSB0");
  EXPECT_EQ(line.parity, 'E');
  EXPECT_EQ(line.stop_bits, 1);
  // The history's name stays as written in the file; it is placed in the configuration's folder
  // only by resolve_beside, unlike the files of the mqtt member, which parse_config itself
  // resolves.
  EXPECT_EQ(config.history, "tq580-history.sqlite");
  EXPECT_EQ(resolve_beside(path, config.history),
            std::string(EXAMPLES_DIR) + "/tq580-history.sqlite");

  // what a minimal file leaves to the defaults
  const Config minimal = parse_config(
      R"({"lines": {"a": {"port": "/dev/ttyS0"}},
          "devices": [{"type": "tq580", "line": "a", "slave": 7, "data_id": 4294967295}]})",
      "minimal.json");
  const LineConfig& a = minimal.lines.at("a");
  // Framing that the file leaves out has to stay unset rather than take a default here, since the
  // line can then take it from the device. The one check fails if any of the four is set.
  EXPECT_FALSE(a.baud || a.parity || a.data_bits || a.stop_bits);
  EXPECT_EQ(a.timeout_ms, 500);
  const DeviceConfig& d = minimal.devices[0];
  // The largest unsigned 32-bit value, which a signed int couldn't hold.
  EXPECT_EQ(d.data_id, 4294967295U);
  EXPECT_EQ(d.poll_interval_ms, 1000);
  EXPECT_TRUE(d.settings.isObject() && d.settings.empty());
  // The device's JSON object is kept beside the values read from it.
  EXPECT_EQ(d.entry["slave"].asInt(), 7);
  // A configuration named without a folder leaves a relative name as it is, and an absolute name
  // ignores the configuration's folder.
  EXPECT_EQ(resolve_beside("minimal.json", "h.sqlite"), "h.sqlite");
  EXPECT_EQ(resolve_beside("/etc/smd/minimal.json", "/var/h.sqlite"), "/var/h.sqlite");
}

TEST(GoodConfig, NetworkLineExampleAndDefaults) {
  const Config config = read_config_file(std::string(EXAMPLES_DIR) + "/tcp.json");
  const LineConfig& server = config.lines.at("server-1");
  ASSERT_TRUE(server.network);
  EXPECT_EQ(server.network->host, "192.0.2.10");
  EXPECT_EQ(server.network->port, 4001);
  EXPECT_EQ(server.transport, LineTransport::rtu);
  const LineConfig& gateway = config.lines.at("gateway-1");
  ASSERT_TRUE(gateway.network);
  EXPECT_EQ(gateway.network->port, 502);
  EXPECT_EQ(gateway.transport, LineTransport::modbus_tcp);

  const Config minimal = parse_config(
      R"({"lines": {"a": {"port": "tcp://[fe80::1]:4001"}, "b": {"port": "tcp://gw-2.site:502"}},
          "devices": [{"type": "tq580", "line": "a", "slave": 1, "data_id": 1},
                      {"type": "tq580", "line": "b", "slave": 1, "data_id": 2}]})",
      "minimal.json");
  const LineConfig& a = minimal.lines.at("a");
  ASSERT_TRUE(a.network);
  EXPECT_EQ(a.network->host, "fe80::1");
  // The host is stored without brackets, and they are put back when it is shown with its port: an
  // IPv6 address has colons of its own, so the port couldn't be told apart without them.
  EXPECT_EQ(network_port_text(*a.network), "[fe80::1]:4001");
  EXPECT_FALSE(a.transport);  // RTU
  EXPECT_EQ(a.connect_timeout_ms, 3000);
  EXPECT_FALSE(a.baud || a.parity || a.data_bits || a.stop_bits);
  EXPECT_EQ(minimal.lines.at("b").network->host, "gw-2.site");
}

TEST(GoodConfig, MqttExampleDefaultsAndFilesBesideTheConfiguration) {
  const std::string path = std::string(EXAMPLES_DIR) + "/mqtt.json";
  const Config example = read_config_file(path);
  ASSERT_TRUE(example.mqtt);
  char host[256] = {};
  // One byte less than the buffer is offered, and the buffer starts zeroed, so the name ends in a
  // zero even if it is cut. The defaults expected below are built from this machine's name and so
  // hold on any host.
  gethostname(host, sizeof host - 1);
  const MqttConfig& m = *example.mqtt;
  EXPECT_EQ(m.host, "127.0.0.1");
  EXPECT_EQ(m.port, 1883);
  EXPECT_EQ(m.client_id, std::string("smdhost-") + host);
  EXPECT_EQ(m.topic_prefix, std::string("smd/") + host);
  EXPECT_EQ(m.qos, 1);
  EXPECT_EQ(m.keepalive_s, 30);
  EXPECT_TRUE(m.discovery);
  EXPECT_EQ(m.queue_limit, 10000U);
  EXPECT_FALSE(m.tls);
  EXPECT_TRUE(m.password_file.empty());
  // the example keeps history, so that nothing is lost while its broker is away
  EXPECT_FALSE(example.history.empty());

  // The name given to parse_config also decides where relative files lie: with /etc/smd/gw.json,
  // "pw" becomes /etc/smd/pw, while the absolute /etc/ca.pem is left alone. The text comes from
  // memory, so that path need not exist.
  const Config set = parse_config(
      R"({"lines": {"a": {"port": "/dev/ttyS0"}},
          "devices": [{"type": "tq580", "line": "a", "slave": 1, "data_id": 1}],
          "mqtt": {"host": "broker", "port": 8883, "client_id": "gw", "topic_prefix": "plant/gw",
                   "qos": 0, "keepalive_s": 5, "username": "u", "password_file": "pw",
                   "tls": {"ca_file": "/etc/ca.pem", "cert_file": "c.pem", "key_file": "k.pem"},
                   "queue_limit": 3, "reconnect_ms": 40000}})",
      "/etc/smd/gw.json");
  const MqttConfig& s = *set.mqtt;
  EXPECT_EQ(s.topic_prefix, "plant/gw");
  EXPECT_EQ(s.qos, 0);
  EXPECT_EQ(s.password_file, "/etc/smd/pw");
  ASSERT_TRUE(s.tls);
  EXPECT_EQ(s.tls->ca_file, "/etc/ca.pem");
  EXPECT_EQ(s.tls->cert_file, "/etc/smd/c.pem");
  EXPECT_EQ(s.tls->key_file, "/etc/smd/k.pem");
  EXPECT_EQ(s.queue_limit, 3U);
  // the longest wait is never shorter than the first
  EXPECT_EQ(s.reconnect_max_ms, 40000);
}

TEST(GoodConfig, QuietAfterAFailureIsTheLinesTimeoutUnlessSet) {
  const Config config = parse_config(
      R"({"lines": {"a": {"port": "/dev/ttyS0", "timeout_ms": 250},
                    "b": {"port": "/dev/ttyS1", "timeout_ms": 250, "recovery_ms": 0}},
          "devices": [{"type": "tq580", "line": "a", "slave": 1, "data_id": 1},
                      {"type": "tq580", "line": "b", "slave": 1, "data_id": 2}]})",
      "recovery.json");
  EXPECT_EQ(config.lines.at("a").recovery_ms, 250);
  // An explicit 0 is a setting and must not be taken for an absent member, which would give 250 as
  // on line a.
  EXPECT_EQ(config.lines.at("b").recovery_ms, 0);
}

// The history's string form is its file with the defaults; the object form sets each member.
TEST(GoodConfig, HistoryMemberFormsAndDefaults) {
  // The member is pasted into the text as raw JSON, so a case in string form has to bring its own
  // quotes. The rest is a minimal configuration that is valid by itself, leaving the history as
  // the only thing that varies.
  const auto history_of = [](const std::string& member) {
    return parse_config(R"({"history": )" + member + R"(, "lines": {"a": {"port": "/dev/ttyS0"}},
                            "devices": [{"type": "tq580", "line": "a", "slave": 1, "data_id": 1}]})",
                        "history.json");
  };
  struct Case {
    const char* member;
    std::string file;
    int keep_days;
    std::optional<std::int64_t> max_mb;
    int rollup_keep_days;
  };
  // The first two rows show that both forms give the same defaults. In the last, keep_days of
  // 36500 is longer than the rollup default, which still stays at 3650.
  const Case cases[] = {
      {R"("h.sqlite")", "h.sqlite", 30, std::nullopt, 3650},
      {R"({"file": "h.sqlite"})", "h.sqlite", 30, std::nullopt, 3650},
      {R"({"file": "/var/lib/smd/h.sqlite", "keep_days": 7, "max_mb": 2048,
           "rollup_keep_days": 365})",
       "/var/lib/smd/h.sqlite", 7, 2048, 365},
      {R"({"file": "h.sqlite", "keep_days": 36500, "max_mb": 1048576})", "h.sqlite", 36500,
       1048576, 3650},
  };
  for (const Case& c : cases) {
    const Config config = history_of(c.member);
    // The member is added to each message because all cases share these lines, and a failure would
    // otherwise not say which one it was.
    EXPECT_EQ(config.history, c.file) << c.member;
    EXPECT_EQ(config.history_options.keep_days, c.keep_days) << c.member;
    EXPECT_EQ(config.history_options.max_mb, c.max_mb) << c.member;
    EXPECT_EQ(config.history_options.rollup_keep_days, c.rollup_keep_days) << c.member;
  }
}

// The full example in the README is what a user copies first: it must read, and say what it shows.
TEST(GoodConfig, ReadmeExampleReads) {
  const std::string readme = read_file(README_FILE);
  // Looking for the heading first keeps a JSON block earlier in the README from being taken for
  // the example.
  const auto section = readme.find("## The configuration file");
  ASSERT_NE(section, std::string::npos);
  const auto begin = readme.find("```json\n", section);
  ASSERT_NE(begin, std::string::npos);
  // The opening fence "```json\n" is 8 characters long; starting behind it keeps the search from
  // finding the fence itself. With begin at 100 and end at 500, the example is the 392 characters
  // from 108.
  const auto end = readme.find("```", begin + 8);
  const Config config = parse_config(readme.substr(begin + 8, end - begin - 8), "README.md");
  EXPECT_EQ(config.devices.size(), 3U);
  EXPECT_EQ(config.lines.at("rs485-1").parity, 'E');
  EXPECT_EQ(config.lines.at("sim").sim.faults.at(0).fault, SimFault::silent);
}

TEST(GoodConfig, AlarmMembersAndTheirDefaults) {
  const Config config = parse_config(R"({"lines": {"a": {"port": "/dev/ttyS0"}}, "devices": [
      {"type": "tq580", "line": "a", "slave": 1, "data_id": 1,
       "offline_alarm_level": 3, "scale": 0.1, "unit": "°C",
       "settings": {"thresholdSetting": {
         "value_1": {"SignalName": "机房温度1", "NMAlarmID": "0418001"},
         "value_2": {"SignalName": "机房温度2", "NMAlarmID": 418002},
         "value_3": "not an entry", "value_4": {"ID": "004"}}},
       "thresholds": {"value_1": {"level": 2, "value": 300, "hysteresis": 5, "raise_after": 3,
                                  "clear_after": 1000},
                      "value_2": {"level": 1, "value": 280}}},
      {"type": "tq580", "line": "a", "slave": 2, "data_id": 2}]})",
                                     "alarms.json");
  const DeviceConfig& d = config.devices[0];
  EXPECT_EQ(d.offline_alarm_level, 3);
  EXPECT_EQ(d.scale, 0.1);
  EXPECT_EQ(d.unit, "°C");
  const AlarmRule& rule = d.thresholds.at("value_1").rule;
  EXPECT_EQ(rule.hysteresis, 5.0f);
  EXPECT_EQ(rule.raise_after, 3);
  EXPECT_EQ(rule.clear_after, 1000);
  // This threshold gives only its level and value, so it shows the defaults of the rule: no
  // hysteresis, and a count of one for raising and for clearing.
  const AlarmRule& plain = d.thresholds.at("value_2").rule;
  EXPECT_EQ(plain.hysteresis, 0.0f);
  EXPECT_EQ(plain.raise_after, 1);
  EXPECT_EQ(plain.clear_after, 1);
  // names as the settings give them; what is not text is left out
  ASSERT_EQ(d.alarm_names.size(), 2u);
  EXPECT_EQ(d.alarm_names.at("value_1").signal_name, "机房温度1");
  EXPECT_EQ(d.alarm_names.at("value_1").alarm_id, "0418001");
  EXPECT_EQ(d.alarm_names.at("value_2").signal_name, "机房温度2");
  // An NMAlarmID given as the number 418002 isn't turned into text. The entry stays for its
  // SignalName with an empty id, whereas value_3, which is no object, and value_4, which has
  // neither member, are dropped; so two names are left of four.
  EXPECT_EQ(d.alarm_names.at("value_2").alarm_id, "");

  const DeviceConfig& bare = config.devices[1];
  EXPECT_EQ(bare.offline_alarm_level, 0);
  EXPECT_EQ(bare.scale, 1.0);
  EXPECT_EQ(bare.unit, "");
  EXPECT_TRUE(bare.alarm_names.empty());
}

// One device's scale and unit serve every way of showing its values; an entry of http.channels
// still decides for the page and the metrics where it applies.
TEST(GoodConfig, PageDisplayIsTheDevicesOwnUnlessAnEntrySaysOtherwise) {
  const Config config = parse_config(R"({"lines": {"a": {"port": "/dev/ttyS0"}}, "devices": [
      {"type": "tq580", "line": "a", "slave": 1, "data_id": 1, "scale": 0.1, "unit": "°C",
       "offline_alarm_level": 2},
      {"type": "tq580", "line": "a", "slave": 2, "data_id": 2, "scale": 0.5},
      {"type": "tq580", "line": "a", "slave": 3, "data_id": 3}],
    "http": {"channels": [{"data_id": 2, "key": "value_2", "scale": 2, "unit": "K"}]}})",
                                     "display.json");
  const HttpConfig& http = *config.http;
  struct Case {
    std::uint32_t data_id;
    const char* key;
    double scale;
    const char* unit;
  };
  // An entry applies to its exact data_id and key: device 2 shows value_2 with the entry's 2 and
  // "K", but value_1 with its own 0.5. The key "offline" doesn't take the device's display: device
  // 1 gives 1.0 and no unit there, not 0.1 and °C.
  const Case cases[] = {
      {1, "value_1", 0.1, "°C"}, {2, "value_1", 0.5, ""}, {2, "value_2", 2.0, "K"},
      {3, "value_1", 1.0, ""},   {1, "offline", 1.0, ""},
  };
  for (const Case& c : cases) {
    const ChannelDisplay shown = http.display_of(c.data_id, c.key);
    EXPECT_EQ(shown.scale, c.scale) << c.data_id << " " << c.key;
    EXPECT_EQ(shown.unit, c.unit) << c.data_id << " " << c.key;
  }
}

// Retries come from the line unless the device sets its own; an offline device is probed every
// ten poll intervals unless it says otherwise, never less often than every ten minutes.
TEST(GoodConfig, RetriesAndOfflineMembers) {
  const Config config = parse_config(
      R"({"lines": {"a": {"port": "/dev/ttyS0", "retries": 2, "data_bits": 8}},
          "devices": [{"type": "tq580", "line": "a", "slave": 1, "data_id": 1},
                      {"type": "tq580", "line": "a", "slave": 2, "data_id": 2, "retries": 0,
                       "poll_interval_ms": 100000, "offline_after": 1000},
                      {"type": "tq580", "line": "a", "slave": 3, "data_id": 3,
                       "poll_interval_ms": 100, "offline_probe_ms": 250}]})",
      "link.json");
  const auto& d = config.devices;
  EXPECT_EQ(config.lines.at("a").data_bits, 8);
  EXPECT_EQ(d[0].retries, 2);
  EXPECT_EQ(d[0].offline_after, 3);
  // Ten times the default poll interval of 1000 ms.
  EXPECT_EQ(d[0].offline_probe_ms, 10000);
  // The device's own 0 counts as set, so the line's 2 retries don't apply.
  EXPECT_EQ(d[1].retries, 0);
  EXPECT_EQ(d[1].offline_after, 1000);
  // Ten intervals of 100000 ms would be 1000000, so the upper bound of ten minutes, 600000 ms,
  // takes over.
  EXPECT_EQ(d[1].offline_probe_ms, 600000);
  // The device's own figure wins over the ten intervals, which would be 1000 ms here.
  EXPECT_EQ(d[2].offline_probe_ms, 250);
}

TEST(GoodConfig, SimulatorScript) {
  const Config config = parse_config(R"({
    "lines": {"sim": {"port": "sim", "sim": {"paced": true, "drift": false, "seed": 9,
      "slow_reply_ms": 300,
      "faults": [{"slave": 2, "fault": "bad_crc", "from_cycle": 3, "to_cycle": 4},
                 {"slave": 2, "fault": "port_gone", "from_cycle": 8}],
      "registers": [{"slave": 2, "index": 48, "value": 65535}]}}},
    "devices": [{"type": "tq580", "line": "sim", "slave": 2, "data_id": 0}]})",
                                     "script.json");
  const SimLineConfig& sim = config.lines.at("sim").sim;
  EXPECT_TRUE(sim.paced);
  EXPECT_FALSE(sim.drift);
  EXPECT_EQ(sim.seed, 9U);
  EXPECT_EQ(sim.slow_reply_ms, 300);
  // Both faults name the same slave; they stay separate steps in the order written, which the
  // indexes below rely on.
  ASSERT_EQ(sim.faults.size(), 2U);
  EXPECT_EQ(sim.faults[0].fault, SimFault::bad_crc);
  EXPECT_EQ(sim.faults[0].from_cycle, 3);
  EXPECT_EQ(sim.faults[0].to_cycle, 4);
  EXPECT_EQ(sim.faults[1].fault, SimFault::port_gone);
  EXPECT_FALSE(sim.faults[1].to_cycle) << "no to_cycle: the fault stays on";
  ASSERT_EQ(sim.registers.size(), 1U);
  EXPECT_EQ(sim.registers[0].index, 48);
  EXPECT_EQ(sim.registers[0].value, 65535);
  // The step gives no from_cycle, so it applies from the first cycle, and cycles count from 1.
  EXPECT_EQ(sim.registers[0].from_cycle, 1);
}

}  // namespace
