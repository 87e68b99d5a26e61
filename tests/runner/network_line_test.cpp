// Network lines end to end: pymodbus serving words the test chooses in its RTU and its socket
// framer, mbpoll and smdhost agreeing on tq580-sim over Modbus TCP, the faults of a network peer
// as a table on the simulator over TCP (the right cause, no stale record, recovery), connections
// that are refused or name no host, a stop that ends a connect, and descriptors over reconnects.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runner/line/tcp_line.h"
#include "runner/runner.h"
#include "runner_support.h"
#include "sim/tq580_simulator.h"
#include "tests/support/child_process.h"

namespace {

using runner_test::is;
using runner_test::Recorder;
using runner_test::tq580_plugin;
using test_support::Child;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Words = std::vector<std::uint16_t>;

// Runs a Runner, or a bare TcpLine, against peers on the loopback address and checks the events a
// Recorder collects or the faults the line returns. Most tests build the JSON of a single line
// named l with line_config and device, so they vary little more than port, transport and devices.
// Parameter tables run one test body over framers, faults and missing peers. A peer that is given
// a free port has to be up first, because its port number goes into the config or the settings of
// the line.
constexpr int kRegisters = Tq580Simulator::kRegisterCount;

// Iterating the directory opens a descriptor of its own, which is counted too. That happens alike
// in each call, so compare two results and do not read one as an exact number.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// A port of 127.0.0.1 that nothing listens on: bound, then let go.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  // sin_port is still 0 here, which asks bind for a free port; getsockname then reads back the one
  // chosen, in network byte order.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    ADD_FAILURE() << "cannot bind a port of 127.0.0.1";
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// line_extra is pasted straight after a number, so it must be empty or begin with a comma; devices
// is a comma-separated list without its brackets. The reconnect waits of 1 to 4 ms keep the tests
// that lose their line short. NetworkFault sets its slow reply to fit the 1000 ms timeout, so
// change the two together.
Config line_config(const std::string& port, const std::string& line_extra,
                   const std::string& devices) {
  // timeouts a loaded machine never runs into with a peer that answers
  return parse_config(R"({"lines": {"l": {"port": ")" + port + R"(", "timeout_ms": 1000,
      "reconnect_ms": 1, "reconnect_max_ms": 4)" +
                          line_extra + R"(}}, "devices": [)" + devices + "]}",
                      "net.json");
}

// The line name has to stay the one line_config defines.
std::string device(int slave, int data_id, int interval_ms = 20) {
  return R"({"type": "tq580", "line": "l", "slave": )" + std::to_string(slave) +
         R"(, "data_id": )" + std::to_string(data_id) + R"(, "poll_interval_ms": )" +
         std::to_string(interval_ms) + "}";
}

// The cause of an error, or of a line event that carries one, as text. Records and line events
// without a cause give an empty string, which the fault test reads as "nothing went wrong".
std::string fault_text_of(const Event& e) {
  if (const auto* err = std::get_if<ErrorEvent>(&e)) return fault_text(err->cause);
  if (const auto* line = std::get_if<LineEvent>(&e)) {
    if (line->cause) return fault_text(*line->cause);
  }
  return "";
}

// pymodbus's server, started on a free port of 127.0.0.1 in one framer, serving units with the
// words given.
class PymodbusServer {
 public:
  // Returns once the server has printed its port, so a line can connect right away. A constructor
  // cannot use the ASSERT macros, as they return a value-less result from a test body; a failed
  // start is therefore noted with ADD_FAILURE and leaves port_ at 0, which the caller has to
  // check.
  PymodbusServer(const std::string& framer, const std::vector<std::pair<int, Words>>& units) {
    std::vector<std::string> argv{"/usr/bin/python3", RUNNER_TEST_DATA "/pymodbus_server.py",
                                  "--framer", framer};
    for (const auto& [unit, words] : units) {
      std::string list;
      // Unit 3 with the words 10 and 20 becomes the argument 3=10,20.
      for (std::uint16_t w : words) list += (list.empty() ? "" : ",") + std::to_string(w);
      argv.push_back("--unit");
      argv.push_back(std::to_string(unit) + "=" + list);
    }
    child_ = std::make_unique<Child>(argv);
    const auto line = child_->line(milliseconds(30000));
    if (!line || line->rfind("listening on ", 0) != 0) {
      ADD_FAILURE() << "pymodbus did not start: " << line.value_or("") << child_->err();
      return;
    }
    // "listening on " is 13 characters long, so the number starts at index 13.
    port_ = std::stoi(line->substr(13));
  }
  int port() const { return port_; }

