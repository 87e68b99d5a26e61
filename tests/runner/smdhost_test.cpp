// The smdhost program run as a child: it loads tq580.so beside itself, ends its cycles with exit
// 0, refuses what it cannot use with one line and exit 2 (a plug-in cut short, a history another
// smdhost has), stops on signals without losing what it reported, even when killed outright at
// any moment, and keeps its history going when the file is renamed under it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/json_limits.h"
#include "runner/output/start_error.h"
#include "runner_support.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_unit.h"
#include "tests/support/history_peek.h"
#include "tests/support/sanitizers.h"

namespace {

using runner_test::TempDir;
using std::chrono::milliseconds;
using test_support::Child;
using test_support::FakeUnit;
using test_support::Stdio;
using test_support::UnitMode;

// smdhost's command line with these arguments.
std::vector<std::string> smdhost(std::vector<std::string> args) {
  args.insert(args.begin(), SMDHOST_PROGRAM);
  return args;
}

using Outcome = test_support::Result;

Outcome run(const std::vector<std::string>& args) { return test_support::run(smdhost(args)); }

int lines_starting(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  int n = 0;
  for (std::string l; std::getline(in, l);) n += l.rfind(prefix, 0) == 0;
  return n;
}

std::string sim_config(const std::string& device_extra = "", const std::string& type = "tq580") {
  return R"({"lines": {"sim": {"port": "sim", "timeout_ms": 200}},
             "devices": [{"type": ")" +
         type + R"(", "line": "sim", "slave": 1, "data_id": 12, "poll_interval_ms": 10)" +
         device_extra + "}]}";
}

const char kRecord[] = R"({"event":"record")";

TEST(Smdhost, RunsItsCyclesWithThePluginBesideIt) {
  TempDir dir;
  const Outcome o = run({"--config", dir.write("c.json", sim_config()), "--cycles", "3", "--json"});
  EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.err;
  EXPECT_EQ(lines_starting(o.out, kRecord), 3) << o.out;
  EXPECT_EQ(o.err, "");
}

// The demo's own file, written into dir with its web server on a free port, so that it runs beside
// anything on the demo's port.
std::string demo_config(const TempDir& dir) {
  std::ifstream file(std::string(EXAMPLES_DIR) + "/demo.json");
  std::string demo((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto listen = demo.find("\"127.0.0.1:8580\"");
  EXPECT_NE(listen, std::string::npos);
  if (listen != std::string::npos) demo.replace(listen, 16, "\"127.0.0.1:0\"");
  return dir.write("demo.json", demo);
}

TEST(Smdhost, DemoShowsRecordsDiagnosticsAlarmsAndAUnitOfflineAndBack) {
  TempDir dir;
  const Outcome o = run({"--config", demo_config(dir), "--cycles", "5"});
  EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.err;
  EXPECT_EQ(o.err.rfind("smdhost: status page at http://127.0.0.1:", 0), 0U) << o.err;
  EXPECT_EQ(lines_starting(o.out, "InitSetting 12 b_mode_:3"), 1) << o.out;
  EXPECT_EQ(lines_starting(o.out, "mobile:value_1:"), 1) << o.out;
  // its schedule fits its paced line: a first look shows no overload
  EXPECT_EQ(o.out.find(" warning line sim: "), std::string::npos) << o.out;
  // unit 12 every cycle; unit 13 in the first and, back, in the last two
  EXPECT_EQ(lines_starting(o.out, "rvSize is 0"), 8) << o.out;
  for (const char* shown :
       {" device offline data_id 13 (tq580, line sim, slave 2): since ",
        " device online data_id 13 (tq580, line sim, slave 2): down ",
        " warning data_id 13 (tq580, line sim, slave 2): thresholds.value_14: not a key this "
        "device checks"}) {
    const auto first = o.out.find(shown);
    EXPECT_NE(first, std::string::npos) << shown << "\n" << o.out;
    EXPECT_EQ(first, o.out.rfind(shown)) << "more than once: " << shown;
  }
  std::istringstream in(o.out);
  int records = 0;
  std::vector<std::string> alarms;
  std::string previous;
  for (std::string l; std::getline(in, l); previous = l) {
    const auto alarm = l.find(" alarm ");
    if (alarm != std::string::npos)
      alarms.push_back(l.substr(alarm + 1, l.find(':', alarm) - alarm - 1));
    if (l.find(" record data_id 12 ") == std::string::npos) continue;
    ++records;
    // each cycle's record right after the plug-in's line of that cycle
    EXPECT_EQ(previous, "rvSize is 0") << o.out;
    EXPECT_NE(l.find(": value_1="), std::string::npos);
    EXPECT_NE(l.find(" °C value_2="), std::string::npos) << "scaled, with the unit";
  }
  EXPECT_EQ(records, 5);
  // the hysteresis holds value_1 at cycle 3; unit 13 is down from its second failed poll to its
  // answer (the two units' lines interleave as the line orders its polls)
  std::vector<std::string> of_12, of_13;
  for (const std::string& a : alarms)
    (a.find(" data_id 12 ") != std::string::npos ? of_12 : of_13).push_back(a);
  EXPECT_EQ(of_12, (std::vector<std::string>{
                       "alarm raised data_id 12 value_1 机房温度1 (温度), alarm_id 0418001",
                       "alarm cleared data_id 12 value_1 机房温度1 (温度), alarm_id 0418001"}))
      << o.out;
  EXPECT_EQ(of_13, (std::vector<std::string>{"alarm raised data_id 13 offline (unit down)",
                                             "alarm cleared data_id 13 offline (unit down)"}))
      << o.out;
  // each unit-down alarm right after the device event it follows
  EXPECT_NE(o.out.find(": timeout\n"), std::string::npos);
  std::istringstream again(o.out);
  std::string before;
  for (std::string l; std::getline(again, l); before = l) {
    if (l.find(" alarm raised data_id 13 offline ") != std::string::npos) {
      EXPECT_NE(before.find(" device offline data_id 13 "), std::string::npos) << o.out;
    }
    if (l.find(" alarm cleared data_id 13 offline ") != std::string::npos) {
      EXPECT_NE(before.find(" device online data_id 13 "), std::string::npos) << o.out;
    }
  }
}

// Standard output with --json: every line one JSON object with its kind and its time, a poll's
// record and its alarms with milliseconds.
std::vector<Json::Value> json_lines(const std::string& out) {
  const std::unique_ptr<Json::CharReader> reader(strict_json_reader().newCharReader());
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
  const std::regex with_ms(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
  std::vector<Json::Value> events;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    Json::Value v;
    std::string errors;
    if (!reader->parse(l.data(), l.data() + l.size(), &v, &errors) || !v.isObject()) {
      ADD_FAILURE() << "not a JSON object: " << l;
      continue;
    }
    EXPECT_TRUE(v["event"].isString()) << l;
    const bool polled = (v["event"] == "record" && !v["restored"].asBool()) ||
                        (v["event"] == "alarm" && v["key"] != "offline");
    EXPECT_TRUE(std::regex_match(v["time"].asString(), polled ? with_ms : rfc3339)) << l;
    events.push_back(v);
  }
  return events;
}

// Failed polls: the host's on_error line (written with puts) and the error event each keep their
// place, in order, among the stream output; with a history too, where what a call printed waits
// with its events for the call's commit.
class PrintedInPlace : public testing::TestWithParam<bool> {};

TEST_P(PrintedInPlace, FailedPollsKeepEveryLineInItsPlace) {
  TempDir dir;
  const std::string config = R"({"lines": {"sim": {"port": "sim", "timeout_ms": 200, "sim": {
      "faults": [{"slave": 1, "fault": "bad_crc", "from_cycle": 2, "to_cycle": 4}]}}},
    "devices": [{"type": "tq580", "line": "sim", "slave": 1, "data_id": 12,
                 "poll_interval_ms": 10, "offline_after": 4}]})";
  std::vector<std::string> args = {"--config", dir.write("c.json", config), "--cycles", "6",
                                    "--json"};
  if (GetParam()) args.insert(args.end(), {"--history", dir.file("h.sqlite")});
  const Outcome o = run(args);
  EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.err;
  std::vector<std::string> shapes;
  for (const Json::Value& e : json_lines(o.out)) {
    const std::string kind = e["event"].asString();
    if (kind == "device_output") {
      EXPECT_EQ(e["data_id"], 12) << "printed in device 12's calls";
      if (e["text"].asString().rfind("InitSetting ", 0) != 0)
        shapes.push_back(e["text"].asString());
    } else if (kind != "line") {
      shapes.push_back(kind);
    }
  }
  const std::vector<std::string> wanted = {
      "rvSize is 0",        "record", "SPModbus get error", "error",
      "SPModbus get error", "error",  "SPModbus get error", "error",
      "rvSize is 0",        "record", "rvSize is 0",        "record"};
  EXPECT_EQ(shapes, wanted) << o.out;
}

