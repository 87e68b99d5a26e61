// The tq580-sim program run as a child process, and mbpoll, an independent master, reading the
// simulator.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "sim_test_support.h"
#include "tq580_simulator.h"

namespace {

using namespace simtest;
constexpr int kFirst = Tq580Simulator::kFirstRegister;
constexpr int kCount = Tq580Simulator::kRegisterCount;

// The path in "tq580-sim: serving units 1,2 on PATH (4800 baud 8E1, ...)".
std::string served_path(const std::string& line) {
  // The path lies between the first " on " and the last " (", so a path that itself contains " ("
  // is still taken whole.
  const auto on = line.find(" on ");
  const auto paren = line.rfind(" (");
  // rfind with position 0 tests for a prefix. The order check keeps the unsigned subtraction below
  // from wrapping when the parenthesis comes before " on ".
  if (line.rfind("tq580-sim: serving ", 0) != 0 || on == std::string::npos ||
      paren == std::string::npos || paren < on) {
    return {};
  }
  // The 4 is the length of " on ": "... units 1,2 on /tmp/x (4800 baud ..." gives "/tmp/x".
  return line.substr(on + 4, paren - on - 4);
}

std::vector<std::string> sim_command(std::vector<std::string> args) {
  args.insert(args.begin(), TQ580_SIM_PROGRAM);
  return args;
}

// WEXITSTATUS means something only after a normal exit, so a child killed by a signal matches no
// code, not even 0.
bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The parameter is the number of the signal that stops the program.
class ProgramStops : public ::testing::TestWithParam<int> {};

TEST_P(ProgramStops, ServesItsUnitsUntilTheSignalThenExitsCleanly) {
  Child sim(sim_command({"--slave", "1", "--slave", "2", "--no-drift"}));
  // A missing line becomes an empty string, for which served_path gives an empty path, so the
  // assertion below covers both silence and an unexpected line.
  const std::string line = sim.line(10s).value_or("");
  const std::string path = served_path(line);
  ASSERT_FALSE(path.empty()) << "printed: \"" << line << "\", stderr: " << sim.err();
  EXPECT_NE(line.find("units 1,2"), std::string::npos) << line;
  EXPECT_NE(line.find("4800 baud 8E1"), std::string::npos) << line;

  Client client(path);
  ASSERT_TRUE(client.connect());
  for (int slave : {1, 2}) {
    // Only the address in the requests changes; both units are read over the same open connection.
    client.set_slave(slave);
    const auto read = client.read(kFirst, kCount);
    ASSERT_EQ(read.error, 0) << "unit " << slave << ": " << modbus_strerror(read.error);
    const auto again = client.read(kFirst, kCount);
    EXPECT_EQ(again.words, read.words);  // --no-drift
  }
  client.close();

  ASSERT_EQ(::kill(sim.pid(), GetParam()), 0);
  const int status = sim.finish();
  EXPECT_TRUE(exited_with(status, 0)) << "status " << status << ", stderr: " << sim.err();
  // symlink_status looks at the link itself. A plain exists(path) would follow it and report false
  // for a dangling link that the program had left behind.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

INSTANTIATE_TEST_SUITE_P(Program, ProgramStops, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& row) {
                           return row.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

TEST(Program, LinkAndFaultOptionsTakeEffect) {
  TempDir dir;
  const std::string link = dir.file("ttyTQ");
  // The fault names unit 4 alone, so unit 3 serves as the control: it must still answer normally
  // on the same link.
  Child sim(sim_command(
      {"--link", link, "--slave", "3", "--slave", "4", "--fault", "4:exception", "--paced"}));
  const std::string line = sim.line(10s).value_or("");
  ASSERT_EQ(served_path(line), link) << line << sim.err();
  EXPECT_NE(line.find("paced"), std::string::npos) << line;

  // At 4800 baud and 11 bits a character, the 8-byte request and the 103-byte reply take about 254
  // ms, close to the client's default of 300 ms; 2 s leaves room for scheduling delays.
  Client client(link, 3, 2000ms);
  ASSERT_TRUE(client.connect());
  EXPECT_EQ(client.read(kFirst, kCount).error, 0);
  client.set_slave(4);
  // libmodbus reports exception 2, illegal data address, as EMBXILADD. A unit that merely stayed
  // silent would give a timeout instead.
  EXPECT_EQ(client.read(kFirst, kCount).error, EMBXILADD);
}

struct BadArgs {
  const char* name;
  std::vector<std::string> args;
  const char* complaint;  // a piece of the one line on stderr
};
void PrintTo(const BadArgs& c, std::ostream* os) { *os << c.name; }

class ProgramRefuses : public ::testing::TestWithParam<BadArgs> {};

// Status 2 stands for a bad command line, in contrast to the 1 expected when a valid option fails
// on the file system.
TEST_P(ProgramRefuses, BadArgumentsWithOneLineAndStatus2) {
  Child sim(sim_command(GetParam().args));
  const int status = sim.finish();
  EXPECT_TRUE(exited_with(status, 2)) << "status " << status;
  EXPECT_EQ(sim.out(), "");
  const std::string& err = sim.err();
  EXPECT_EQ(err.rfind("tq580-sim: ", 0), 0u) << err;
  // Exactly one newline, so neither a usage text nor a second complaint may follow the first.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(GetParam().complaint), std::string::npos) << err;
}

// The numeric rows sit just outside the limits: 0 and 248 around 1-247, and 65536 above the
// highest port. The row with unit 2 gives no --slave, so it also relies on unit 2 not being served
// by default.
INSTANTIATE_TEST_SUITE_P(
    Program, ProgramRefuses,
    ::testing::Values(BadArgs{"SlaveZero", {"--slave", "0"}, "1-247, got \"0\""},
                      BadArgs{"SlaveTooHigh", {"--slave", "248"}, "1-247, got \"248\""},
                      BadArgs{"SlaveNotANumber", {"--slave", "1x"}, "got \"1x\""},
                      BadArgs{"SlaveWithoutValue", {"--slave"}, "--slave: needs a value"},
                      BadArgs{"SlaveTwice", {"--slave", "1", "--slave", "1"}, "unit 1 given twice"},
                      BadArgs{"FaultWithoutName", {"--fault", "1"}, "expected SLAVE:NAME"},
                      BadArgs{"UnknownFault", {"--fault", "1:flaky"}, "unknown fault \"flaky\""},
                      BadArgs{
                          "FaultForUnitNotServed", {"--fault", "2:silent"}, "unit 2 is not served"},
                      BadArgs{"EmptyLink", {"--link", ""}, "--link"},
                      BadArgs{"TcpWithoutPort", {"--tcp", "127.0.0.1"}, "expected HOST:PORT"},
                      BadArgs{"TcpPortTooHigh", {"--tcp", "127.0.0.1:65536"}, "port 0-65535"},
                      BadArgs{"TcpNotNumeric", {"--tcp", "localhost:0"}, "a numeric IPv4 or IPv6 address"},
                      BadArgs{"MbapWithoutTcp", {"--mbap"}, "needs --tcp"},
                      BadArgs{"TcpAndLink", {"--tcp", "127.0.0.1:0", "--link", "/tmp/x"}, "--link"},
                      BadArgs{"UnknownOption", {"--baud", "9600"}, "unknown argument \"--baud\""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Program, RefusesToReplaceAFileThatIsNoLink) {
  TempDir dir;
  // The temporary stream in the next block is closed at the end of its statement, so "mine" is on
  // disk before the child starts.
  const std::string file = dir.file("notes");
  { std::ofstream(file) << "mine"; }
  Child sim(sim_command({"--link", file}));
  const int status = sim.finish();
  EXPECT_TRUE(exited_with(status, 1)) << "status " << status;
  EXPECT_NE(sim.err().find(file), std::string::npos) << sim.err();
  std::ifstream in(file);
  std::string content;
  std::getline(in, content);
  // The refusal must also leave the file as it was; an error message alone would not show that.
  EXPECT_EQ(content, "mine");
}

TEST(Program, HelpAndVersion) {
  Child help(sim_command({"--help"}));
  EXPECT_TRUE(exited_with(help.finish(), 0));
  EXPECT_NE(help.out().find("usage: tq580-sim"), std::string::npos) << help.out();
  EXPECT_NE(help.out().find("--fault SLAVE:NAME"), std::string::npos) << help.out();

  Child version(sim_command({"--version"}));
  EXPECT_TRUE(exited_with(version.finish(), 0));
  // Compares the whole output, so an extra line fails too. The std::string at the front makes the
  // + signs join text, which two plain literals could not do.
  EXPECT_EQ(version.out(), std::string("tq580-sim ") + TQ580_VERSION + "\n");
}

// mbpoll, reference 16401 counted from 1 = register 0x4010, 49 holding registers, once.
TEST(Mbpoll, ReadsTheUnitsWords) {
  // mbpoll is optional on the host: without an executable at that path the test is skipped, not
  // failed.
  if (std::string(MBPOLL_PROGRAM).empty() || ::access(MBPOLL_PROGRAM, X_OK) != 0) {
    GTEST_SKIP() << "mbpoll is not installed";
  }
  SimOptions options;
  // The words are fetched from the simulator only after mbpoll has ended, so they must not drift
  // in between.
  options.drift = false;
  Tq580Simulator sim(options);
  sim.add_unit(7);
  sim.start();
  // -t 4 selects 16-bit holding registers, -1 polls once and -o 2 sets a timeout of 2 s.
  Child mbpoll({MBPOLL_PROGRAM, "-m", "rtu", "-a", "7", "-b", "4800", "-P", "even", "-t", "4", "-r",
                "16401", "-c", "49", "-1", "-o", "2", sim.device_path()});
  const int status = mbpoll.finish();
  ASSERT_TRUE(exited_with(status, 0)) << "status " << status << "\n"
                                      << mbpoll.out() << mbpoll.err();

  // Lines like "[16401]: 	252".
  const std::regex value_line(R"(^\[(\d+)\]:\s+(-?\d+)\s*$)");
  std::map<int, int> seen;
  std::istringstream lines(mbpoll.out());
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // The whole line must match, so mbpoll's banner and settings are passed over. "[16401]: 252"
    // stores 252 under 16401.
    if (std::regex_match(line, m, value_line)) seen[std::stoi(m[1])] = std::stoi(m[2]);
  }
  const auto words = sim.registers(7);
  // Checked before the loop, because seen[...] inserts a 0 for a reference that was not printed
  // and would hide the gap.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCount)) << mbpoll.out();
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(seen[16401 + i], words[static_cast<std::size_t>(i)]) << "reference " << 16401 + i;
  }
  // One poll must cost one request; a retry after a lost or spoilt reply would raise the count.
  EXPECT_EQ(sim.requests(7), 1u);
}

}  // namespace