 private:
  // Held by pointer because the arguments have to be put together before the child can be started.
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// Words differ from register to register and from unit to unit, so a shifted reply or one from the
// wrong unit shows up. Seed 3 gives 3000, 3013 and so on up to 3624 for 49 registers; seed 7 gives
// 7000 up to 7624, so the two ranges do not meet.
Words chosen_words(unsigned seed) {
  Words w;
  for (int i = 0; i < kRegisters; ++i)
    w.push_back(static_cast<std::uint16_t>(seed * 1000 + i * 13));
  return w;
}

// Shared by two suites. BuiltinSimOnTcp has no pymodbus behind it and uses framer just as the
// printed name of the case.
struct PeerCase {
  const char* framer;     // pymodbus's
  const char* transport;  // the line's
  const char* framing;    // as the line's events name it
};

// GoogleTest finds this by argument-dependent lookup and prints the name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.framer; }

class PymodbusPeer : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PymodbusPeer, RecordsCarryExactlyTheWordsTheServerServes) {
  const PeerCase& c = GetParam();
  const Words three = chosen_words(3);
  Words seven = chosen_words(7);
  // The smallest and the largest value a register can hold, placed in the first and the last of
  // the 49 registers.
  seven[0] = 0;
  seven[48] = 65535;
  PymodbusServer server(c.framer, {{3, three}, {7, seven}});
  ASSERT_NE(server.port(), 0);
  const std::string peer = "127.0.0.1:" + std::to_string(server.port());
  const Config config =
      line_config("tcp://" + peer, std::string(R"(, "transport": ")") + c.transport + "\"",
                  device(3, 30) + "," + device(7, 70));
  Recorder recorder;
  RunnerOptions options;
  // Bounds the run, so run() returns by itself, and fixes the number of records expected from each
  // device at four.
  options.cycles = 4;
  Runner runner(config, tq580_plugin(), recorder, options);
  EXPECT_TRUE(runner.run());
  EXPECT_EQ(recorder.count<ErrorEvent>(), 0U);
  const auto lines = recorder.of<LineEvent>();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].framing, std::string(c.framing) + " to " + peer);
  // The argument is the device's place in the config, not its slave number: 0 is slave 3 and 1 is
  // slave 7.
  ASSERT_EQ(recorder.count<RecordEvent>(0), 4U);
  ASSERT_EQ(recorder.count<RecordEvent>(1), 4U);
  for (const RecordEvent& r : recorder.of<RecordEvent>(0)) EXPECT_EQ(r.regs, three);
  for (const RecordEvent& r : recorder.of<RecordEvent>(1)) EXPECT_EQ(r.regs, seven);
}

INSTANTIATE_TEST_SUITE_P(Framers, PymodbusPeer,
                         ::testing::Values(PeerCase{"rtu", "rtu", "RTU over TCP"},
                                           PeerCase{"socket", "modbus_tcp", "Modbus TCP"}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.framer);
                         });

class BuiltinSimOnTcp : public ::testing::TestWithParam<PeerCase> {};

