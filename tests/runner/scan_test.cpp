// `smdhost scan` run as a child against a bus: it finds exactly the units that answer at the
// framing they answer at, takes no stray or late reply for a unit, stops on SIGINT or SIGTERM with
// what it found, refuses a port another smdhost holds and bad arguments, and prints a
// configuration that polls the units it found.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/smd_sp_device.h"
#include "runner/config/config.h"
#include "runner/scan/bus_scan.h"
#include "runner/scan/scan_options.h"
#include "runner/scan/scan_report.h"
#include "runner_support.h"
#include "tests/support/child_process.h"
#include "tests/support/pty_bus.h"

namespace {

using runner_test::TempDir;
using std::chrono::milliseconds;
using test_support::BusFraming;
using test_support::BusUnitMode;
using test_support::Child;
using test_support::PtyBus;

// The list is taken by value, so the program path can go in front as argv[0] without touching the
// caller's list: {"--config", "c.json"} becomes the program, "--config", "c.json".
std::vector<std::string> smdhost(std::vector<std::string> args) {
  args.insert(args.begin(), SMDHOST_PROGRAM);
  return args;
}

// Puts the subcommand in front of the options and lets smdhost() put the program before that, so
// the order of the two insertions gives: program, "scan", options. The result holds the exit
// status and both output streams.
test_support::Result scan(std::vector<std::string> args) {
  args.insert(args.begin(), "scan");
  return test_support::run(smdhost(args));
}

// The units of the "found slave N, FRAMING: words ..." lines: address to framing and words.
struct Found {
  std::string framing;
  std::vector<long> words;
};
// Keyed by address, so a unit printed at several framings keeps just the last line printed for it.
// A test that scans several framings therefore sees the final one here.
std::map<int, Found> found_units(const std::string& out) {
  std::map<int, Found> units;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Lines about replies not taken begin with "slave 5, ..." and the configuration begins with a
    // brace, so neither passes for a found unit.
    if (line.rfind("found slave ", 0) != 0) continue;
    const auto comma = line.find(", ");
    const auto colon = line.find(": ");
    Found f;
    f.framing = line.substr(comma + 2, colon - comma - 2);
    std::istringstream words(line.substr(colon + 2));
    // Reading ends at the first token that is not a whole number, or at the end of the line.
    for (long w; words >> w;) f.words.push_back(w);
    // The prefix "found slave " is 12 characters long. In "found slave 7, 8E1 at 4800 baud: 10 20"
    // the comma is at 13, so the address is one character from position 12, which gives 7, and the
    // words are 10 and 20.
    units[std::stoi(line.substr(12, comma - 12))] = f;
  }
  return units;
}

// Drops framing and words, so that a test can compare the addresses alone with a literal set.
std::set<int> slaves_of(const std::map<int, Found>& units) {
  std::set<int> slaves;
  for (const auto& [slave, unit] : units) slaves.insert(slave);
  return slaves;
}

// The configuration printed at the end of standard output, parsed.
Json::Value fragment(const std::string& out) {
  // The brace must stand alone on its line and follow a newline. Output that starts with the brace
  // is not matched, so a caller with such text has to put a newline in front.
  const auto start = out.find("\n{\n");
  Json::Value value;
  // With no configuration the value stays null, which fragment_slaves() turns into an empty set
  // and expect_configuration_polls() rejects with its isObject check.
  if (start == std::string::npos) return value;
  std::istringstream in(out.substr(start + 1));
  Json::CharReaderBuilder builder;
  std::string errors;
  // An EXPECT, since the fatal ASSERT macros need a function that returns void. After a parse
  // error the test goes on with whatever value was read, and is marked failed.
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors;
  return value;
}

// Being a set, the result hides order and repeats in the device list. A null configuration gives
// an empty set.
std::set<int> fragment_slaves(const Json::Value& config) {
  std::set<int> slaves;
  for (const Json::Value& device : config["devices"]) slaves.insert(device["slave"].asInt());
  return slaves;
}

// The path in "tq580-sim: serving units 1,2 on PATH (4800 baud 8E1, ...)".
std::string served_path(Child& sim) {
  // Waiting for this line also waits for the simulator to be ready to serve. If it ends without a
  // line, the text is empty and so is the returned path, which the callers can check.
  const std::string line = sim.line().value_or("");
  const auto on = line.find(" on ");
  // Searching from the right finds the last parenthesis that follows a blank, and the check below
  // wants it after " on ". For "... on /dev/pts/4 (4800 baud 8E1)" the path starts 4 characters
  // past the start of " on " and ends at the blank: /dev/pts/4.
  const auto paren = line.rfind(" (");
  if (on == std::string::npos || paren == std::string::npos || paren < on) return {};
  return line.substr(on + 4, paren - on - 4);
}