INSTANTIATE_TEST_SUITE_P(Smdhost, PrintedInPlace, testing::Bool(), [](const auto& param_info) {
  return std::string(param_info.param ? "WithHistory" : "WithoutHistory");
});

// --json is JSON lines only, on the demo and on a configuration with every fault: what the
// plug-in prints is a device_output event in its place, just before the record of its cycle.
TEST(Smdhost, JsonOutputIsJsonLinesOnly) {
  TempDir dir;
  const Outcome demo = run({"--config", demo_config(dir), "--cycles", "5", "--json"});
  EXPECT_TRUE(WIFEXITED(demo.status) && WEXITSTATUS(demo.status) == 0) << demo.err;
  const std::vector<Json::Value> events = json_lines(demo.out);
  int records = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i]["event"] != "record") continue;
    ++records;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(events[i - 1]["event"], "device_output");
    EXPECT_EQ(events[i - 1]["text"], "rvSize is 0");
    EXPECT_EQ(events[i - 1]["data_id"], events[i]["data_id"]);
  }
  EXPECT_EQ(records, 8);

  const std::string faulty = dir.write("faulty.json", R"({"lines": {
      "sim": {"port": "sim", "timeout_ms": 100, "retries": 1, "sim": {"slow_reply_ms": 150,
        "faults": [{"slave": 1, "fault": "bad_crc", "from_cycle": 2, "to_cycle": 2},
                   {"slave": 1, "fault": "exception", "from_cycle": 3, "to_cycle": 3},
                   {"slave": 1, "fault": "short_frame", "from_cycle": 4, "to_cycle": 4},
                   {"slave": 1, "fault": "slow_reply", "from_cycle": 5, "to_cycle": 5},
                   {"slave": 2, "fault": "silent", "from_cycle": 1, "to_cycle": 6},
                   {"slave": 3, "fault": "port_gone", "from_cycle": 9, "to_cycle": 10}]}},
      "unplugged": {"port": ")" + dir.file("ttyUSB9") + R"("}},
    "devices": [
      {"type": "tq580", "line": "sim", "slave": 1, "data_id": 1, "poll_interval_ms": 10,
       "thresholds": {"valeu_1": {"level": 2, "value": 300}, "value_1": {"level": 1, "value": 0}}},
      {"type": "tq580", "line": "sim", "slave": 2, "data_id": 2, "poll_interval_ms": 10,
       "offline_probe_ms": 20},
      {"type": "tq580", "line": "sim", "slave": 3, "data_id": 3, "poll_interval_ms": 10},
      {"type": "tq580", "line": "unplugged", "slave": 1, "data_id": 4, "poll_interval_ms": 10}]})");
  const std::string db = dir.file("h.sqlite");
  std::set<std::string> kinds;
  for (int start = 0; start < 2; ++start) {
    const Outcome o = run({"--config", faulty, "--cycles", "14", "--json", "--history", db});
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 1) << o.err;
    EXPECT_EQ(o.err,
              "smdhost: devices[3] (data_id 4, line unplugged, slave 1) gave no record: No such "
              "file or directory\n");
    for (const Json::Value& e : json_lines(o.out)) {
      kinds.insert(e["event"].asString());
      if (e["restored"].asBool()) kinds.insert("restored record");
    }
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"alarm", "device", "device_output", "error", "line",
                                          "record", "restored record", "warning"}));
}