// The port "sim" leaves the address to the runner, so the test learns it from the line event.
// Register 5 is preset to 4321 in the config, and finding it in the records shows that the replies
// come from the simulator configured there.
TEST_P(BuiltinSimOnTcp, ServesTheLineInItsTransport) {
  const PeerCase& c = GetParam();
  const Config config = parse_config(
      std::string(R"({"lines": {"s": {"port": "sim", "timeout_ms": 2000, "transport": ")") +
          c.transport +
          R"(", "sim": {"registers": [{"slave": 2, "index": 5, "value": 4321}]}}},
          "devices": [{"type": "tq580", "line": "s", "slave": 2, "data_id": 2,
                       "poll_interval_ms": 10}]})",
      "sim.json");
  Recorder recorder;
  RunnerOptions options;
  options.cycles = 3;
  Runner runner(config, tq580_plugin(), recorder, options);
  EXPECT_TRUE(runner.run());
  const auto lines = recorder.of<LineEvent>();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].port.rfind("tcp://127.0.0.1:", 0), 0U) << lines[0].port;
  EXPECT_EQ(lines[0].framing, std::string(c.framing) + " to " + lines[0].port.substr(6));
  const auto records = recorder.of<RecordEvent>();
  ASSERT_EQ(records.size(), 3U);
  for (const RecordEvent& r : records) EXPECT_EQ(r.regs.at(5), 4321);
}

INSTANTIATE_TEST_SUITE_P(Transports, BuiltinSimOnTcp,
                         ::testing::Values(PeerCase{"rtu", "rtu", "RTU over TCP"},
                                           PeerCase{"socket", "modbus_tcp", "Modbus TCP"}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.transport);
                         });