// Each address gets an option of its own: {2, 5} gives --no-drift --slave 2 --slave 5. Without
// --no-drift the words polled later could differ from those the scan printed, and
// expect_configuration_polls() would fail.
std::vector<std::string> sim_units(const std::vector<int>& slaves) {
  std::vector<std::string> argv{TQ580_SIM_PROGRAM, "--no-drift"};
  for (int s : slaves) {
    argv.push_back("--slave");
    argv.push_back(std::to_string(s));
  }
  return argv;
}

// The configuration the scan printed, pasted into a file: smdhost polls each unit found, and its
// records carry the words the scan showed (the simulator's words do not drift).
void expect_configuration_polls(const std::map<int, Found>& units, const std::string& out) {
  // Needs the simulator still running and the scan already ended, because the smdhost started
  // below opens the same port.
  const Json::Value config = fragment(out);
  ASSERT_TRUE(config.isObject()) << out;
  EXPECT_EQ(fragment_slaves(config), slaves_of(units));
  TempDir dir;
  const std::string file =
      dir.write("pasted.json", Json::writeString(Json::StreamWriterBuilder(), config));
  const test_support::Result polled =
      test_support::run(smdhost({"--config", file, "--cycles", "2", "--json"}));
  // The asserts leave just this function, not the calling test, so callers make it their last
  // step.
  ASSERT_TRUE(polled.exited(0)) << polled.how() << "\n" << polled.err;
  std::map<int, int> records;
  std::istringstream in(polled.out);
  for (std::string line; std::getline(in, line);) {
    Json::Value event;
    std::istringstream one(line);
    Json::CharReaderBuilder builder;
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(builder, one, &event, &errors)) << line;
    // The JSON output carries other events besides records, for instance those of a line; they are
    // parsed but not counted.
    if (event["event"].asString() != "record") continue;
    const int slave = event["data_id"].asInt();  // the configuration's data id is the address
    ++records[slave];
    // Has to be fatal: units.at() below would throw for an address the scan did not find.
    ASSERT_EQ(units.count(slave), 1u) << line;
    // Compares as many registers as the scan printed, and each index is the same position in both
    // lists.
    for (std::size_t i = 0; i < units.at(slave).words.size(); ++i) {
      EXPECT_EQ(event["regs"][static_cast<Json::ArrayIndex>(i)].asInt64(), units.at(slave).words[i])
          << line;
    }
  }
  // Two cycles must give two records for each unit, so units 2, 5 and 9 expect {2:2, 5:2, 9:2}.
  // Comparing whole maps also catches a unit that was never polled, which would have no entry in
  // records.
  std::map<int, int> expected;
  for (const auto& [slave, unit] : units) expected[slave] = 2;
  EXPECT_EQ(records, expected) << polled.out;
}