TEST(Smdhost, RefusesWhatItCannotUseWithOneLine) {
  TempDir dir;
  const std::string good = dir.write("good.json", sim_config());
  const std::string not_db = dir.write("not-a-db.sqlite", "hello\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"--config", dir.write("t.json", sim_config("", "tq999"))},
       "smdhost: " + dir.file("t.json") +
           ": devices[0].type: unknown device type \"tq999\" (the plug-ins offer: tq580)"},
      {{"--config", good, "--plugin", dir.file("none.so")},
       "smdhost: cannot load plug-in " + dir.file("none.so") + ": " + dir.file("none.so") +
           ": cannot open shared object file: No such file or directory"},
      {{"--config", good, "--plugin", SMDFRAMEWORK_LIBRARY},
       std::string("smdhost: plug-in ") + SMDFRAMEWORK_LIBRARY +
           " has no get_providers: " + SMDFRAMEWORK_LIBRARY + ": undefined symbol: get_providers"},
      {{"--config", good, "--plugin", TQ580_PLUGIN, "--plugin", TQ580_PLUGIN},
       std::string("smdhost: plug-in ") + TQ580_PLUGIN + " offers device type \"tq580\", which " +
           TQ580_PLUGIN + " offers already"},
      {{"--config", dir.write("s.json", sim_config().replace(sim_config().find("\"slave\": 1"), 10,
                                                             "\"slave\": \"x\""))},
       "smdhost: " + dir.file("s.json") +
           ": devices[0].slave: expected an integer 1-247, got \"x\""},
      {{"--config", good, "--history", not_db},
       "smdhost: " + not_db + ": cannot open the history: file is not a database"},
      {{"--config", good, "--history", ""},
       "smdhost: --history: expected a file name, got an empty one\nTry 'smdhost --help'."},
      {{"--cycles", "3"}, "smdhost: --config FILE is required\nTry 'smdhost --help'."},
      {{"--config", good, "--cycles", "0"},
       "smdhost: --cycles: expected a whole number of at least 1, got \"0\"\n"
       "Try 'smdhost --help'."},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.args);
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 2) << c.message;
    EXPECT_EQ(o.err, c.message + "\n");
    EXPECT_EQ(lines_starting(o.out, kRecord), 0);
  }
  std::ifstream kept(not_db);
  std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "hello\n") << "a file that is no history is left as it was";
}

// With --cycles, a device that never gave a record makes the exit status 1, named with its last
// cause; a port that can never be a serial line is a start error, while one that does not exist
// yet is waited for.
TEST(Smdhost, ExitStatusTellsWhatTheRunGot) {
  TempDir dir;
  const std::string folder = dir.file("");
  const std::string plain = dir.write("plain-file", "not a port\n");
  const auto on_port = [](const std::string& port) {
    return R"({"lines": {"l": {"port": ")" + port + R"(", "timeout_ms": 100}},
               "devices": [{"type": "tq580", "line": "l", "slave": 1, "data_id": 12,
                            "poll_interval_ms": 10}]})";
  };
  struct Case {
    std::string config;
    int status;
    std::string err;
  };
  const std::string c = dir.file("c.json");
  const std::vector<Case> cases{
      {R"({"lines": {"sim": {"port": "sim", "timeout_ms": 100,
            "sim": {"faults": [{"slave": 1, "fault": "silent"}]}}},
          "devices": [{"type": "tq580", "line": "sim", "slave": 1, "data_id": 12,
                       "poll_interval_ms": 10}]})",
       1, "smdhost: devices[0] (data_id 12, line sim, slave 1) gave no record: timeout\n"},
      {on_port(dir.file("tty-not-plugged-in")), 1,
       "smdhost: devices[0] (data_id 12, line l, slave 1) gave no record: No such file or "
       "directory\n"},
      {on_port(folder), 2,
       "smdhost: " + c + ": lines.l.port: " + folder + " is a directory, not a serial port\n"},
      {on_port(plain), 2,
       "smdhost: " + c + ": lines.l.port: " + plain + " is a regular file, not a serial port\n"},
      {on_port("/dev/null"), 2,
       "smdhost: " + c +
           ": lines.l.port: /dev/null is a character device that is not a terminal (mem), not a "
           "serial port\n"},
  };
  for (const Case& k : cases) {
    dir.write("c.json", k.config);
    const Outcome o = run({"--config", c, "--cycles", "2"});
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == k.status) << k.err << o.out;
    EXPECT_EQ(o.err, k.err);
  }
}

std::string integrity(const std::string& db) {
  return test_support::peek_text(db, "PRAGMA integrity_check");
}

// Read beside a running smdhost too; -1 when the file cannot be read.
long record_rows(const std::string& db) {
  return static_cast<long>(
      test_support::peek_integer(db, "SELECT count(*) FROM records").value_or(-1));
}

// The records of data id 12 the file holds; -1 when it cannot be read.
long records_of_12(const std::string& db) {
  return static_cast<long>(
      test_support::peek_integer(db, "SELECT count(*) FROM records WHERE data_id = 12")
          .value_or(-1));
}

TEST(Smdhost, KilledOutrightLeavesAGoodHistory) {
  TempDir dir;
  const std::string db = dir.file("h.sqlite");
  Child child(smdhost({"--config", dir.write("c.json", sim_config()), "--json", "--history", db}));
  // a record is printed after it is saved, so these are in the database
  ASSERT_TRUE(child.read_until(kRecord, 20));
  kill(child.pid(), SIGKILL);
  const int status = child.finish();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  EXPECT_EQ(integrity(db), "ok");
  EXPECT_GE(records_of_12(db), 20);
  const auto last = test_support::peek_integer(
      db, "SELECT length(record) FROM records WHERE data_id = 12 ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, 109);
}

// A record line's data id and record hex.
std::pair<std::string, std::string> record_of(const std::string& line) {
  const auto field = [&line](const std::string& key, const std::string& end) {
    const auto at = line.find(key);
    if (at == std::string::npos) return std::string();
    const auto from = at + key.size();
    return line.substr(from, line.find(end, from) - from);
  };
  return {field(R"("data_id":)", ","), field(R"("record":")", "\"")};
}

