// The host end to end in-process: the real tq580.so, libmodbus and a simulator's pty. Records,
// each fault of the line, a lost port, two units on one line, alarms, and history across a
// restart; scripts act on the events as they come, so nothing waits on a clock.
#include "runner/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/json_limits.h"
#include "runner/output/event_time.h"
#include "runner/output/output_queue.h"
#include "runner/output/stdout_batch.h"
#include "runner/history/history.h"
#include "runner_support.h"
#include "sim/tq580_simulator.h"
#include "tests/support/fake_unit.h"
#include "tests/support/history_peek.h"

namespace {

using runner_test::Recorder;
using runner_test::TempDir;
using runner_test::tq580_plugin;
using runner_test::is;
using runner_test::Names;
using Words = std::vector<std::uint16_t>;

std::string tq580(int slave, int data_id, const std::string& extra = "") {
  return R"({"type": "tq580", "line": "l", "slave": )" + std::to_string(slave) +
         R"(, "data_id": )" + std::to_string(data_id) + R"(, "poll_interval_ms": 10)" + extra + "}";
}

std::vector<unsigned char> unhex(const std::string& text) {
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The records of data id 12 the file holds; -1 when it cannot be read.
std::int64_t records_of_12(const std::string& db) {
  return test_support::peek_integer(db, "SELECT count(*) FROM records WHERE data_id = 12")
      .value_or(-1);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

class RunnerTest : public ::testing::Test {
 protected:
  void start_sim(std::initializer_list<int> slaves) {
    SimOptions options;
    options.drift = false;
    // later than the 300 ms timeout of the fault cases, early enough for the poll after it
    options.slow_reply_delay = std::chrono::milliseconds(450);
    sim_ = std::make_unique<Tq580Simulator>(options);
    for (int s : slaves) sim_->add_unit(s);
    sim_->start();
    for (int s : slaves) pin(s, static_cast<unsigned>(s));
  }

  // Every word of the unit set (and pinned) to a pattern of the seed.
  void pin(int slave, unsigned seed) {
    for (int i = 0; i < Tq580Simulator::kRegisterCount; ++i) {
      sim_->set_register(slave, i, static_cast<std::uint16_t>(200 + (seed * 31 + i * 7) % 97));
    }
  }

  Words words(int slave) const {
    const auto r = sim_->registers(slave);
    return Words(r.begin(), r.end());
  }

  // Line "l" is the simulator's pty; line_extra adds members to it.
  void configure(const std::string& devices, int timeout_ms = 100,
                 const std::string& line_extra = "") {
    const std::string port = sim_ ? sim_->device_path() : "/nonexistent/tty";
    config_ = parse_config(R"({"lines": {"l": {"port": ")" + port + R"(", "timeout_ms": )" +
                               std::to_string(timeout_ms) + line_extra +
                               R"(, "reconnect_ms": 1, "reconnect_max_ms": 4}}, "devices": [)" +
                               devices + "]}",
                           "test.json");
  }

  void run(std::optional<long> cycles, const std::string& history = "", EventSink* sink = nullptr) {
    RunnerOptions options;
    options.cycles = cycles;
    options.history_path = history;
    Runner runner(config_, tq580_plugin(), sink ? *sink : recorder_, options);
    runner_ = &runner;
    runner.run();
    runner_ = nullptr;
  }

  // Events other than line state, in order, as their kinds' names.
  Names device_kinds() const {
    Names kinds;
    for (const Event& e : recorder_.events) {
      const auto* warning = std::get_if<WarningEvent>(&e);
      // the line's own: its events, and its warning that a real port at 4800 baud cannot carry
      // polls every 10 ms
      if (is<LineEvent>(e) || (warning != nullptr && warning->device.index < 0)) continue;
      kinds.push_back(event_name(e));
    }
    return kinds;
  }

  std::unique_ptr<Tq580Simulator> sim_;
  Config config_;
  Recorder recorder_;
  Runner* runner_ = nullptr;
  TempDir dir_;
};

TEST_F(RunnerTest, RecordsCarryTheUnitsRegisters) {
  start_sim({1});
  configure(tq580(1, 12, R"(, "settings": {"appSetting": {"number": "2"}})"));
  run(3);

  const auto records = recorder_.of<RecordEvent>();
  ASSERT_EQ(records.size(), 3U);
  EXPECT_EQ(sim_->requests(1), 3U);
  const Words expected = words(1);
  for (const RecordEvent& r : records) {
    EXPECT_EQ(r.regs, expected);
    EXPECT_EQ(r.device.data_id, 12U);
    EXPECT_EQ(r.device.index, 0);
    EXPECT_EQ(r.device.type, "tq580");
    const auto bytes = unhex(r.record_hex);
    ASSERT_EQ(bytes.size(), 109U);
    std::uint32_t id = 0;
    std::memcpy(&id, bytes.data(), 4);
    EXPECT_EQ(id, 12U) << "the plug-in writes the data id into the record";
    for (std::size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ(bytes[4 + 2 * k] | (bytes[5 + 2 * k] << 8), expected[k]) << "word " << k;
    }
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d",
                  bytes[102] | (bytes[103] << 8), bytes[104], bytes[105], bytes[106], bytes[107],
                  bytes[108]);
    EXPECT_EQ(r.stamp.substr(0, 19), stamp);
    EXPECT_TRUE(std::regex_match(r.stamp.substr(19), std::regex(R"([+-]\d\d:\d\d)"))) << r.stamp;
    // the poll's own time, with milliseconds
    EXPECT_TRUE(std::regex_match(
        r.time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
        << r.time;
    // "number" 2 in the settings: 3 * 2 + 1 channels checked, the first words in order
    ASSERT_EQ(r.channels.size(), 7U);
    for (std::size_t c = 0; c < r.channels.size(); ++c) {
      EXPECT_EQ(r.channels[c].first, "value_" + std::to_string(c + 1));
      EXPECT_EQ(r.channels[c].second, static_cast<float>(expected[c]));
    }
  }
  const auto lines = recorder_.of<LineEvent>();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].state, LineState::open);
  EXPECT_EQ(lines[0].port, sim_->device_path());
  EXPECT_EQ(lines[0].framing, "8E1 at 4800 baud") << "what the tq580 asks for";
  EXPECT_TRUE(recorder_.of<ErrorEvent>().empty());
}

// What a pipe's reader has once the bytes it waits for came, or five seconds passed.
std::string read_from(int fd, std::size_t size) {
  std::string got;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Standard output as smdhost wires it, with a gathering window of an hour: one cycle with its
// history ends with the line's event and the record written, before the output's writer is told
// to finish, so the record waited for no window. (An idle writer writes at once.)
TEST_F(RunnerTest, OneCycleIsOnStandardOutputWithoutAGatheringWindow) {
  start_sim({1});
  configure(tq580(1, 12));
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string got;
  {
    OutputQueue queue(fds[1], STDERR_FILENO, nullptr, OutputQueue::kDefaultCapacity,
                      std::chrono::hours(1));
    std::ostream out(nullptr);
    StdoutBatch batch(out, [&queue](const std::string& bytes) { queue.push(bytes); });
    TextSink text(out);
    RunnerOptions options;
    options.cycles = 1;
    options.history_path = dir_.file("h.sqlite");
    options.output = &batch;
    {
      Runner runner(config_, tq580_plugin(), text, options);
      runner.run();
    }
    out << std::flush;
    const std::string record = "record data_id 12 (tq580, line l, slave 1): ";
    got = read_from(fds[0], 1);
    while (got.find(record) == std::string::npos) {
      const std::string more = read_from(fds[0], 1);
      if (more.empty()) break;
      got += more;
    }
    EXPECT_NE(got.find(" line l ("), std::string::npos) << got;
    EXPECT_NE(got.find(record), std::string::npos) << got;
  }
  close(fds[0]);
  close(fds[1]);
}

TEST_F(RunnerTest, JsonLinesAreObjectsWithTheRecord) {
  start_sim({1});
  configure(tq580(1, 12));
  std::ostringstream out;
  JsonSink json(out);
  run(2, "", &json);

  const std::unique_ptr<Json::CharReader> reader(strict_json_reader().newCharReader());
  std::istringstream lines(out.str());
  std::vector<Json::Value> events;
  for (std::string line; std::getline(lines, line);) {
    Json::Value v;
    std::string errors;
    ASSERT_TRUE(reader->parse(line.data(), line.data() + line.size(), &v, &errors)) << line;
    EXPECT_EQ(line.rfind(R"({"event":)", 0), 0U) << "\"event\" leads: " << line;
    // the line's warning that a real port at 4800 baud cannot carry a poll every 10 ms
    if (v["event"] == "warning" && v.isMember("line")) continue;
    events.push_back(v);
  }
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0]["event"], "line");
  EXPECT_EQ(events[0]["state"], "open");
  EXPECT_EQ(events[0]["port"], sim_->device_path());
  const Words expected = words(1);
  for (int i = 1; i <= 2; ++i) {
    const Json::Value& r = events[static_cast<unsigned>(i)];
    EXPECT_EQ(r["event"], "record");
    EXPECT_EQ(r["device"], 0);
    EXPECT_EQ(r["type"], "tq580");
    EXPECT_EQ(r["data_id"], 12);
    EXPECT_TRUE(std::regex_match(
        r["time"].asString(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")));
    EXPECT_TRUE(std::regex_match(r["stamp"].asString(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
    ASSERT_EQ(r["regs"].size(), 49U);
    for (Json::ArrayIndex k = 0; k < 49; ++k) EXPECT_EQ(r["regs"][k].asUInt(), expected[k]);
    const std::string hex = r["record"].asString();
    ASSERT_EQ(hex.size(), 218U);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    const auto bytes = unhex(hex);
    EXPECT_EQ(bytes[4] | (bytes[5] << 8), expected[0]);
  }
}

struct FaultCase {
  SimFault fault;
  const char* cause;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << sim_fault_name(c.fault); }

class LineFault : public RunnerTest, public ::testing::WithParamInterface<FaultCase> {};

// One poll in the fault: its error event and no record; the poll after it clean again.
TEST_P(LineFault, GivesItsErrorAndNoRecordThenTheNextPollIsClean) {
  start_sim({1});
  // a response timeout well above the wait inside a frame, so a torn reply is told from silence
  configure(tq580(1, 12), 300);
  recorder_.script = [this](const Event& e) {
    if (is<RecordEvent>(e) && recorder_.count<RecordEvent>() == 1) {
      sim_->set_fault(1, GetParam().fault);
    }
    if (is<ErrorEvent>(e)) sim_->set_fault(1, SimFault::none);
    if (is<RecordEvent>(e) && recorder_.count<ErrorEvent>() > 0) runner_->stop();
  };
  run(std::nullopt);

  EXPECT_EQ(device_kinds(), (Names{"record", "error", "record"}));
  const auto errors = recorder_.of<ErrorEvent>();
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(fault_text(errors[0].cause), GetParam().cause);
  EXPECT_EQ(errors[0].device.line, "l");
  EXPECT_EQ(errors[0].device.slave, 1);
  EXPECT_EQ(errors[0].device.data_id, 12U);
  EXPECT_EQ(errors[0].device.index, 0);
  EXPECT_EQ(recorder_.of<RecordEvent>().back().regs, words(1));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LineFault,
    ::testing::Values(FaultCase{SimFault::silent, "timeout"},
                      FaultCase{SimFault::bad_crc, "bad CRC"},
                      FaultCase{SimFault::exception, "exception: illegal data address"},
                      FaultCase{SimFault::short_frame, "short frame"},
                      FaultCase{SimFault::slow_reply, "timeout"}),
    [](const auto& param_info) { return sim_fault_name(param_info.param.fault); });

// A unit that misbehaves in every way in turn: each poll's record holds the answer to that
// poll's own request (the fake unit's word 0 numbers them), and each bad one is an error.
TEST(RunnerFakeUnit, EveryRecordHoldsTheAnswerToItsOwnRequest) {
  using test_support::UnitMode;
  test_support::UnitTiming timing;
  timing.late = std::chrono::milliseconds(230);  // 30 ms past the timeout
  timing.trickle_gap = std::chrono::milliseconds(2);
  test_support::FakeUnit unit(1, timing);
  const std::vector<std::pair<UnitMode, const char*>> script = {
      {UnitMode::normal, nullptr}, {UnitMode::twice, nullptr},
      {UnitMode::normal, nullptr}, {UnitMode::late, "timeout"},
      {UnitMode::normal, nullptr}, {UnitMode::noise, nullptr},
      {UnitMode::normal, nullptr}, {UnitMode::trickle, "bad data"},
      {UnitMode::normal, nullptr}, {UnitMode::silent, "timeout"},
      {UnitMode::normal, nullptr}, {UnitMode::wrong_slave, "reply from the wrong slave"},
      {UnitMode::normal, nullptr}, {UnitMode::longer, "bad data"},
      {UnitMode::normal, nullptr}};
  for (std::size_t i = 0; i < script.size(); ++i) {
    unit.set_mode(static_cast<long>(i + 1), script[i].first);
  }
  // the poll interval leaves a twice or noise unit the time to send its extra bytes
  const Config config =
      parse_config(R"({"lines": {"l": {"port": ")" + unit.port() + R"(", "timeout_ms": 200}},
          "devices": [{"type": "tq580", "line": "l", "slave": 1, "data_id": 12,
                       "poll_interval_ms": 300}]})",
                   "fake.json");
  Recorder recorder;
  RunnerOptions options;
  options.cycles = static_cast<long>(script.size());
  Runner runner(config, tq580_plugin(), recorder, options);
  runner.run();

  std::vector<Event> polls;
  for (const Event& e : recorder.events) {
    if (!is<LineEvent>(e)) polls.push_back(e);
  }
  ASSERT_EQ(polls.size(), script.size());
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char* mode = test_support::unit_mode_name(script[i].first);
    if (script[i].second == nullptr) {
      const auto* error = std::get_if<ErrorEvent>(&polls[i]);
      ASSERT_TRUE(is<RecordEvent>(polls[i]))
          << "poll " << i + 1 << " (" << mode << "): " << (error ? fault_text(error->cause) : "");
      const auto& record = std::get<RecordEvent>(polls[i]);
      ASSERT_EQ(record.regs.size(), 49U);
      EXPECT_EQ(record.regs[0], i + 1) << "poll " << i + 1 << " (" << mode << ")";
    } else {
      const auto* error = std::get_if<ErrorEvent>(&polls[i]);
      ASSERT_TRUE(error != nullptr) << "poll " << i + 1 << " (" << mode << ")";
      EXPECT_EQ(fault_text(error->cause), script[i].second)
          << "poll " << i + 1 << " (" << mode << ")";
    }
  }
}

TEST_F(RunnerTest, LostPortIsReportedOnceAndRecoveredWithoutLeaks) {
  start_sim({1});
  configure(tq580(1, 12));
  constexpr int kLosses = 4;
  std::vector<std::size_t> descriptors;
  bool connected = true;
  recorder_.script = [&](const Event& e) {
    if (is<RecordEvent>(e) && connected) {
      if (descriptors.size() == static_cast<std::size_t>(kLosses)) {
        runner_->stop();
      } else {
        connected = false;
        sim_->set_fault(1, SimFault::port_gone);
      }
    }
    const auto* line = std::get_if<LineEvent>(&e);
    if (line != nullptr && line->state == LineState::lost) sim_->set_fault(1, SimFault::none);
    if (line != nullptr && line->state == LineState::recovered) {
      connected = true;
      descriptors.push_back(open_descriptors());
    }
  };
  run(std::nullopt);

  std::vector<std::string> states;
  for (const LineEvent& e : recorder_.of<LineEvent>()) {
    states.push_back(line_state_name(e.state));
    if (e.state == LineState::lost) {
      EXPECT_TRUE(e.cause && !fault_text(*e.cause).empty());
    }
  }
  std::vector<std::string> expected{"open"};
  for (int i = 0; i < kLosses; ++i) {
    expected.push_back("lost");
    expected.push_back("recovered");
  }
  EXPECT_EQ(states, expected);
  ASSERT_EQ(descriptors.size(), static_cast<std::size_t>(kLosses));
  for (std::size_t n : descriptors) EXPECT_EQ(n, descriptors.front()) << "a loss kept a descriptor";
  EXPECT_TRUE(recorder_.of<ErrorEvent>().empty());
  for (const RecordEvent& r : recorder_.of<RecordEvent>()) EXPECT_EQ(r.regs, words(1));
}

TEST_F(RunnerTest, PortMissingAtStartStillEndsItsCycles) {
  configure(tq580(1, 12));  // no simulator: the port does not exist
  run(3);
  const auto lines = recorder_.of<LineEvent>();
  ASSERT_EQ(lines.size(), 1U) << "a port that stays away is reported once";
  EXPECT_EQ(lines[0].state, LineState::lost);
  ASSERT_TRUE(lines[0].cause);
  EXPECT_EQ(fault_text(*lines[0].cause), "No such file or directory");
  EXPECT_EQ(device_kinds(), Names{"device"}) << "its device is offline with it";
  const DeviceLinkEvent offline = recorder_.of<DeviceLinkEvent>().at(0);
  EXPECT_EQ(offline.link, DeviceLink::offline);
  EXPECT_EQ(fault_text(offline.cause), "No such file or directory");
  EXPECT_EQ(offline.device.data_id, 12U);
}

// Three failed polls in a row take the silent unit offline (the default); its next cycles fall
// before its first probe, so it is not asked again within them.
TEST_F(RunnerTest, SilentUnitDoesNotStopItsNeighbour) {
  start_sim({1, 2});
  sim_->set_fault(2, SimFault::silent);
  configure(tq580(1, 12) + ", " + tq580(2, 13, R"(, "offline_probe_ms": 600000)"));
  run(5);

  const auto good = recorder_.of<RecordEvent>(0);
  ASSERT_EQ(good.size(), 5U);
  for (const RecordEvent& r : good) EXPECT_EQ(r.regs, words(1));
  EXPECT_TRUE(recorder_.of<RecordEvent>(1).empty());
  const auto errors = recorder_.of<ErrorEvent>(1);
  ASSERT_EQ(errors.size(), 3U);
  for (const ErrorEvent& e : errors) {
    EXPECT_EQ(fault_text(e.cause), "timeout");
    EXPECT_EQ(e.device.slave, 2);
    EXPECT_EQ(e.device.data_id, 13U);
    EXPECT_EQ(e.tries, 1);
  }
  const auto link = recorder_.of<DeviceLinkEvent>(1);
  ASSERT_EQ(link.size(), 1U);
  EXPECT_EQ(link[0].link, DeviceLink::offline);
  EXPECT_EQ(fault_text(link[0].cause), "timeout");
  EXPECT_EQ(sim_->requests(2), 3U);
  EXPECT_TRUE(recorder_.of<ErrorEvent>(0).empty());
}

// Three units every 100 ms, unit 2 silent from about its cycle 3 to its cycle 30: it goes offline
// once, is probed once a second meanwhile, comes online once, and never holds the others up by
// more than the line's timeout. Unit 2 is the last on the line, so that its first failed poll,
// which no schedule can foresee, holds up no neighbour within its cycle; a silent unit sends
// nothing late, so the line's quiet wait after a failure is only its silence (recovery_ms 0).
// The timeout is long beside a busy machine's delays, so that the room left for them in a gap
// stays short of the one more timeout that a fault holding the others up would add.
TEST_F(RunnerTest, DeadUnitGoesOfflineIsProbedAndComesBackWithoutHoldingUpTheOthers) {
  constexpr int kIntervalMs = 100, kTimeoutMs = 400, kProbeMs = 1000;
  constexpr int kBusyMachineMs = kTimeoutMs / 2;
  start_sim({1, 2, 3});
  std::string devices;
  for (int slave : {1, 3, 2}) {
    devices += std::string(devices.empty() ? "" : ", ") +
               R"({"type": "tq580", "line": "l", "slave": )" + std::to_string(slave) +
               R"(, "data_id": )" + std::to_string(10 + slave) +
               R"(, "poll_interval_ms": 100, "offline_after": 3, "offline_probe_ms": 1000})";
  }
  configure(devices, kTimeoutMs, R"(, "recovery_ms": 0)");
  constexpr int kDead = 2;  // the place of slave 2 in devices

  using Clock = std::chrono::steady_clock;
  std::map<int, std::vector<Clock::time_point>> record_times;
  std::uint64_t requests_offline = 0, requests_online = 0;
  Clock::time_point went_offline{}, came_online{};
  int records_after_online = -1;
  recorder_.script = [&](const Event& e) {
    const auto now = Clock::now();
    if (const auto* record = std::get_if<RecordEvent>(&e)) {
      const int index = record->device.index;
      record_times[index].push_back(now);
      // slave 1 is polled before slave 2 in a cycle: its record n starts slave 2's cycle n
      if (index == 0 && record_times[0].size() == 3) sim_->set_fault(2, SimFault::silent);
      if (index == 0 && record_times[0].size() == 31) sim_->set_fault(2, SimFault::none);
      if (index == 0 && records_after_online >= 0 && ++records_after_online == 3) {
        runner_->stop();
      }
      if (record_times[0].size() > 100) runner_->stop();  // bounds a run that went wrong
    }
    const auto* link = std::get_if<DeviceLinkEvent>(&e);
    if (link != nullptr && link->link == DeviceLink::offline) {
      went_offline = now;
      requests_offline = sim_->requests(2);
    }
    if (link != nullptr && link->link == DeviceLink::online) {
      came_online = now;
      requests_online = sim_->requests(2);
      records_after_online = 0;
    }
  };
  run(std::nullopt);

  const auto link = recorder_.of<DeviceLinkEvent>();
  ASSERT_EQ(link.size(), 2U);
  EXPECT_EQ(link[0].link, DeviceLink::offline);
  EXPECT_EQ(link[0].device.index, kDead);
  EXPECT_EQ(link[0].device.slave, 2);
  EXPECT_EQ(fault_text(link[0].cause), "timeout");
  EXPECT_EQ(link[1].link, DeviceLink::online);
  EXPECT_EQ(link[1].device.index, kDead);
  EXPECT_GE(link[1].down_ms, 27 * kIntervalMs);
  EXPECT_LE(recorder_.count<ErrorEvent>(kDead), 3U);
  EXPECT_GE(recorder_.count<RecordEvent>(kDead), 3U) << "two before the silence, one after";

  const long long offline_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(came_online - went_offline).count();
  EXPECT_LE(requests_online - requests_offline,
            static_cast<std::uint64_t>(offline_ms / kProbeMs + 1))
      << "offline for " << offline_ms << " ms";

  for (int index : {0, 1}) {
    EXPECT_EQ(recorder_.count<ErrorEvent>(index), 0U);
    const auto& times = record_times[index];
    ASSERT_GE(times.size(), 30U);
    for (std::size_t i = 1; i < times.size(); ++i) {
      EXPECT_LE(times[i] - times[i - 1],
                std::chrono::milliseconds(kIntervalMs + kTimeoutMs + kBusyMachineMs))
          << "device " << index << ", record " << i << " of " << times.size() << ": "
          << std::chrono::duration_cast<std::chrono::microseconds>(times[i] - times[i - 1]).count()
          << " us";
    }
  }
}

// A unit whose polls fail costs its line a timeout each: after its first failure it goes behind
// the units that answer, so that their polls are not held up by it. The cycle is long beside the
// timeout, so that a busy machine's delay does not make the next cycle due within this one.
TEST_F(RunnerTest, FailingUnitWaitsBehindTheUnitsThatAnswer) {
  start_sim({1, 2, 3});
  sim_->set_fault(2, SimFault::silent);
  std::string devices;
  for (int slave : {1, 2, 3}) {
    devices += std::string(devices.empty() ? "" : ", ") +
               R"({"type": "tq580", "line": "l", "slave": )" + std::to_string(slave) +
               R"(, "data_id": )" + std::to_string(10 + slave) +
               R"(, "poll_interval_ms": 1000, "offline_after": 1000})";
  }
  configure(devices);
  run(4);

  std::vector<std::string> order;
  for (const Event& e : recorder_.events) {
    if (const auto* record = std::get_if<RecordEvent>(&e)) {
      order.push_back("record " + std::to_string(record->device.slave));
    }
    if (const auto* error = std::get_if<ErrorEvent>(&e)) {
      order.push_back("error " + std::to_string(error->device.slave));
    }
  }
  const std::vector<std::string> cycle{"record 1", "record 3", "error 2"};
  std::vector<std::string> expected{"record 1", "error 2", "record 3"};
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), cycle.begin(), cycle.end());
  EXPECT_EQ(order, expected);
}

struct RetryCase {
  const char* name;
  SimFault fault;
  std::uint64_t faulty_requests;
  int retries;
  int error_tries;  // the error event's tries; 0: no error event, the poll's record instead
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class Retries : public RunnerTest, public ::testing::WithParamInterface<RetryCase> {};

// The second poll meets the fault: a retry within it gets past a burst, and a poll whose every
// try fails is one error event that says how many tries it made.
TEST_P(Retries, AreMadeWithinThePoll) {
  const RetryCase& c = GetParam();
  start_sim({1});
  configure(tq580(1, 12, R"(, "retries": )" + std::to_string(c.retries)));
  recorder_.script = [&](const Event& e) {
    if (is<RecordEvent>(e) && recorder_.count<RecordEvent>() == 1) {
      sim_->set_fault_for(1, c.fault, c.faulty_requests);
    }
  };
  run(2);

  const auto errors = recorder_.of<ErrorEvent>();
  if (c.error_tries == 0) {
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(recorder_.count<RecordEvent>(), 2U);
    EXPECT_EQ(sim_->requests(1), 1U + c.faulty_requests + 1U);
  } else {
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].tries, c.error_tries);
    EXPECT_EQ(recorder_.count<RecordEvent>(), 1U);
    EXPECT_EQ(sim_->requests(1), 1U + static_cast<std::uint64_t>(c.error_tries));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Retries,
    ::testing::Values(RetryCase{"bad_crc_without_retries", SimFault::bad_crc, 1, 0, 1},
                      RetryCase{"bad_crc_with_one_retry", SimFault::bad_crc, 1, 1, 0},
                      RetryCase{"silent_with_two_retries", SimFault::silent, 100, 2, 3}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(RunnerTest, ThresholdKeyTheDeviceNeverChecksIsWarnedOnceAfterItsFirstCycle) {
  start_sim({1});
  configure(tq580(1, 12, R"(, "thresholds": {"valeu_1": {"level": 2, "value": 300},
                                             "value_2": {"level": 1, "value": 500}})"));
  run(3);

  EXPECT_EQ(device_kinds(),
            (Names{"record", "warning", "record", "record"}));
  const auto warnings = recorder_.of<WarningEvent>(0);
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_EQ(warnings[0].key, "valeu_1");
  EXPECT_EQ(warnings[0].message, "thresholds.valeu_1: not a key this device checks");
  EXPECT_EQ(warnings[0].device.data_id, 12U);
  EXPECT_EQ(warnings[0].device.index, 0);
}

TEST_F(RunnerTest, AlarmIsRaisedOnceAndCleared) {
  // the value: 250, then 320 for two polls, then 250 again, by the simulator's cycles (with
  // history a record's events may go out after the line's next poll has begun)
  config_ = parse_config(R"({"lines": {"l": {"port": "sim", "timeout_ms": 100, "sim": {
      "drift": false,
      "registers": [{"slave": 1, "index": 0, "value": 250, "from_cycle": 1},
                    {"slave": 1, "index": 0, "value": 320, "from_cycle": 2},
                    {"slave": 1, "index": 0, "value": 250, "from_cycle": 4}]}}},
    "devices": [)" + tq580(1, 12, R"(, "thresholds": {"value_1": {"level": 2, "value": 300}})") +
                             "]}",
                         "alarm.json");
  const std::string db = dir_.file("h.sqlite");
  run(5, db);

  EXPECT_EQ(device_kinds(),
            (Names{"record", "record", "alarm", "record", "record", "alarm", "record"}));
  const auto alarms = recorder_.of<AlarmEvent>();
  ASSERT_EQ(alarms.size(), 2U);
  EXPECT_TRUE(alarms[0].raised);
  EXPECT_EQ(alarms[0].key, "value_1");
  EXPECT_EQ(alarms[0].description, "温度");
  EXPECT_EQ(alarms[0].value, 320.0f);
  EXPECT_EQ(alarms[0].threshold, 300.0f);
  EXPECT_EQ(alarms[0].level, 2);
  EXPECT_EQ(alarms[0].time, recorder_.of<RecordEvent>()[1].time);
  EXPECT_FALSE(alarms[1].raised);
  EXPECT_EQ(alarms[1].value, 250.0f);

  const History history(db);
  const auto logged = history.alarm_events(12);
  ASSERT_EQ(logged.size(), 2U);
  EXPECT_TRUE(logged[0].change.raised);
  EXPECT_FALSE(logged[1].change.raised);
  EXPECT_TRUE(history.active_alarms(12).empty());
  EXPECT_EQ(records_of_12(db), 5);
}

TEST_F(RunnerTest, RestartRestoresTheLastRecordAndTheAlarmState) {
  start_sim({1});
  sim_->set_register(1, 0, 320);
  configure(tq580(1, 12, R"(, "thresholds": {"value_1": {"level": 2, "value": 300}})"));
  const std::string db = dir_.file("h.sqlite");
  run(2, db);
  ASSERT_EQ(recorder_.count<AlarmEvent>(), 1U);
  const RecordEvent before = recorder_.of<RecordEvent>().back();
  // the last row, saved long ago: its time is the restored record's saved_at
  const std::int64_t saved_at = 1700000000;
  const auto bytes = unhex(before.record_hex);
  HistoryBatch last;
  last.records.push_back({12, saved_at, std::string(bytes.begin(), bytes.end())});
  ASSERT_TRUE(History(db).save_batch(last).saved);

  pin(1, 99);
  sim_->set_register(1, 0, 330);  // still above the threshold
  recorder_.events.clear();
  run(1, db);

  EXPECT_EQ(device_kinds(), (Names{"record", "record"}))
      << "the alarm still standing is not raised again";
  const auto records = recorder_.of<RecordEvent>();
  ASSERT_EQ(records.size(), 2U);
  ASSERT_TRUE(is<RecordEvent>(recorder_.events[0])) << "the restored record comes first of all";
  EXPECT_TRUE(records[0].restored);
  EXPECT_EQ(records[0].saved_at, event_time_of_unix(saved_at));
  EXPECT_FALSE(records[1].restored);
  EXPECT_EQ(records[0].regs, before.regs) << "the first record comes from the cache";
  EXPECT_EQ(records[0].record_hex.substr(0, 204), before.record_hex.substr(0, 204))
      << "data id and registers as saved";
  EXPECT_EQ(records[1].regs, words(1));
  EXPECT_EQ(records_of_12(db), 4) << "the restored record is not saved twice";
}

TEST_F(RunnerTest, StoredRecordOfTheWrongSizeIsRefusedAndReported) {
  const std::string db = dir_.file("h.sqlite");
  {
    HistoryBatch wrong_size;
    wrong_size.records.push_back({12, 1, std::string(50, '\x07')});
    ASSERT_TRUE(History(db).save_batch(wrong_size).saved);
  }
  start_sim({1});
  configure(tq580(1, 12));
  run(1, db);

  EXPECT_EQ(device_kinds(), (Names{"error", "record"}));
  const auto errors = recorder_.of<ErrorEvent>();
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(fault_text(errors[0].cause),
            "history: stored record for data id 12 is 50 bytes, expected 109; not used");
  EXPECT_EQ(errors[0].device.data_id, 12U);
  EXPECT_EQ(recorder_.of<RecordEvent>()[0].regs, words(1));
}

TEST_F(RunnerTest, BuiltinSimulatorFollowsItsScript) {
  config_ = parse_config(R"({"lines": {"l": {"port": "sim", "timeout_ms": 100, "sim": {
      "drift": false,
      "faults": [{"slave": 1, "fault": "exception", "from_cycle": 2, "to_cycle": 3}],
      "registers": [{"slave": 1, "index": 5, "value": 4242, "from_cycle": 4}]}}},
    "devices": [)" + tq580(1, 12) +
                             "]}",
                         "script.json");
  run(5);
  EXPECT_EQ(device_kinds(), (Names{"record", "error", "error", "record", "record"}));
  for (const ErrorEvent& e : recorder_.of<ErrorEvent>()) {
    EXPECT_EQ(fault_text(e.cause), "exception: illegal data address");
  }
  const auto records = recorder_.of<RecordEvent>();
  ASSERT_EQ(records.size(), 3U);
  EXPECT_NE(records[0].regs[5], 4242);
  EXPECT_EQ(records[1].regs[5], 4242);
  EXPECT_EQ(records[2].regs[5], 4242);
}