// The exit code has a meaning just for a process that ended by itself. One killed by a signal
// gives false whatever code is asked for.
bool exited(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// --- The command line -------------------------------------------------------------------------

TEST(ScanOptions, DefaultsScanEveryAddressAtTheUnitsOwnFramingInUnderAMinute) {
  ScanOptions options;
  ASSERT_TRUE(parse_scan_options({"--port", "/dev/ttyUSB0"}, options));
  ASSERT_EQ(options.framings.size(), 1u);
  EXPECT_EQ(options.slaves.size(), 247u);
  EXPECT_EQ(options.slaves.front(), 1);
  EXPECT_EQ(options.slaves.back(), 247);
  // For 247 addresses at one framing, a minute leaves about 242 ms an address, so a longer default
  // timeout or a second default framing can break this bound.
  EXPECT_LT(scan_estimate(options), std::chrono::seconds(60));

  // the framing is the one the plug-in's device asks its line for
  const std::unique_ptr<SMDSPDevice> device(
      runner_test::tq580_plugin().provider("tq580")->create());
  ASSERT_TRUE(device);
  EXPECT_EQ(device->baud_rate_, options.framings[0].baud);
  EXPECT_EQ(device->serial_option_, SERIAL_8E1);
  EXPECT_EQ(options.framings[0], kTq580Framing);
}

TEST(ScanOptions, ListsGiveEveryFramingInTheirOrder) {
  // Mixes the spellings --port=VALUE and --baud VALUE, and a lower-case parity. Two baud rates,
  // two parities and one stop bit setting make 2 x 2 x 1 = 4 framings, with the baud rate changing
  // slowest.
  ScanOptions options;
  ASSERT_TRUE(
      parse_scan_options({"--port=/dev/ttyS0", "--baud", "9600,4800", "--parity=n,E", "--stop-bits",
                          "2", "--slaves", "7,1-3,200-201", "--timeout-ms", "150"},
                         options));
  const std::vector<ScanFraming> framings{
      {9600, 'N', 2}, {9600, 'E', 2}, {4800, 'N', 2}, {4800, 'E', 2}};
  EXPECT_EQ(options.framings, framings);
  // Addresses come out ascending with the ranges expanded, whatever order they were given in:
  // 7,1-3 becomes 1, 2, 3, 7.
  EXPECT_EQ(options.slaves, (std::vector<int>{1, 2, 3, 7, 200, 201}));
  EXPECT_EQ(options.timeout, milliseconds(150));
}

// One refused command line. The message is the text that follows "smdhost: scan: " on standard
// error; the test searches for it, so the beginning of a long message is enough.
struct BadArgs {
  std::vector<std::string> args;
  std::string message;
};
// GoogleTest finds this by its name and argument types and shows the message for a failing row.
void PrintTo(const BadArgs& bad, std::ostream* os) { *os << bad.message; }

// Runs its test once for each row of kBadArgs, so a failure points at one command line.
class ScanRefusesArguments : public testing::TestWithParam<BadArgs> {};

TEST_P(ScanRefusesArguments, WithAMessageNamingTheOptionAndExitStatus2) {
  const test_support::Result result = scan(GetParam().args);
  EXPECT_TRUE(result.exited(2)) << result.how();
  EXPECT_NE(result.err.find("smdhost: scan: " + GetParam().message), std::string::npos)
      << result.err;
  // A refusal leaves standard output empty, so a reader that expects units or a configuration
  // there never gets an error text instead.
  EXPECT_EQ(result.out, "");
  // what came from the command line is escaped: nothing in it acts on a terminal
  for (char c : result.err)
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << result.err;
}

// The rows with /dev/ttyS0 expect a complaint about an argument, so arguments must be checked
// before the port is opened; that also frees them from whether the machine has such a port. The 50
// ms row follows from the wire: an 8-byte request at 8E1 takes 8 x 11 = 88 bits, about 73 ms at
// 1200 baud. The row with twenty nines exceeds a 64-bit integer and must be refused as out of
// range, not wrap round to an address.
const BadArgs kBadArgs[] = {
    {{}, "--port PORT is required"},
    {{"--port", "/dev/ttyS0", "--bogus"}, "unknown argument \"--bogus\""},
    {{"--port", "/dev/ttyS0", "extra"}, "unknown argument \"extra\""},
    {{"--port", "/dev/ttyS0", "--port", "/dev/ttyS1"}, "--port is given twice"},
    {{"--port", "/dev/ttyS0", "--baud", "4800", "--baud=9600"}, "--baud is given twice"},
    {{"--port", "/dev/ttyS0", "--timeout-ms"}, "--timeout-ms needs a value"},
    {{"--port", ""}, "--port: expected a port, got an empty one"},
    {{"--port", "/dev/ttyS0", "--baud", "4800,,9600"},
     "--baud: expected a comma-separated list, got \"4800,,9600\""},
    {{"--port", "/dev/ttyS0", "--baud", "4801"}, "--baud: expected baud rates of 1200, 2400"},
    {{"--port", "/dev/ttyS0", "--baud", "4800,4800"}, "--baud: 4800 is listed twice"},
    {{"--port", "/dev/ttyS0", "--parity", "X"}, "--parity: expected parities of N, E and O"},
    {{"--port", "/dev/ttyS0", "--parity", "even"}, "--parity: expected parities of N, E and O"},
    {{"--port", "/dev/ttyS0", "--parity", "\xff"}, "--parity: expected parities of N, E and O"},
    {{"--port", "/dev/ttyS0", "--stop-bits", "3"}, "--stop-bits: expected stop bits of 1 and 2"},
    {{"--port", "/dev/ttyS0", "--slaves", "0-10"}, "--slaves: expected addresses 1-247"},
    {{"--port", "/dev/ttyS0", "--slaves", "1-248"}, "--slaves: expected addresses 1-247"},
    {{"--port", "/dev/ttyS0", "--slaves", "-5"}, "--slaves: expected addresses 1-247"},
    {{"--port", "/dev/ttyS0", "--slaves", "1-2-3"}, "--slaves: expected addresses 1-247"},
    {{"--port", "/dev/ttyS0", "--slaves", "99999999999999999999"},
     "--slaves: expected addresses 1-247"},
    {{"--port", "/dev/ttyS0", "--slaves", "10-5"}, "--slaves: the range \"10-5\" ends before"},
    {{"--port", "/dev/ttyS0", "--slaves", "1-10,5"}, "--slaves: address 5 is listed twice"},
    {{"--port", "/dev/ttyS0", "--timeout-ms", "0"}, "--timeout-ms: expected a whole number"},
    {{"--port", "/dev/ttyS0", "--timeout-ms", "86400000"}, "--timeout-ms: expected a whole number"},
    {{"--port", "/dev/ttyS0", "--timeout-ms", "-1"}, "--timeout-ms: expected a whole number"},
    {{"--port", "/dev/ttyS0", "--timeout-ms", "1e3"}, "--timeout-ms: expected a whole number"},
    {{"--port", "/dev/ttyS0", "--baud", "1200", "--timeout-ms", "50"},
     "--timeout-ms: 50 ms is no longer than a request takes on the wire at 1200 baud"},
    {{"--port", "/dev/null"}, "--port: /dev/null is a character device that is not a terminal"},
    {{"--port", "/"}, "--port: / is a directory, not a serial port"},
    {{"--port", "/proc/version"}, "--port: /proc/version is a regular file, not a serial port"},
    {{"--port", "tcp://127.0.0.1"},
     "--port: expected tcp://HOST:PORT, got \"tcp://127.0.0.1\": the port is missing"},
    {{"--port", "tcp://127.0.0.1:502", "--baud", "9600"}, "--baud: a tcp:// port has none"},
    {{"--port", "tcp://127.0.0.1:502", "--parity", "N"}, "--parity: a tcp:// port has none"},
    {{"--port", "tcp://127.0.0.1:502", "--transport", "udp"},
     "--transport: expected rtu or modbus_tcp, got \"udp\""},
    {{"--port", "/dev/ttyS0", "--transport", "rtu"}, "--transport: a serial port carries RTU"},
    {{"--port", "tcp://no-such-host.invalid:502"},
     "tcp://no-such-host.invalid:502: cannot open the port: cannot resolve no-such-host.invalid"},
    {{"--port", "tcp://127.0.0.1:1"},
     "tcp://127.0.0.1:1: cannot open the port: Connection refused"},
    {{"--port", "/nonexistent/tty\x1b[2J\nUSB9"},
     "/nonexistent/tty\\x1b[2J\\nUSB9: cannot open the port: No such file or directory"},
    {{"--port", "/dev/ttyS0", "--slaves", std::string(100000, '7')},
     "--slaves: expected addresses 1-247"},
    {{"--port", "/nonexistent/ttyUSB9"},
     "/nonexistent/ttyUSB9: cannot open the port: No such file or directory"},
};
INSTANTIATE_TEST_SUITE_P(Scan, ScanRefusesArguments, testing::ValuesIn(kBadArgs));

// --- The configuration ------------------------------------------------------------------------

FoundUnit unit_at(int slave, ScanFraming framing) {
  // Sets just the address and the framing, which are what the configuration tests below depend on;
  // the other members keep their defaults.
  FoundUnit unit;
  unit.slave = slave;
  unit.framing = framing;
  return unit;
}

TEST(ScanFragment, APortGetsOneLineAtTheFramingMostUnitsAnswerAt) {
  // The port name holds a blank and quotation marks, so the printed JSON must escape them for the
  // port to read back unchanged below.
  ScanOptions options;
  ASSERT_TRUE(parse_scan_options(
      {"--port", "/dev/serial/by-id/usb-RS485 \"A\"", "--baud", "4800,9600", "--timeout-ms", "800"},
      options));
  // With the units listed below, 4800 baud has two (1 and 4) and 9600 has three (1, 2 and 3), so
  // the line must take 9600.
  const ScanFraming slow{4800, 'E', 1};
  const ScanFraming fast{9600, 'E', 1};
  // 1 answers at both; 2 and 3 at 9600 only; 4 at 4800 only
  const ScanFragment fragment = scan_fragment(
      options,
      {unit_at(1, slow), unit_at(4, slow), unit_at(1, fast), unit_at(2, fast), unit_at(3, fast)});
  const Config config = parse_config(fragment.json, "fragment.json");  // the strict reader
  // A line has one framing, so units found at two framings cannot share a configuration in full.
  // The check is fatal because the next statement dereferences the first line.
  ASSERT_EQ(config.lines.size(), 1u);
  const LineConfig& line = config.lines.begin()->second;
  EXPECT_EQ(line.port, options.port);
  EXPECT_EQ(line.baud, 9600);
  EXPECT_EQ(line.parity, 'E');
  EXPECT_EQ(line.stop_bits, 1);
  EXPECT_EQ(line.timeout_ms, 800);  // the scan needed longer than a line's default
  std::vector<int> slaves;
  for (const DeviceConfig& device : config.devices) {
    slaves.push_back(device.slave);
    EXPECT_EQ(device.line, line.name);
    EXPECT_EQ(device.type, "tq580");
  }
  EXPECT_EQ(slaves, (std::vector<int>{1, 2, 3}));
  // Unit 1 also answered at 4800 but is not reported as left out, since the configuration already
  // reaches it at 9600. Unit 4 has no such second answer.
  ASSERT_EQ(fragment.left_out.size(), 1u);
  EXPECT_EQ(fragment.left_out[0].slave, 4);

  // a tie goes to the framing scanned first
  const ScanFragment tie = scan_fragment(options, {unit_at(5, slow), unit_at(6, fast)});
  // One unit at each framing is a tie. The options list 4800 before 9600, so 4800 is taken.
  EXPECT_EQ(parse_config(tie.json, "tie.json").lines.begin()->second.baud, 4800);
}

TEST(ScanFragment, ANetworkPortsLineNamesItsTransportAndNoFraming) {
  ScanOptions options;
  ASSERT_TRUE(
      parse_scan_options({"--port", "tcp://[::1]:4001", "--transport", "modbus_tcp"}, options));
  // A network port still has an entry in framings, although no baud rate was given or is allowed;
  // it stands for the connection itself.
  const ScanFragment fragment = scan_fragment(options, {unit_at(9, options.framings[0])});
  const Config config = parse_config(fragment.json, "fragment.json");
  const LineConfig& line = config.lines.begin()->second;
  EXPECT_EQ(line.port, "tcp://[::1]:4001");
  EXPECT_EQ(line.transport, LineTransport::modbus_tcp);
  // The baud rate is optional in a line and must be absent here, not zero.
  EXPECT_FALSE(line.baud);
  // No --timeout-ms was given, unlike in the test above, where the 800 asked for went into the
  // line.
  EXPECT_EQ(line.timeout_ms, 500);
  EXPECT_EQ(config.devices.at(0).slave, 9);
}

// --- A bus ------------------------------------------------------------------------------------

TEST(Scan, FindsExactlyTheUnitsOfABusAndItsConfigurationPollsThem) {
  // The units lie inside the scanned range 1-12 with silent addresses before, between and after
  // them, so a reply credited to a neighbour would change the set.
  Child sim(sim_units({2, 5, 9}));
  const std::string port = served_path(sim);
  ASSERT_FALSE(port.empty()) << sim.err();
  const test_support::Result result =
      scan({"--port", port, "--slaves", "1-12", "--timeout-ms", "400"});
  ASSERT_TRUE(result.exited(0)) << result.how() << "\n" << result.err;
  const std::map<int, Found> units = found_units(result.out);
  EXPECT_EQ(slaves_of(units), (std::set<int>{2, 5, 9})) << result.out;
  for (const auto& [slave, unit] : units) EXPECT_EQ(unit.framing, "8E1 at 4800 baud");
  // Plan, progress and closing summary are looked for on standard error, which leaves standard
  // output to the units and the configuration.
  EXPECT_NE(result.err.find("12 addresses at 1 framing (8E1 at 4800 baud), about "),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("trying 8E1 at 4800 baud at slave 1"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("done in "), std::string::npos) << result.err;

  // The scan has ended and let go of the port, while sim is still in scope and answering.
  expect_configuration_polls(units, result.out);
}

// The parameter chooses what the TCP connection carries: true for Modbus TCP, false for RTU
// frames.
class ScanGateway : public testing::TestWithParam<bool> {};

TEST_P(ScanGateway, FindsExactlyItsUnitsAndItsConfigurationPollsThem) {
  const bool mbap = GetParam();
  std::vector<std::string> argv = sim_units({4, 7});
  // Port 0 lets the system choose a free one, so tests running side by side do not collide. The
  // real number comes from the line the simulator prints.
  argv.insert(argv.end(), {"--tcp", "127.0.0.1:0"});
  if (mbap) argv.push_back("--mbap");
  Child sim(argv);
  const std::string port = served_path(sim);
  ASSERT_EQ(port.rfind("tcp://127.0.0.1:", 0), 0u) << port << sim.err();
  const test_support::Result result =
      scan({"--port", port, "--transport", mbap ? "modbus_tcp" : "rtu", "--slaves", "1-10",
            "--timeout-ms", "400"});
  ASSERT_TRUE(result.exited(0)) << result.how() << "\n" << result.err;
  const std::map<int, Found> units = found_units(result.out);
  EXPECT_EQ(slaves_of(units), (std::set<int>{4, 7})) << result.out;
  const std::string framing =
      (mbap ? "Modbus TCP to " : "RTU over TCP to ") + port.substr(std::string("tcp://").size());
  for (const auto& [slave, unit] : units) EXPECT_EQ(unit.framing, framing);
  const Json::Value config = fragment(result.out);
  // The test does not fix the name of the line, so it takes the first member; at(0) throws if the
  // configuration has no line.
  const Json::Value& line = config["lines"][config["lines"].getMemberNames().at(0)];
  EXPECT_EQ(line["port"].asString(), port);
  EXPECT_EQ(line["transport"].asString(), mbap ? "modbus_tcp" : "rtu");
  EXPECT_FALSE(line.isMember("baud"));
  expect_configuration_polls(units, result.out);
}
INSTANTIATE_TEST_SUITE_P(Scan, ScanGateway, testing::Bool(), [](const auto& param_info) {
  return param_info.param ? "ModbusTcp" : "RtuOverTcp";
});

TEST(Scan, FindsUnitsOnlyAtTheFramingTheyAnswerAt) {
  // Both units answer at 9600 baud with 2 stop bits alone. The scan below tries two baud rates and
  // two stop bit settings, so one of its four framings fits and the other three send 3 x 8 = 24
  // requests that must go unanswered.
  PtyBus bus(BusFraming{9600, 2}, {{4, BusUnitMode::normal}, {6, BusUnitMode::normal}});
  const test_support::Result result =
      scan({"--port", bus.port(), "--baud", "4800,9600", "--stop-bits", "1,2", "--slaves", "1-8",
            "--timeout-ms", "300"});
  ASSERT_TRUE(result.exited(0)) << result.how() << "\n" << result.err;
  const std::map<int, Found> units = found_units(result.out);
  EXPECT_EQ(slaves_of(units), (std::set<int>{4, 6})) << result.out;
  for (const auto& [slave, unit] : units) {
    EXPECT_EQ(unit.framing, "8E2 at 9600 baud");
    // The first word depends on the address, so a match shows that the reply came from this unit.
    EXPECT_EQ(unit.words.front(), PtyBus::word(slave, 0));
  }
  // every framing was tried on the wire: three of them with no unit answering
  EXPECT_EQ(bus.misframed(), 3 * 8);
  EXPECT_NE(result.err.find("8 addresses at 4 framings (8E1 at 4800 baud, 8E2 at 4800 baud, "
                            "8E1 at 9600 baud, 8E2 at 9600 baud)"),
            std::string::npos)
      << result.err;
  const Json::Value config = fragment(result.out);
  const Json::Value& line = config["lines"][config["lines"].getMemberNames().at(0)];
  EXPECT_EQ(line["port"].asString(), bus.port());
  EXPECT_EQ(line["baud"].asInt(), 9600);
  EXPECT_EQ(line["parity"].asString(), "E");
  EXPECT_EQ(line["stop_bits"].asInt(), 2);
  EXPECT_EQ(fragment_slaves(config), (std::set<int>{4, 6}));
}

TEST(Scan, ABusWhereNothingAnswersFindsNoneWithExitStatus1) {
  PtyBus bus(BusFraming{}, {});
  const test_support::Result result =
      scan({"--port", bus.port(), "--slaves", "1-3", "--timeout-ms", "100"});
  // Status 1 tells a completed scan without units from a refused one, which exits with 2.
  EXPECT_TRUE(result.exited(1)) << result.how();
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find(": 0 units found"), std::string::npos) << result.err;
}

// --- Replies that are no answer ---------------------------------------------------------------

struct Stray {
  // How the unit at address 5 behaves; 3 and 8 stay normal in every case.
  BusUnitMode mode;
  std::set<int> found;
  // Left empty where there is no such text to look for, and the test then skips the search.
  std::string line;  // what the scan says of the address, where it is told for sure
};
void PrintTo(const Stray& stray, std::ostream* os) { *os << bus_unit_mode_name(stray.mode); }

class ScanStrayReply : public testing::TestWithParam<Stray> {};

TEST_P(ScanStrayReply, NeverFindsAUnitWhereNoneAnswered) {
  // The units at 3 and 8 answer; the one at 5 misbehaves. A late or doubled reply of 5 comes
  // while 6 is asked.
  PtyBus bus(BusFraming{},
             {{3, BusUnitMode::normal}, {5, GetParam().mode}, {8, BusUnitMode::normal}},
             milliseconds(450));
  // With a timeout of 300 ms and a bus delay of 450 ms, a late reply to the request for 5 arrives
  // roughly 150 ms into the wait for 6. It must not count for either address.
  const test_support::Result result =
      scan({"--port", bus.port(), "--slaves", "1-10", "--timeout-ms", "300"});
  ASSERT_TRUE(result.exited(0)) << result.how() << "\n" << result.err;
  const std::map<int, Found> units = found_units(result.out);
  EXPECT_EQ(slaves_of(units), GetParam().found) << result.out;
  for (const auto& [slave, unit] : units) {
    // An address alone could be right with another unit's data, so the word is checked as well.
    EXPECT_EQ(unit.words.front(), PtyBus::word(slave, 0)) << result.out;
  }
  EXPECT_EQ(fragment_slaves(fragment(result.out)), GetParam().found);
  if (!GetParam().line.empty()) {
    EXPECT_NE(result.out.find(GetParam().line), std::string::npos) << result.out;
  }
  // The search text is also part of "found slave 5,", so this rules out a found line and a remark
  // alike.
  if (GetParam().mode == BusUnitMode::no_target) {
    EXPECT_EQ(result.out.find("slave 5,"), std::string::npos) << result.out;
  }
  EXPECT_EQ(bus.requests(5), 1);  // one try an address
}

// In the doubled case 5 is found, since its first reply is a good one, but the second copy must
// not turn into a unit at 6. In the other cases 5 has no valid answer in time and is missing from
// the set.
INSTANTIATE_TEST_SUITE_P(
    Scan, ScanStrayReply,
    testing::Values(
        Stray{BusUnitMode::late, {3, 8}, ""}, Stray{BusUnitMode::twice, {3, 5, 8}, ""},
        Stray{BusUnitMode::wrong_slave,
              {3, 8},
              "slave 5, 8E1 at 4800 baud: a reply not taken: reply from the wrong slave"},
        Stray{
            BusUnitMode::bad_crc, {3, 8}, "slave 5, 8E1 at 4800 baud: a reply not taken: bad CRC"},
        Stray{BusUnitMode::other_length,
              {3, 8},
              "slave 5, 8E1 at 4800 baud: a reply not taken: bad data"},
        Stray{BusUnitMode::exception,
              {3, 8},
              "slave 5, 8E1 at 4800 baud: a unit that refuses the read: exception: illegal data "
              "address"},
        // a gateway that says its target did not answer: nothing is there, as with no reply
        Stray{BusUnitMode::no_target, {3, 8}, ""}),
    [](const auto& param_info) { return std::string(bus_unit_mode_name(param_info.param.mode)); });

// --- Stopping ---------------------------------------------------------------------------------

class ScanStopped : public testing::TestWithParam<int> {};

TEST_P(ScanStopped, MidScanPrintsWhatItFoundSoFar) {
  Child sim(sim_units({2, 3}));
  const std::string port = served_path(sim);
  // No --slaves here, so after unit 3 there are 244 silent addresses left at 400 ms each, about 98
  // seconds. The signal therefore arrives well inside the scan.
  Child child(smdhost({"scan", "--port", port, "--timeout-ms", "400"}));
  std::string out;
  // Reads line by line to learn when unit 3 has been printed, and keeps the text, because the
  // checks below need the whole output. The loop also ends if the child closes its output early,
  // and the assert after it reports that.
  for (std::optional<std::string> line; (line = child.line());) {
    out += *line + "\n";
    if (line->rfind("found slave 3,", 0) == 0) break;
  }
  ASSERT_NE(out.find("found slave 3,"), std::string::npos) << out << child.err();
  kill(child.pid(), GetParam());
  const int status = child.finish();
  out += child.out();
  // The scan must handle the signal and exit by itself with the shell's convention: 130 for SIGINT
  // (2), 143 for SIGTERM (15). Death by the signal would fail the check in exited().
  EXPECT_TRUE(exited(status, 128 + GetParam())) << status << "\n" << child.err();
  EXPECT_EQ(slaves_of(found_units(out)), (std::set<int>{2, 3})) << out;
  EXPECT_EQ(fragment_slaves(fragment(out)), (std::set<int>{2, 3})) << out;
  const std::string name = GetParam() == SIGINT ? "SIGINT" : "SIGTERM";
  EXPECT_NE(child.err().find("stopped by " + name + " at slave "), std::string::npos)
      << child.err();
  // The closing summary belongs to a scan that went through all its addresses, so a stopped one
  // must not print it.
  EXPECT_EQ(child.err().find("done in"), std::string::npos) << child.err();
}
INSTANTIATE_TEST_SUITE_P(Scan, ScanStopped, testing::Values(SIGINT, SIGTERM),
                         [](const auto& param_info) {
                           return param_info.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

TEST(Scan, AReaderOfItsOutputThatGoesAwayStopsItAndLetsThePortGo) {
  Child sim(sim_units({1}));
  const std::string port = served_path(sim);
  Child child(smdhost({"scan", "--port", port, "--timeout-ms", "400"}));
  ASSERT_TRUE(child.read_until("found slave 1,", 1)) << child.err();
  child.close_output();  // smdhost scan | head -1
  // without the stop, 246 addresses more at 400 ms each would outlast the bound
  const int status = child.wait(milliseconds(30000));
  // A normal exit with 0 is wanted although the reader is gone; being killed by SIGPIPE would not
  // count.
  EXPECT_TRUE(exited(status, 0)) << status;
  // A port still held would make this second scan exit with 2, and a simulator that had stopped
  // answering would make it exit with 1.
  const test_support::Result again = scan({"--port", port, "--slaves", "1"});
  EXPECT_TRUE(again.exited(0)) << again.how() << "\n" << again.err;
}

// The parameter chooses the port that is lost: true for a TCP connection, false for a
// pseudo-terminal.
class ScanPortFails : public testing::TestWithParam<bool> {};

TEST_P(ScanPortFails, MidScanEndsItWithWhatWasFound) {
  std::vector<std::string> argv = sim_units({1});
  if (GetParam()) argv.insert(argv.end(), {"--tcp", "127.0.0.1:0"});
  // Held by pointer so that the test can end the simulator while the scan is still running.
  auto sim = std::make_unique<Child>(argv);
  const std::string port = served_path(*sim);
  Child child(smdhost({"scan", "--port", port, "--timeout-ms", "400"}));
  ASSERT_TRUE(child.read_until("found slave 1,", 1)) << child.err();
  sim.reset();  // the simulator ends: its pty, or its connection, is gone
  const int status = child.finish();
  // Status 3 keeps a port lost during the scan apart from no units (1), a refused start (2) and a
  // stop by signal (128 and up).
  EXPECT_TRUE(exited(status, 3)) << status << "\n" << child.err();
  EXPECT_NE(child.err().find(": the port failed at slave "), std::string::npos) << child.err();
  // The newline in front lets fragment() find a configuration that stands at the very start of
  // this text.
  EXPECT_EQ(fragment_slaves(fragment("\n" + child.out())), (std::set<int>{1})) << child.out();
}
INSTANTIATE_TEST_SUITE_P(Scan, ScanPortFails, testing::Bool(), [](const auto& param_info) {
  return param_info.param ? "RtuOverTcp" : "Serial";
});

// --- The port lock ----------------------------------------------------------------------------

TEST(Scan, RefusesAPortThatAnotherSmdhostPolls) {
  Child sim(sim_units({1}));
  const std::string port = served_path(sim);
  TempDir dir;
  const std::string config =
      dir.write("c.json", R"({"lines": {"l": {"port": ")" + port + R"(", "timeout_ms": 400}},
                   "devices": [{"type": "tq580", "line": "l", "slave": 1, "data_id": 12,
                                "poll_interval_ms": 100}]})");
  Child host(smdhost({"--config", config, "--json"}));
  // The first record proves that the host has opened the port and holds it. Scanning before that
  // would be a race over who gets it.
  ASSERT_TRUE(host.read_until(R"({"event":"record")", 1)) << host.err();
  const test_support::Result refused = scan({"--port", port, "--slaves", "1"});
  EXPECT_TRUE(refused.exited(2)) << refused.how();
  EXPECT_NE(refused.err.find("smdhost: scan: " + port +
                             ": port in use: another smdhost or program holds it"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.out, "");
  // the host keeps its port and goes on polling
  ASSERT_TRUE(host.read_until(R"({"event":"record")", 3)) << host.err();
  // Unlike a scan, a polling host that is told to stop exits with 0.
  kill(host.pid(), SIGTERM);
  EXPECT_TRUE(exited(host.finish(), 0));
}

TEST(Scan, ASecondScanOfTheSamePortIsRefusedAndAHostWaitsForTheScan) {
  Child sim(sim_units({1}));
  const std::string port = served_path(sim);
  Child first(smdhost({"scan", "--port", port, "--timeout-ms", "400"}));
  // Waits until the first scan is known to hold the port; without --slaves it keeps it while the
  // second scan and the host try.
  ASSERT_TRUE(first.read_until("found slave 1,", 1)) << first.err();
  const test_support::Result second = scan({"--port", port, "--slaves", "1"});
  EXPECT_TRUE(second.exited(2)) << second.how();
  EXPECT_NE(second.err.find(": port in use"), std::string::npos) << second.err;

  TempDir dir;
  const std::string config = dir.write("c.json", R"({"lines": {"l": {"port": ")" + port + R"("}},
                   "devices": [{"type": "tq580", "line": "l", "slave": 1, "data_id": 12}]})");
  // A polling host does not give up on a busy port as a scan does: it stays up and reports the
  // state of the line as an event.
  Child host(smdhost({"--config", config, "--json"}));
  std::optional<std::string> event;
  // Skips events until the first one about a line. An empty result means the host's output ended
  // without it, which the assert below tells apart.
  while ((event = host.line()) && event->rfind(R"({"event":"line")", 0) != 0) {
  }
  ASSERT_TRUE(event) << host.err();
  EXPECT_NE(event->find(R"("cause":"port in use")"), std::string::npos) << *event;
  kill(host.pid(), SIGTERM);
  EXPECT_TRUE(exited(host.finish(), 0));
  // The first scan is stopped last, since it has to hold the port until the host's event has been
  // read.
  kill(first.pid(), SIGINT);
  EXPECT_TRUE(exited(first.finish(), 128 + SIGINT));
}

}  // namespace