// Every saved record as "data id:hex", oldest first.
std::vector<std::string> saved_records(const std::string& db) {
  std::vector<std::string> rows;
  test_support::HistoryPeek peek(db);
  for (const auto& row :
       peek.rows("SELECT data_id || ':' || lower(hex(record)) FROM records ORDER BY id")) {
    rows.push_back(row[0]);
  }
  return rows;
}

// Killed outright at random moments of its run, over and over, while three lines commit their
// records together: every record it printed is in the database, the database is whole, and the
// next start restores each device's last saved record.
TEST(Smdhost, KilledAtRandomMomentsKeepsEveryRecordItPrinted) {
  TempDir dir;
  const std::string db = dir.file("h.sqlite");
  std::string lines, devices;
  for (int l = 1; l <= 3; ++l) {
    lines += (l > 1 ? "," : "") + std::string(R"("l)") + std::to_string(l) +
             R"(": {"port": "sim", "baud": 115200})";
    for (int u = 1; u <= 2; ++u) {
      devices += std::string(devices.empty() ? "" : ",") + R"({"type": "tq580", "line": "l)" +
                 std::to_string(l) + R"(", "slave": )" + std::to_string(u) + R"(, "data_id": )" +
                 std::to_string(10 * l + u) + R"(, "poll_interval_ms": 1})";
    }
  }
  const std::string config =
      dir.write("c.json", R"({"lines": {)" + lines + R"(}, "devices": [)" + devices + "]}");
  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> moment_us(0, 40000);
  std::size_t printed_in_all = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int run = 0; run < 30 && std::chrono::steady_clock::now() < give_up; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // the last record of each data id as saved, which the start must restore
    std::map<std::string, std::string> last_saved;
    for (const std::string& row : saved_records(db)) {
      last_saved[row.substr(0, row.find(':'))] = row.substr(row.find(':') + 1);
    }
    Child child(smdhost({"--config", config, "--json", "--history", db}));
    // the kill comes at a random moment once the first record is out; what smdhost wrote by then
    // is read after it
    std::vector<std::string> out;
    for (bool record = false; !record;) {
      const auto l = child.line();
      ASSERT_TRUE(l) << "smdhost printed no record";
      out.push_back(*l);
      record = l->rfind(kRecord, 0) == 0;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(moment_us(random)));
    kill(child.pid(), SIGKILL);
    const int status = child.finish();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // a line the kill cut short was never printed whole, so no reader takes it for a record
    std::string rest = child.out();
    rest.erase(rest.rfind('\n') == std::string::npos ? 0 : rest.rfind('\n') + 1);
    std::istringstream whole(rest);
    for (std::string l; std::getline(whole, l);) out.push_back(l);

    ASSERT_EQ(integrity(db), "ok");
    std::map<std::string, int> in_db;
    for (const std::string& row : saved_records(db)) ++in_db[row];
    std::set<std::string> seen;
    for (const std::string& line : out) {
      if (line.rfind(kRecord, 0) != 0) continue;
      const auto [id, hex] = record_of(line);
      // a data id's first record is the restored one, the same as the last one saved, but for
      // its time stamp
      if (seen.insert(id).second && last_saved.count(id) != 0) {
        EXPECT_EQ(hex.substr(0, 204), last_saved[id].substr(0, 204)) << "data id " << id;
        continue;
      }
      EXPECT_GT(in_db[id + ":" + hex]--, 0) << "printed and not saved: " << line;
      ++printed_in_all;
    }
  }
  EXPECT_GT(printed_in_all, 0U) << "no run printed a record before it was killed";
}

TEST(Smdhost, TermStopsCleanlyWithEveryReportedRecordSaved) {
  TempDir dir;
  const std::string db = dir.file("h.sqlite");
  Child child(smdhost({"--config", dir.write("c.json", sim_config()), "--json", "--history", db}));
  ASSERT_TRUE(child.read_until(kRecord, 3));
  kill(child.pid(), SIGTERM);
  const int status = child.finish();
  const std::string rest = child.out();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(records_of_12(db), 3 + lines_starting(rest, kRecord));
}

// One tq580 on the fake unit's port.
std::string fake_unit_config(const FakeUnit& unit, int timeout_ms) {
  return R"({"lines": {"l": {"port": ")" + unit.port() + R"(", "timeout_ms": )" +
         std::to_string(timeout_ms) + R"(}},
             "devices": [{"type": "tq580", "line": "l", "slave": 1, "data_id": 12,
                          "poll_interval_ms": 10}]})";
}

// SIGTERM while a unit holds a transaction open (silent, or trickling its bytes) with a 60 s
// timeout: smdhost ends at once (well within a second on a quiet machine; the bound leaves a busy
// one room, and is far from the timeout), its history whole and holding what it reported, and the
// cut transaction is no error.
class TermDuringATransaction : public ::testing::TestWithParam<UnitMode> {};

TEST_P(TermDuringATransaction, EndsAtOnceWithTheHistoryClosed) {
  test_support::UnitTiming timing;
  timing.trickle_gap = milliseconds(50);  // within the byte timeout: the reply goes on
  FakeUnit unit(1, timing);
  unit.set_mode(3, GetParam());
  TempDir dir;
  const std::string db = dir.file("h.sqlite");
  Child child(smdhost(
      {"--config", dir.write("c.json", fake_unit_config(unit, 60000)), "--json", "--history", db}));
  ASSERT_TRUE(child.read_until(kRecord, 2));
  ASSERT_TRUE(unit.wait_received(3, milliseconds(10000)));
  const auto signalled = std::chrono::steady_clock::now();
  kill(child.pid(), SIGTERM);
  const int status = child.finish();
  const std::string rest = child.out();
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(took).count(), 5000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(lines_starting(rest, kRecord), 0) << rest;
  EXPECT_EQ(lines_starting(rest, R"({"event":"error")"), 0) << rest;
  EXPECT_EQ(integrity(db), "ok");
  EXPECT_EQ(records_of_12(db), 2);
}