// A fault of the simulator over TCP, switched on after the unit's second record and off once
// its cause is seen (or after three records in it, for a fault that has none).
struct FaultCase {
  const char* name;
  SimLink link;
  SimFault fault;
  const char* cause;  // of an error or of the line lost; empty: the polls go on without one
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class NetworkFault : public ::testing::TestWithParam<FaultCase> {};

// The script runs on the events during run() and steers the test. The second record switches the
// fault on; the expected cause, or the third record within the fault if no cause is expected,
// switches it off; the third record from then on stops the runner. For a fault without a cause
// that is the seventh record, since the fifth both ends the fault and counts as the first one
// after it.
TEST_P(NetworkFault, GivesItsCauseNoStaleRecordAndRecovers) {
  const FaultCase& c = GetParam();
  SimOptions options;
  options.link = c.link;
  // after the 1000 ms timeout, and well inside the quiet wait of as long after it
  options.slow_reply_delay = milliseconds(1400);
  Tq580Simulator sim(options);
  sim.add_unit(1);
  sim.start();
  const bool mbap = c.link == SimLink::tcp_mbap;
  const Config config =
      line_config(sim.device_path(), mbap ? R"(, "transport": "modbus_tcp")" : "", device(1, 10));

  Recorder recorder;
  // The script needs the runner, but the runner is built with the recorder the script belongs to.
  // The pointer closes that circle and has to be set before run().
  Runner* running = nullptr;
  int records = 0, stale = 0, in_fault = 0, after = 0;
  bool on = false, seen = false;
  std::vector<std::string> causes;
  recorder.script = [&](const Event& e) {
    const std::string cause = fault_text_of(e);
    if (!cause.empty()) causes.push_back(cause);
    if (const auto* r = std::get_if<RecordEvent>(&e)) {
      // the line has sent no request since this record's: its words are the unit's last reply
      const auto last = sim.last_reply(1);
      if (r->regs != Words(last.begin(), last.end())) ++stale;
      ++records;
      // in_fault goes up for faults with a cause as well, since a record may still arrive before
      // the cause does; it decides something only where the cause is empty.
      if (on && ++in_fault == 3 && *c.cause == '\0') {
        seen = true;
        on = false;
        sim.set_fault(1, SimFault::none);
      }
      if (seen && !on && ++after == 3) running->stop();
      if (records == 2 && !seen) {
        on = true;
        sim.set_fault(1, c.fault);
      }
      return;
    }
    // Only the expected cause, word for word and while the fault is on, ends the fault. Other
    // causes are merely collected for the failure messages, unless the case expects none at all.
    if (on && *c.cause != '\0' && cause == c.cause) {
      seen = true;
      on = false;
      sim.set_fault(1, SimFault::none);
    }
  };
  RunnerOptions run_options;
  run_options.cycles = 400;  // a bound only: the script stops it
  Runner runner(config, tq580_plugin(), recorder, run_options);
  running = &runner;
  runner.run();
  std::string all;
  for (const std::string& s : causes) all += s + "; ";
  EXPECT_TRUE(seen) << "causes: " << all;
  // Compared for equality, so a record that reached the script after stop() would fail the test as
  // well.
  EXPECT_EQ(after, 3) << "no recovery; causes: " << all;
  EXPECT_EQ(stale, 0);
  for (const std::string& s : causes) {
    if (*c.cause == '\0') ADD_FAILURE() << "a fault without a cause gave " << s;
  }
}

// Causes are compared whole, so a new wording of a fault text has to be carried over here. The two
// links differ where their framing does: an MBAP header has a transaction number, which RTU lacks,
// so a wrong transaction exists only there and a duplicate is expected to pass without an error,
// while over RTU it is bad data. Modbus TCP has no CRC either, so the bad_crc fault appears as bad
// data.
INSTANTIATE_TEST_SUITE_P(
    Faults, NetworkFault,
    ::testing::Values(
        FaultCase{"rtu_silent", SimLink::tcp_rtu, SimFault::silent,
                  "no reply to 3 requests in a row; connecting anew"},
        FaultCase{"rtu_closes", SimLink::tcp_rtu, SimFault::disconnect,
                  "the peer closed the connection"},
        FaultCase{"rtu_port_gone", SimLink::tcp_rtu, SimFault::port_gone,
                  "the peer closed the connection"},
        FaultCase{"rtu_duplicate", SimLink::tcp_rtu, SimFault::duplicate, "bad data"},
        FaultCase{"rtu_split", SimLink::tcp_rtu, SimFault::split, ""},
        FaultCase{"rtu_slow", SimLink::tcp_rtu, SimFault::slow_reply, "timeout"},
        FaultCase{"rtu_bad_crc", SimLink::tcp_rtu, SimFault::bad_crc, "bad CRC"},
        FaultCase{"rtu_short", SimLink::tcp_rtu, SimFault::short_frame, "short frame"},
        FaultCase{"mbap_silent", SimLink::tcp_mbap, SimFault::silent,
                  "no reply to 3 requests in a row; connecting anew"},
        FaultCase{"mbap_closes", SimLink::tcp_mbap, SimFault::disconnect,
                  "the peer closed the connection"},
        FaultCase{"mbap_port_gone", SimLink::tcp_mbap, SimFault::port_gone,
                  "the peer closed the connection"},
        FaultCase{"mbap_wrong_transaction", SimLink::tcp_mbap, SimFault::wrong_transaction,
                  "reply to another transaction"},
        FaultCase{"mbap_duplicate", SimLink::tcp_mbap, SimFault::duplicate, ""},
        FaultCase{"mbap_split", SimLink::tcp_mbap, SimFault::split, ""},
        FaultCase{"mbap_slow", SimLink::tcp_mbap, SimFault::slow_reply, "timeout"},
        FaultCase{"mbap_spoilt", SimLink::tcp_mbap, SimFault::bad_crc, "bad data"},
        FaultCase{"mbap_short", SimLink::tcp_mbap, SimFault::short_frame, "short frame"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// port is a std::string because one case works its port out at run time. cause_starts is only a
// prefix, as the resolver's own words follow it and differ between systems.
struct NoPeerCase {
  const char* name;
  std::string port;
  const char* cause_starts;
};

void PrintTo(const NoPeerCase& c, std::ostream* os) { *os << c.name; }

class NoPeer : public ::testing::TestWithParam<NoPeerCase> {};

// Three cycles go by without a connection, yet just one line event is expected, so failed retries
// must not repeat it. run() still returns true; that the device gave nothing is told by
// devices_without_records().
TEST_P(NoPeer, IsTheLinesCauseAndTheDevicesLastOne) {
  const NoPeerCase& c = GetParam();
  Recorder recorder;
  RunnerOptions options;
  options.cycles = 3;
  const Config config = line_config(c.port, "", device(1, 10));
  Runner runner(config, tq580_plugin(), recorder, options);
  EXPECT_TRUE(runner.run());
  const auto lines = recorder.of<LineEvent>();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].state, LineState::lost);
  ASSERT_TRUE(lines[0].cause);
  EXPECT_EQ(fault_text(*lines[0].cause).rfind(c.cause_starts, 0), 0U)
      << fault_text(*lines[0].cause);
  EXPECT_EQ(recorder.count<RecordEvent>(), 0U);
  const auto gave_none = runner.devices_without_records();
  ASSERT_EQ(gave_none.size(), 1U);
  EXPECT_NE(gave_none[0].find(c.cause_starts), std::string::npos) << gave_none[0];
}

// closed_port() is called when the tests are registered, not when this case runs. The top-level
// domain .invalid is reserved and never resolves.
INSTANTIATE_TEST_SUITE_P(
    Peers, NoPeer,
    ::testing::Values(NoPeerCase{"refused", "tcp://127.0.0.1:" + std::to_string(closed_port()),
                                 "Connection refused"},
                      NoPeerCase{"unresolved", "tcp://no-such-host.invalid:502",
                                 "cannot resolve no-such-host.invalid: "}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(NetworkLine, DescriptorsStayFlatOverAHundredReconnects) {
  SimOptions options;
  options.link = SimLink::tcp_rtu;
  Tq580Simulator sim(options);
  sim.add_unit(1);
  sim.start();
  sim.set_fault(1, SimFault::disconnect);
  TcpSettings settings;
  // a name, so that every connect looks it up on a thread of its own
  settings.peer = NetworkPort{"localhost", sim.tcp_port()};
  settings.timeout = milliseconds(2000);
  TcpLine line(settings);
  std::uint16_t words[kRegisters];
  // One round on the same TcpLine: the connect succeeds, the simulator hangs up on the request,
  // and the line must have closed itself so that the next open() starts afresh. An ASSERT in here
  // leaves only the lambda, not the test.
  const auto reconnect = [&] {
    const auto opened = line.open();
    ASSERT_FALSE(opened) << fault_text(*opened);
    const auto fault =
        line.read_holding_registers(1, Tq580Simulator::kFirstRegister, kRegisters, words);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault_text(*fault), "the peer closed the connection");
    EXPECT_TRUE(line.port_lost());
    EXPECT_FALSE(line.is_open());
  };
  reconnect();
  // Counted after a first round, so descriptors that are opened once and then kept are already
  // part of the baseline.
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 100; ++i) reconnect();
  // a lookup's thread lets its descriptor go just after it answers
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (open_descriptors() != before && Clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_EQ(open_descriptors(), before);
  // The first round and the hundred after it, one request each: the line must not send a request
  // again by itself after the peer hangs up.
  EXPECT_EQ(sim.requests(1), 101U);
}

// A peer whose accept queue is full: a connect to it waits for ever.
class StalledListener {
 public:
  // Nothing ever calls accept, so the filler keeps its place in the queue. On Linux a backlog of 0
  // still admits one connection, which is why a single filler is enough.
  StalledListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), size);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    // the one connection the queue holds
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&a), size);
  }
  ~StalledListener() {
    ::close(filler_);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, filler_ = -1, port_ = 0;
};