TEST_F(RunnerTest, StopEndsTheRunAfterTheTransactionUnderWay) {
  start_sim({1});
  configure(tq580(1, 12));
  recorder_.script = [this](const Event& e) {
    if (is<RecordEvent>(e) && recorder_.count<RecordEvent>() == 2) runner_->stop();
  };
  run(std::nullopt);
  EXPECT_EQ(recorder_.count<RecordEvent>(), 2U);
  EXPECT_EQ(sim_->requests(1), 2U);
}

TEST_F(RunnerTest, SettingsTheDeviceRefusesAreAConfigError) {
  start_sim({1});
  configure(tq580(1, 12, R"(, "settings": {"appSetting": {"number": [4]}})"));
  try {
    run(1);
    ADD_FAILURE() << "the host ran";
  } catch (const ConfigError& e) {
    EXPECT_EQ(
        std::string(e.what()).rfind(
            "smdhost: test.json: devices[0].settings: the tq580 device refused its settings: ", 0),
        0U)
        << e.what();
  }
}

TEST(RunnerFraming, DevicesAskingForDifferentFramingNeedTheLineToSettleIt) {
  PluginSet plugins;
  plugins.load(TQ580_PLUGIN);
  plugins.load(OTHER_PLUGIN);
  const auto config_with = [](const std::string& line_framing) {
    return parse_config(R"({"lines": {"l": {"port": "/nonexistent/tty")" + line_framing + R"(}},
        "devices": [{"type": "tq580", "line": "l", "slave": 1, "data_id": 1},
                    {"type": "other", "line": "l", "slave": 2, "data_id": 2}]})",
                        "mixed.json");
  };
  Recorder recorder;
  const Config unsettled = config_with("");
  try {
    Runner runner(unsettled, plugins, recorder);
    ADD_FAILURE() << "mixed framing was taken";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()),
              "smdhost: mixed.json: lines.l: devices[0] and devices[1] ask for different framing "
              "(8E1 at 4800 baud and 8N1 at 9600 baud); set baud and parity on the line");
  }
  const Config settled = config_with(R"(, "baud": 9600, "parity": "N")");
  EXPECT_NO_THROW(Runner(settled, plugins, recorder));
}

}  // namespace