INSTANTIATE_TEST_SUITE_P(Units, TermDuringATransaction,
                         ::testing::Values(UnitMode::silent, UnitMode::trickle),
                         [](const auto& param_info) {
                           return std::string(test_support::unit_mode_name(param_info.param));
                         });

TEST(Smdhost, SecondProcessOnAPortSaysItIsInUseAndTheFirstKeepsPolling) {
  FakeUnit unit;
  TempDir dir;
  const std::string config = dir.write("c.json", fake_unit_config(unit, 200));
  Child first(smdhost({"--config", config, "--json"}));
  ASSERT_TRUE(first.read_until(kRecord, 2));
  Child second(smdhost({"--config", config, "--json"}));
  std::optional<std::string> event;
  while ((event = second.line()) && event->rfind(R"({"event":"line")", 0) != 0) {
  }
  ASSERT_TRUE(event) << "no line event from the second smdhost";
  EXPECT_NE(event->find(R"("state":"lost")"), std::string::npos) << *event;
  EXPECT_NE(event->find(R"("cause":"port in use")"), std::string::npos) << *event;
  // only the first has the port: every request from here on is its own
  EXPECT_TRUE(unit.wait_received(unit.received() + 20, milliseconds(10000)));
  ASSERT_TRUE(first.read_until(kRecord, 20));
  kill(second.pid(), SIGTERM);
  const int second_status = second.finish();
  const std::string rest = second.out();
  EXPECT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 0);
  EXPECT_EQ(lines_starting(rest, kRecord), 0) << rest;
  kill(first.pid(), SIGTERM);
  const int first_status = first.finish();
  EXPECT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0);
}

TEST(Smdhost, SecondSignalStopsWithoutWaitingForTheTransaction) {
  // A port this test holds and never answers on, with a long timeout: the transaction under way
  // holds up neither signal, and the second ends the program at once with its own status.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string port = ptsname(master);
  TempDir dir;
  const std::string config =
      dir.write("c.json", R"({"lines": {"l": {"port": ")" + port + R"(", "timeout_ms": 60000}},
                   "devices": [{"type": "tq580", "line": "l", "slave": 1, "data_id": 12}]})");
  Child child(smdhost({"--config", config}));
  char request[8];
  std::size_t got = 0;
  while (got < sizeof request) {
    const ssize_t n = read(master, request + got, sizeof request - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  // the request is out: the transaction is under way. Both signals wait together while smdhost
  // is stopped, so the second is taken straight after the first rather than after the stop the
  // first began, which a busy machine could let finish in between.
  kill(child.pid(), SIGSTOP);
  kill(child.pid(), SIGTERM);
  kill(child.pid(), SIGINT);
  kill(child.pid(), SIGCONT);
  const int status = child.finish();
  close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_TRUE(WEXITSTATUS(status) == 128 + SIGTERM || WEXITSTATUS(status) == 128 + SIGINT)
      << WEXITSTATUS(status);
}

// --- A plug-in file that is cut short or no shared object ------------------------------------

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct BrokenPlugin {
  const char* name;
  // The file's bytes, made from the whole tq580.so.
  std::function<std::string(const std::string& whole)> bytes;
  // Set when dlopen itself refuses the file, safely: its reason.
  const char* dlopen_reason = nullptr;
};

void PrintTo(const BrokenPlugin& broken, std::ostream* out) { *out << broken.name; }

std::string patched(std::string bytes, std::size_t at, char value) {
  bytes[at] = value;
  return bytes;
}

const BrokenPlugin kBrokenPlugins[] = {
    {"Empty", [](const std::string&) { return std::string(); }},
    {"SixteenBytes", [](const std::string& whole) { return whole.substr(0, 16); }},
    {"OnlyTheElfHeader", [](const std::string& whole) { return whole.substr(0, 64); }},
    {"InTheProgramHeaders", [](const std::string& whole) { return whole.substr(0, 200); }},
    {"FourKibibytes", [](const std::string& whole) { return whole.substr(0, 4096); }},
    {"Half", [](const std::string& whole) { return whole.substr(0, whole.size() / 2); }},
    {"AllButOneByte", [](const std::string& whole) { return whole.substr(0, whole.size() - 1); }},
    {"NotElf", [](const std::string&) { return std::string("#!/bin/sh\necho not a plug-in\n"); }},
    {"AnObjectFile", [](const std::string& whole) { return patched(whole, 16, 1); }},  // ET_REL
    // Told by dlopen, which refuses another class before it maps anything.
    {"ThirtyTwoBit", [](const std::string& whole) { return patched(whole, 4, 1); },
     "wrong ELF class: ELFCLASS32"},
};

class BrokenPluginFile : public testing::TestWithParam<BrokenPlugin> {};

TEST_P(BrokenPluginFile, StopsWithOneLineNeverASignal) {
  TempDir dir;
  const std::string plugin = dir.write("tq580.so", GetParam().bytes(read_bytes(TQ580_PLUGIN)));
  const Outcome o =
      run({"--config", dir.write("c.json", sim_config()), "--plugin", plugin, "--cycles", "1"});
  ASSERT_TRUE(WIFEXITED(o.status)) << "ended by signal " << WTERMSIG(o.status);
  EXPECT_EQ(WEXITSTATUS(o.status), 2);
  const char* reason = GetParam().dlopen_reason;
  EXPECT_EQ(o.err,
            reason != nullptr
                ? "smdhost: cannot load plug-in " + plugin + ": " + plugin + ": " + reason + "\n"
                : "smdhost: plug-in " + plugin + " is truncated or not a shared object\n");
  EXPECT_EQ(lines_starting(o.out, kRecord), 0);
}

INSTANTIATE_TEST_SUITE_P(Smdhost, BrokenPluginFile, testing::ValuesIn(kBrokenPlugins),
                         [](const testing::TestParamInfo<BrokenPlugin>& p) {
                           return std::string(p.param.name);
                         });

// --- Out of descriptors, threads or memory at start --------------------------------------------

constexpr bool kSanitized = test_support::kUnderAddressSanitizer;

// One tq580 on each line: on a port of its own each, or on the built-in simulator.
std::string many_lines(std::size_t n, const std::vector<std::string>& ports = {}) {
  std::string lines, devices;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = (ports.empty() ? "sim" : "p") + std::to_string(i);
    lines += (i == 0 ? "" : ",") + ("\"" + name + "\": {\"port\": \"") +
             (ports.empty() ? "sim" : ports[i]) + R"(", "timeout_ms": 100})";
    devices += (i == 0 ? "" : ",") +
               (R"({"type": "tq580", "line": ")" + name + R"(", "slave": 1, "data_id": )") +
               std::to_string(i + 1) + R"(, "poll_interval_ms": 10})";
  }
  return "{\"lines\": {" + lines + "}, \"devices\": [" + devices + "]}";
}