// The same stalled peer serves twice: first a 300 ms timeout has to end the connect, then a stop
// has to end it long before a timeout of 60 s.
TEST(NetworkLine, AConnectEndsAtItsTimeoutAndAtOnceOnTheStop) {
  StalledListener stalled;
  TcpSettings settings;
  settings.peer = NetworkPort{"127.0.0.1", stalled.port()};
  settings.connect_timeout = milliseconds(300);
  {
    TcpLine line(settings);
    const auto fault = line.open();
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault_text(*fault), "Connection timed out");
    // stopped() is what tells a connect that ran out of time from one that was called off.
    EXPECT_FALSE(line.stopped());
    EXPECT_TRUE(line.port_lost());
  }
  settings.connect_timeout = milliseconds(60000);
  TcpLine line(settings);
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  line.set_stop_fd(stop);
  // The 100 ms let open() get as far as waiting. A stop written earlier would not be lost, since
  // an eventfd stays readable until its counter is read.
  std::thread stopper([stop] {
    std::this_thread::sleep_for(milliseconds(100));
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop, &one, sizeof one);
  });
  const auto start = Clock::now();
  const auto fault = line.open();
  const auto took = Clock::now() - start;
  // Joined before the descriptor is closed, so the thread cannot write to a closed one, and before
  // the ASSERT, which could return while the thread is still joinable and so end the program.
  stopper.join();
  ::close(stop);
  ASSERT_TRUE(fault);
  EXPECT_TRUE(line.stopped());
  // Far above the 100 ms of the stop and far below the 60 s timeout, so a slow machine passes and
  // a stop that is ignored does not.
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(NetworkLine, TheDevicesSerialAsksAreNotTheLines) {
  PluginSet plugins;
  plugins.load(TQ580_PLUGIN);
  plugins.load(OTHER_PLUGIN);
  // a tq580 asks for 8E1 at 4800 baud, the other device for 8N1 at 9600: on a serial line an
  // error, on a network line the device server's business
  const Config config = parse_config(R"({"lines": {"l": {"port": "tcp://127.0.0.1:4001"}},
        "devices": [{"type": "tq580", "line": "l", "slave": 1, "data_id": 1},
                    {"type": "other", "line": "l", "slave": 2, "data_id": 2}]})",
                                     "mixed.json");
  Recorder recorder;
  RunnerOptions options;
  options.check_only = true;
  // The runner is built but never run, so nothing has to listen on port 4001. The line names no
  // transport, hence the RTU over TCP in the expected text.
  Runner runner(config, plugins, recorder, options);
  EXPECT_EQ(runner.line_framing("l"), "RTU over TCP to 127.0.0.1:4001");
}

