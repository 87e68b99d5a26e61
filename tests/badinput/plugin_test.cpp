// The smdhost program on a plug-in that misbehaves: one that throws what is no std::exception,
// ends the process or crashes while it is loaded and its devices are set up, or whose
// get_providers is no function. Each start ends with one line naming the plug-in (and the device)
// and exit status 2, or for a crash the signal after that line; a device that throws while
// running is reported and polled on, and the other devices keep their records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "tests/support/child_process.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kSmdhost = SMDHOST_PROGRAM;
const std::string kHostile = HOSTILE_PLUGIN;
const std::string kTq580 = TQ580_PLUGIN;

constexpr bool kSanitized = test_support::kUnderAddressSanitizer;

// A hostile device on a line of its own beside a tq580 on another.
const char kConfig[] = R"({
  "lines": { "h": { "port": "sim", "timeout_ms": 200 }, "sim": { "port": "sim", "timeout_ms": 200 } },
  "devices": [
    { "type": "hostile", "line": "h", "slave": 1, "data_id": 12, "poll_interval_ms": 10 },
    { "type": "tq580", "line": "sim", "slave": 1, "data_id": 13, "poll_interval_ms": 10 }
  ]
})";

class PluginRun : public testing::Test {
 protected:
  std::string config() const { return dir_.write("c.json", kConfig); }

  // smdhost with the hostile plug-in (misbehaving as fault says) and tq580.so.
  test_support::Result smdhost(const std::string& fault, std::vector<std::string> args) const {
    test_support::ChildOptions options;
    options.argv = {kSmdhost, "--config", config(), "--plugin", kHostile, "--plugin", kTq580};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {"HOSTILE_PLUGIN_FAULT=" + fault};
    return test_support::run(options);
  }

  test_support::TempDir dir_;
};

std::vector<Json::Value> json_events(const std::string& out, const std::string& kind) {
  std::vector<Json::Value> found;
  std::istringstream in(out);
  const Json::CharReaderBuilder builder;
  for (std::string line; std::getline(in, line);) {
    Json::Value event;
    std::istringstream one(line);
    std::string errors;
    if (!Json::parseFromStream(builder, one, &event, &errors)) {
      ADD_FAILURE() << "not JSON: " << line;
      continue;
    }
    if (event["event"].asString() == kind) found.push_back(event);
  }
  return found;
}

struct StartFault {
  const char* fault;
  // the one line on standard error, with PLUGIN and CONFIG for the paths
  const char* line;
  // the signal it then dies of; none: exit status 2
  std::optional<int> signal = std::nullopt;
};

std::string with_paths(std::string text, const std::string& config) {
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"PLUGIN", kHostile},
                                    std::pair<std::string, std::string>{"CONFIG", config}}) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      text.replace(at, name.size(), value);
      at += value.size();
    }
  }
  return text;
}

const StartFault kStartFaults[] = {
    {"throw-in-get-providers",
     "smdhost: plug-in PLUGIN failed to start: get_providers threw an exception that is not a "
     "std::exception"},
    {"throw-in-create",
     "smdhost: plug-in PLUGIN failed to start: create threw an exception that is not a "
     "std::exception"},
    {"throw-in-device-create",
     "smdhost: CONFIG: devices[0]: the hostile device of plug-in PLUGIN failed in create: it threw "
     "an exception that is not a std::exception"},
    {"throw-std-in-device-create",
     "smdhost: CONFIG: devices[0]: the hostile device of plug-in PLUGIN failed in create: no room "
     "for a unit"},
    {"throw-in-init",
     "smdhost: CONFIG: devices[0]: the hostile device of plug-in PLUGIN failed in Init: it threw "
     "an "
     "exception that is not a std::exception"},
    {"throw-in-init-setting",
     "smdhost: CONFIG: devices[0]: the hostile device of plug-in PLUGIN failed in InitSetting: it "
     "threw an exception that is not a std::exception"},
    {"exit-at-load", "smdhost: plug-in PLUGIN exited while loading"},
    {"quick-exit-at-load", "smdhost: plug-in PLUGIN exited while loading"},
    {"exit-in-init-setting", "smdhost: plug-in PLUGIN exited while setting up devices[0]"},
    {"abort-at-load", "smdhost: plug-in PLUGIN crashed while loading (SIGABRT)", SIGABRT},
    {"crash-at-load", "smdhost: plug-in PLUGIN crashed while loading (SIGSEGV)", SIGSEGV},
};

void PrintTo(const StartFault& f, std::ostream* out) { *out << f.fault; }

class FaultAtStart : public PluginRun, public testing::WithParamInterface<StartFault> {};

// The same whether it starts to run or only checks the configuration: both load the plug-ins
// and set up every device.
TEST_P(FaultAtStart, StopsWithOneLineNamingThePlugin) {
  const StartFault& f = GetParam();
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{"--cycles", "2", "--json"}, std::vector<std::string>{"--check"}}) {
    const test_support::Result run = smdhost(f.fault, mode);
    SCOPED_TRACE(mode[0]);
    const std::string line = with_paths(f.line, config()) + "\n";
    if (!f.signal) {
      EXPECT_TRUE(run.exited(2)) << run.how() << "\n" << run.err;
      EXPECT_EQ(run.err, line);
    } else {
      // the sanitizer reports the crash after the line, and exits in its own way
      EXPECT_EQ(run.err.substr(0, line.size()), line);
      if (!kSanitized) {
        EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == *f.signal) << run.how();
      }
    }
    EXPECT_EQ(run.out.find("\"event\":\"record\""), std::string::npos) << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Plugins, FaultAtStart, testing::ValuesIn(kStartFaults),
                         [](const testing::TestParamInfo<StartFault>& p) {
                           std::string name;
                           for (const char* c = p.param.fault; *c != '\0'; ++c) {
                             if (*c != '-') name += *c;
                           }
                           return name;
                         });

TEST_F(PluginRun, AGetProvidersThatIsNoFunctionIsRefusedNotJumpedInto) {
  test_support::ChildOptions options;
  options.argv = {kSmdhost, "--config", config(), "--plugin", DATA_ENTRY_PLUGIN, "--cycles", "1"};
  const test_support::Result run = test_support::run(options);
  ASSERT_TRUE(run.exited(2)) << run.how() << "\n" << run.err;
  EXPECT_EQ(run.err, std::string("smdhost: plug-in ") + DATA_ENTRY_PLUGIN +
                         ": its get_providers is not a function\n");
}

// A throw in a poll's call into the device, before the read and after it: an error event every
// poll, and the tq580 on the other line has each of its records.
TEST_F(PluginRun, ADeviceThatThrowsWhileRunningIsReportedAndTheOthersPollOn) {
  for (const char* fault : {"throw-in-refresh", "throw-in-payload"}) {
    SCOPED_TRACE(fault);
    const test_support::Result run = smdhost(fault, {"--cycles", "3", "--json"});
    // exit 1: the hostile device gave no record
    EXPECT_TRUE(run.exited(1)) << run.how() << "\n" << run.err;
    int failed = 0;
    for (const Json::Value& e : json_events(run.out, "error")) {
      EXPECT_EQ(e["data_id"].asInt(), 12) << e["cause"].asString();
      failed += e["cause"].asString() ==
                "the device failed: it threw an exception that is not a std::exception";
    }
    EXPECT_EQ(failed, 3) << run.out;
    const std::vector<Json::Value> records = json_events(run.out, "record");
    EXPECT_EQ(records.size(), 3u) << run.out;
    for (const Json::Value& r : records) EXPECT_EQ(r["data_id"].asInt(), 13);
  }
}

}  // namespace