// smdhost with its descriptors past standard error closed and the limits set, between fork and
// exec.
Outcome run_limited(const std::vector<std::string>& args, const std::function<bool()>& limits,
                    std::vector<std::string> env = {}) {
  test_support::ChildOptions options;
  options.argv = smdhost(args);
  options.env = std::move(env);
  options.prepare = [limits] {
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    return limits();
  };
  return test_support::run(options);
}

bool limit(int resource, rlim_t value) {
  const rlimit r{value, value};
  return ::setrlimit(resource, &r) == 0;
}

// A start that runs out of descriptors names the line whose simulator or port took the last one,
// with exit status 2; with descriptors enough the same lines run. A port that is merely absent
// is waited for (ExitStatusTellsWhatTheRunGot).
TEST(Smdhost, OutOfDescriptorsAtStartNamesTheLineAndExits2) {
  constexpr std::size_t kLines = 20;
  TempDir dir;
  // the pseudo-terminals stand for serial ports; the test holds their other ends
  std::vector<std::string> ports;
  std::vector<int> masters;
  for (std::size_t i = 0; i < kLines; ++i) {
    int master = -1, slave = -1;
    char name[64];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    masters.push_back(master);
    ports.push_back(name);
  }
  struct Case {
    std::string config;
    std::regex line;
  };
  const std::string sims = dir.write("sims.json", many_lines(kLines));
  std::vector<Case> cases{
      {sims, std::regex(
                 R"(smdhost: line sim\d+: cannot start its built-in simulator: .*Too many open files
)")},
      {dir.write("ports.json", many_lines(kLines, ports)),
       std::regex(R"(smdhost: line p\d+: cannot open its port /dev/pts/\d+: Too many open files )"
                  R"(\(the process has no file descriptor left\)
)")},
  };
  // The sanitizer checks the type of an object through a pipe, which a process out of
  // descriptors cannot make, and takes any object it checks then (the simulator's error text, a
  // line's event sink) for a fault: under it only a start with room enough is judged.
  if (kSanitized) cases.clear();
  for (const Case& c : cases) {
    for (const rlim_t descriptors : {16, 32}) {
      SCOPED_TRACE(c.config + " with " + std::to_string(descriptors) + " descriptors");
      const Outcome o = run_limited({"--config", c.config, "--cycles", "1", "--json"},
                                    [descriptors] { return limit(RLIMIT_NOFILE, descriptors); });
      EXPECT_TRUE(o.exited(2)) << o.how() << "\n" << o.err;
      EXPECT_TRUE(std::regex_match(o.err, c.line)) << o.err;
    }
  }
  const Outcome enough = run_limited({"--config", sims, "--cycles", "1", "--json"},
                                     [] { return limit(RLIMIT_NOFILE, 1024); });
  EXPECT_TRUE(enough.exited(0)) << enough.how() << "\n" << enough.err;
  EXPECT_EQ(lines_starting(enough.out, kRecord), static_cast<int>(kLines));
  for (const int master : masters) ::close(master);
}

// Thread stacks as large as a step of the address space's limit: each step leaves room for one
// more thread, until the limit runs out at every part that starts a thread in turn (the signal
// watcher, standard output's writer, each line's simulator and thread). Every start that fails
// names its part with exit status 2, and some name a line; with room enough it runs.
TEST(Smdhost, OutOfThreadsAtStartNamesWhatCouldNotStart) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's shadow memory needs more address space";
  constexpr rlim_t kStack = rlim_t{512} << 20;
  constexpr std::size_t kLines = 4;
  TempDir dir;
  const std::string config = dir.write("c.json", many_lines(kLines));
  const std::regex refused(
      R"(smdhost: (.+): cannot start: cannot make a thread: Resource temporarily unavailable )"
      R"(\(out of threads or memory\)
)");
  std::set<std::string> parts;
  bool ran = false;
  for (rlim_t threads = 0; threads <= 4 * kLines && !ran; ++threads) {
    SCOPED_TRACE(std::to_string(threads) + " thread stacks");
    const Outcome o = run_limited(
        {"--config", config, "--cycles", "1", "--json"},
        [threads] {
          return limit(RLIMIT_STACK, kStack) && limit(RLIMIT_AS, threads * kStack + kStack / 2);
        },
        // one malloc arena, so that the threads' own arenas do not take the room of a stack
        {"MALLOC_ARENA_MAX=1"});
    ASSERT_TRUE(WIFEXITED(o.status)) << o.how() << "\n" << o.err;
    if (o.exited(0)) {
      ran = true;
      EXPECT_EQ(lines_starting(o.out, kRecord), static_cast<int>(kLines));
      continue;
    }
    EXPECT_TRUE(o.exited(2)) << o.how() << "\n" << o.err;
    std::smatch part;
    ASSERT_TRUE(std::regex_match(o.err, part, refused)) << o.err;
    parts.insert(part[1]);
  }
  EXPECT_TRUE(ran) << "no limit tried left room enough";
  EXPECT_TRUE(parts.count("the signal watcher")) << testing::PrintToString(parts);
  EXPECT_TRUE(parts.count("line sim0")) << testing::PrintToString(parts);
  EXPECT_TRUE(parts.count("line sim" + std::to_string(kLines - 1)))
      << testing::PrintToString(parts);
}

// What a part that fails to start for want of memory, a thread or descriptors says, for the
// failures no limit brings about in order (memory); any other failure passes as it is.
TEST(StartShortage, NamesThePartAndWhatItLackedAndLetsOtherFailuresPass) {
  struct Case {
    std::function<void()> fail;
    const char* said;  // empty: the failure passes unchanged
  };
  const Case cases[] = {
      {[] { throw std::bad_alloc(); }, "smdhost: line l: cannot start: out of memory"},
      {[] { throw std::system_error(EAGAIN, std::generic_category()); },
       "smdhost: line l: cannot start: cannot make a thread: Resource temporarily unavailable (out "
       "of threads or memory)"},
      {[] { throw std::system_error(EMFILE, std::generic_category()); },
       "smdhost: line l: cannot start: Too many open files (the process has no file descriptor "
       "left)"},
      {[] { throw std::system_error(ENFILE, std::generic_category()); },
       "smdhost: line l: cannot start: Too many open files in system (the system's table of open "
       "files is full)"},
      {[] { throw std::system_error(ENOENT, std::generic_category()); }, ""},
      {[] { throw std::runtime_error("cannot make a pipe"); }, ""},
  };
  for (const Case& c : cases) {
    try {
      starting("line l", c.fail);
      ADD_FAILURE() << "nothing thrown";
    } catch (const StartError& e) {
      EXPECT_EQ(std::string(e.what()), c.said);
    } catch (const std::exception& e) {
      EXPECT_STREQ(c.said, "") << "passed unchanged: " << e.what();
    }
  }
  // a port that is busy or absent is no shortage: its line waits for it
  for (const int busy : {EAGAIN, EWOULDBLOCK, EBUSY, ENOENT, EACCES}) {
    EXPECT_FALSE(is_resource_shortage(busy)) << busy;
  }
  for (const int out : {EMFILE, ENFILE, ENOMEM}) EXPECT_TRUE(is_resource_shortage(out)) << out;
}

// --- One smdhost a history ---------------------------------------------------------------------

std::string in_use(const std::string& db, pid_t holder) {
  return "smdhost: history " + db + " is in use by another smdhost (pid " + std::to_string(holder) +
         ")\n";
}

TEST(Smdhost, ASecondOneOnTheSameHistoryIsRefusedNamingTheFirst) {
  TempDir dir;
  const std::string db = dir.file("h.sqlite");
  const std::string config = dir.write("c.json", sim_config());
  Child first(smdhost({"--config", config, "--json", "--history", db}));
  ASSERT_TRUE(first.read_until(kRecord, 1));

  const Outcome second = run({"--config", config, "--cycles", "1", "--history", db});
  EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 2) << second.err;
  EXPECT_EQ(second.err, in_use(db, first.pid()));

  kill(first.pid(), SIGTERM);
  const int status = first.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(std::filesystem::exists(db + ".lock")) << "the lock file is removed at a clean end";
}