// mbpoll, reference 16401 counted from 1 = register 0x4010, 49 holding registers, once.
TEST(NetworkLine, MbpollAndSmdhostReadTheSameWordsOverModbusTcp) {
  if (!std::filesystem::exists(MBPOLL_PROGRAM)) GTEST_SKIP() << "mbpoll is not installed";
  // The words are read twice, one reader after the other, so they must not change in between;
  // hence --no-drift. Port 0 lets the simulator choose a free port, which its first line of output
  // tells.
  Child sim({TQ580_SIM_PROGRAM, "--tcp", "127.0.0.1:0", "--mbap", "--slave", "5", "--no-drift"});
  const auto serving = sim.line();
  ASSERT_TRUE(serving);
  const auto at = serving->find("tcp://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << *serving;
  const std::string port = serving->substr(at + 16, serving->find(' ', at) - at - 16);

  Child mbpoll({MBPOLL_PROGRAM, "-m", "tcp", "-p", port, "-a", "5", "-t", "4", "-r", "16401", "-c",
                std::to_string(kRegisters), "-1", "127.0.0.1"});
  ASSERT_EQ(mbpoll.finish(), 0) << mbpoll.out() << mbpoll.err();
  Words by_mbpoll;
  std::istringstream lines(mbpoll.out());
  for (std::string line; std::getline(lines, line);) {
    // Only lines that start with a bracket carry a register. stoul skips the blanks after the
    // colon and stops at the first character that is no digit, so text behind the value does no
    // harm.
    if (line.rfind("[", 0) != 0) continue;
    by_mbpoll.push_back(static_cast<std::uint16_t>(std::stoul(line.substr(line.find(':') + 1))));
  }
  ASSERT_EQ(by_mbpoll.size(), static_cast<std::size_t>(kRegisters)) << mbpoll.out();

  Recorder recorder;
  RunnerOptions options;
  options.cycles = 1;
  const Config config =
      line_config("tcp://127.0.0.1:" + port, R"(, "transport": "modbus_tcp")", device(5, 50));
  Runner runner(config, tq580_plugin(), recorder, options);
  EXPECT_TRUE(runner.run());
  const auto records = recorder.of<RecordEvent>();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].regs, by_mbpoll);
}

}  // namespace