TEST(Smdhost, FourStartedTogetherOnANewHistoryLeaveOneRunningAndThreeRefusals) {
  TempDir dir;
  const std::string db = dir.file("h.sqlite");
  const std::string config = dir.write("c.json", sim_config());
  constexpr std::size_t kStarted = 4;
  std::vector<std::unique_ptr<Child>> children;
  std::vector<int> ended;  // readable once the child has ended
  for (std::size_t i = 0; i < kStarted; ++i) {
    children.push_back(
        std::make_unique<Child>(smdhost({"--config", config, "--json", "--history", db})));
    ended.push_back(static_cast<int>(syscall(SYS_pidfd_open, children.back()->pid(), 0)));
    ASSERT_GE(ended.back(), 0);
  }
  // The refused ones end at once; the one that runs goes on until it is stopped.
  std::vector<bool> gone(kStarted, false);
  std::size_t gone_count = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (gone_count < kStarted - 1 && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    for (std::size_t i = 0; i < kStarted; ++i) fds.push_back({gone[i] ? -1 : ended[i], POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(left.count(), 0)));
    for (std::size_t i = 0; i < kStarted; ++i) {
      if (!gone[i] && fds[i].revents != 0) {
        gone[i] = true;
        ++gone_count;
      }
    }
  }
  for (int fd : ended) close(fd);
  ASSERT_EQ(gone_count, kStarted - 1);
  const std::size_t running =
      static_cast<std::size_t>(std::find(gone.begin(), gone.end(), false) - gone.begin());
  Child& winner = *children[running];
  ASSERT_TRUE(winner.read_until(kRecord, 3));

  for (std::size_t i = 0; i < kStarted; ++i) {
    if (i == running) continue;
    const int status = children[i]->finish();
    const std::string err = children[i]->err();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << err;
    EXPECT_EQ(err, in_use(db, winner.pid()));
  }
  kill(winner.pid(), SIGTERM);
  const int status = winner.finish();
  const std::string err = winner.err();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  EXPECT_EQ(integrity(db), "ok");
  EXPECT_GE(records_of_12(db), 3);
}

// --- The history file renamed under a running smdhost --------------------------------------------

TEST(Smdhost, AHistoryRenamedWhileRunningIsToldOnceAndEveryRecordIsKept) {
  TempDir dir;
  const std::string db = dir.file("h.sqlite");
  Child child(smdhost({"--config", dir.write("c.json", sim_config()), "--json", "--history", db}));
  ASSERT_TRUE(child.read_until(kRecord, 3));
  ASSERT_EQ(std::rename(db.c_str(), (db + ".1").c_str()), 0);

  const std::string notice =
      R"("cause":"history: )" + db + R"( was removed or replaced; reopened")";
  int before = 3;  // records printed up to the notice
  bool told = false;
  while (!told) {
    const auto line = child.line();
    ASSERT_TRUE(line) << "smdhost ended";
    before += line->rfind(kRecord, 0) == 0;
    told = line->find(notice) != std::string::npos;
  }
  // On past the next look at the file, a second later.
  int after = 0;
  int notices = 0;
  while (after < 150) {
    const auto line = child.line();
    ASSERT_TRUE(line) << "smdhost ended";
    after += line->rfind(kRecord, 0) == 0;
    notices += line->find(notice) != std::string::npos;
  }
  kill(child.pid(), SIGTERM);
  const int status = child.finish();
  const std::string rest = child.out();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  after += lines_starting(rest, kRecord);
  EXPECT_EQ(notices, 0);
  EXPECT_EQ(rest.find(notice), std::string::npos);

  // The notice comes after the record of its round, which went into the new file.
  EXPECT_EQ(integrity(db), "ok");
  EXPECT_EQ(records_of_12(db), 1 + after);
  EXPECT_EQ(integrity(db + ".1"), "ok");
  EXPECT_EQ(records_of_12(db + ".1"), before - 1);
}

// Started with standard output closed, smdhost must not make the first port it opens its
// standard output: the unit on the test's pty hears nothing but read requests.
TEST(Smdhost, ClosedStandardOutputNeverReachesTheBus) {
  int master = -1, slave = -1;
  char port[128];
  ASSERT_EQ(openpty(&master, &slave, port, nullptr, nullptr), 0);
  TempDir dir;
  const std::string config = dir.write(
      "c.json", std::string(R"({"lines": {"l": {"port": ")") + port + R"(", "timeout_ms": 200}},
        "devices": [{"type": "tq580", "line": "l", "slave": 1, "data_id": 12,
                     "poll_interval_ms": 10}]})");
  constexpr int kPolls = 5;
  Child child(smdhost({"--config", config, "--cycles", std::to_string(kPolls), "--json"}),
              Stdio::closed);
  const std::vector<std::uint8_t> request = runner_test::with_crc({1, 0x03, 0x40, 0x10, 0, 49});
  const std::vector<std::uint8_t> answer =
      runner_test::reply(1, std::vector<std::uint16_t>(49, 250));
  std::vector<std::uint8_t> heard;
  const auto hear = [&](int wait_ms) {
    pollfd p{master, POLLIN, 0};
    std::uint8_t buf[512];
    while (poll(&p, 1, wait_ms) == 1) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      heard.insert(heard.end(), buf, buf + n);
      wait_ms = 0;
    }
  };
  int answered = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (answered < kPolls && std::chrono::steady_clock::now() < deadline) {
    hear(100);
    while (heard.size() >= request.size()) {
      ASSERT_TRUE(std::equal(request.begin(), request.end(), heard.begin()))
          << "not a read request: " << std::string(heard.begin(), heard.end());
      heard.erase(heard.begin(), heard.begin() + static_cast<long>(request.size()));
      ASSERT_EQ(write(master, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
      ++answered;
    }
  }
  const int status = child.finish();
  const std::string err = child.err();
  hear(100);
  close(master);
  close(slave);
  EXPECT_EQ(answered, kPolls);
  EXPECT_TRUE(heard.empty()) << "after the last request: "
                             << std::string(heard.begin(), heard.end());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  EXPECT_EQ(err, "");
}

// The test holds the reading end of standard output and never reads it.
TEST(Smdhost, AStuckReaderHoldsUpNeitherPollingNorHistory) {
  TempDir dir;
  const std::string db = dir.file("h.sqlite");
  Child child(smdhost({"--config", dir.write("c.json", sim_config()), "--json", "--history", db}));
  const auto held = [out = child.output_fd()] {
    int n = -1;
    ioctl(out, FIONREAD, &n);
    return n;
  };
  // The pipe is full once what it holds stays the same over a spell of some twenty polls.
  bool full = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!full && std::chrono::steady_clock::now() < deadline) {
    const int was = held();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    full = was > 0 && held() == was;
  }
  ASSERT_TRUE(full) << "standard output never filled";
  // a poll every 10 ms: thirty saves take a third of a second, however long a busy machine
  // stretches them, while the pipe stays stuck
  const long before = record_rows(db);
  long saved = 0;
  const auto saving = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (saved < 30 && std::chrono::steady_clock::now() < saving) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    saved = record_rows(db) - before;
  }
  EXPECT_GE(saved, 30) << "polling and saving went on while standard output was stuck";

  kill(child.pid(), SIGTERM);
  EXPECT_TRUE(child.ends_within(std::chrono::seconds(3))) << "SIGTERM ends it at once";
  const int status = child.finish();
  const std::string err = child.err();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      err, m, std::regex("smdhost: standard output is not keeping up; dropped ([0-9]+) lines\n")))
      << err;
  EXPECT_GE(std::stol(m[1]), saved) << "every record saved since the pipe filled was dropped";
  EXPECT_EQ(integrity(db), "ok");
}

TEST(Smdhost, AReaderThatLeavesStopsItCleanly) {
  TempDir dir;
  const std::string db = dir.file("h.sqlite");
  Child child(smdhost({"--config", dir.write("c.json", sim_config()), "--json", "--history", db}));
  ASSERT_TRUE(child.read_until(kRecord, 1));
  child.close_output();
  EXPECT_TRUE(child.ends_within(std::chrono::seconds(5)));
  const int status = child.finish();
  const std::string err = child.err();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(err, "");
  // before anything else opens it: the last connection to close takes its journal away
  EXPECT_FALSE(std::filesystem::exists(db + "-wal")) << "the history was closed";
  EXPECT_EQ(integrity(db), "ok");
  EXPECT_GE(record_rows(db), 1);
}

}  // namespace
