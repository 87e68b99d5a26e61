// Alarms end to end in-process, on the built-in simulator's scripts: hysteresis, raise and clear
// counts, their state across restarts, the unit-down alarm, and names and units on the events.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/json_limits.h"
#include "runner/history/history.h"
#include "runner/runner.h"
#include "runner_support.h"

namespace {

using runner_test::Recorder;
using runner_test::TempDir;
using runner_test::tq580_plugin;
using runner_test::is;

// The register script that gives word 0 of slave 1 (value_1) each value in turn, a cycle each.
std::string word0_script(const std::vector<int>& values) {
  std::string entries;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) entries += ", ";
    entries += R"({"slave": 1, "index": 0, "value": )" + std::to_string(values[i]) +
               R"(, "from_cycle": )" + std::to_string(i + 1) + "}";
  }
  return R"("registers": [)" + entries + "]";
}

// One tq580 at slave 1 on a built-in simulator line without drift; sim holds more of the line's
// simulator members, device more members of the device.
Config sim_config(const std::string& sim, const std::string& device, int poll_interval_ms = 1) {
  return parse_config(
      R"({"lines": {"l": {"port": "sim", "timeout_ms": 50, "sim": {"drift": false)" +
          (sim.empty() ? "" : ", " + sim) +
          R"(}}}, "devices": [{"type": "tq580", "line": "l", "slave": 1,
                          "data_id": 12, "poll_interval_ms": )" +
          std::to_string(poll_interval_ms) + (device.empty() ? "" : ", " + device) + "}]}",
      "alarms.json");
}

void run(const Config& config, long cycles, EventSink& sink, const std::string& history = "") {
  RunnerOptions options;
  options.cycles = cycles;
  options.history_path = history;
  Runner runner(config, tq580_plugin(), sink, options);
  runner.run();
}

// Each alarm change as "POLL raised KEY" or "POLL cleared KEY", where POLL counts the polls of the
// run (a record or a failed transaction each) up to the change; a record restored from the
// history at start is no poll.
std::vector<std::string> alarms_by_poll(const std::vector<Event>& events, bool restored) {
  std::vector<std::string> out;
  long polls = restored ? -1 : 0;
  for (const Event& e : events) {
    if (is<RecordEvent>(e) || is<ErrorEvent>(e)) ++polls;
    const auto* alarm = std::get_if<AlarmEvent>(&e);
    if (alarm == nullptr) continue;
    out.push_back(std::to_string(polls) + (alarm->raised ? " raised " : " cleared ") + alarm->key);
  }
  return out;
}

using Changes = std::vector<std::string>;

struct ThresholdCase {
  const char* name;
  const char* options;  // members of the threshold beside level and value
  std::vector<int> word0;
  Changes expected;
};

void PrintTo(const ThresholdCase& c, std::ostream* out) { *out << c.name; }

const ThresholdCase kThresholdCases[] = {
    {"HoveringWithoutHysteresisRaisesAndClearsAtEachCrossing",
     "",
     {299, 301, 299, 301, 299, 301},
     {"2 raised value_1", "3 cleared value_1", "4 raised value_1", "5 cleared value_1",
      "6 raised value_1"}},
    {"HoveringWithHysteresisRaisesOnceAndClearsOnlyBelowIt",
     R"(, "hysteresis": 5)",
     {299, 301, 299, 301, 299, 301, 296, 295, 299},
     {"2 raised value_1", "8 cleared value_1"}},
    {"AtTheThresholdRaisesNothingAndOneAboveRaises",
     "",
     {300, 300, 301, 300},
     {"3 raised value_1", "4 cleared value_1"}},
    {"TwoCycleSpikeRaisesNothingWithRaiseAfterThree",
     R"(, "raise_after": 3)",
     {250, 320, 320, 250, 320, 250},
     {}},
    {"ThreeCycleSpikeRaisesOnceAtItsThirdCycle",
     R"(, "raise_after": 3)",
     {250, 320, 320, 320, 320, 250},
     {"4 raised value_1", "6 cleared value_1"}},
    {"RaiseAfterTwoRaisesAtTheSecondCycleAboveAndNotBefore",
     R"(, "raise_after": 2)",
     {320, 250, 320, 320, 250},
     {"4 raised value_1", "5 cleared value_1"}},
    {"OneCycleDipClearsNothingWithClearAfterTwo",
     R"(, "clear_after": 2)",
     {320, 250, 320, 250, 250, 250},
     {"1 raised value_1", "5 cleared value_1"}},
};

class ThresholdRun : public testing::TestWithParam<ThresholdCase> {};

TEST_P(ThresholdRun, RaisesAndClearsAtItsPolls) {
  const ThresholdCase& c = GetParam();
  const Config config =
      sim_config(word0_script(c.word0), std::string(R"("thresholds": {"value_1": {"level": 2,
                 "value": 300)") + c.options +
                                            "}}");
  Recorder recorder;
  run(config, static_cast<long>(c.word0.size()), recorder);
  EXPECT_EQ(alarms_by_poll(recorder.events, false), c.expected);
  for (const AlarmEvent& e : recorder.of<AlarmEvent>()) {
    EXPECT_EQ(e.threshold, 300.0f);
    EXPECT_EQ(e.level, 2);
    EXPECT_EQ(e.value > 300.0f, e.raised) << "the value of the poll that made the change";
  }
}

INSTANTIATE_TEST_SUITE_P(Alarms, ThresholdRun, testing::ValuesIn(kThresholdCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Runs one after another on one history, each a restart of smdhost.
struct RestartRun {
  std::vector<int> word0;
  Changes expected;
};

TEST(AlarmRestart, CountsAndActiveAlarmsGoOnAcrossRestarts) {
  const RestartRun runs[] = {
      {{320, 320}, {}},                     // two of the three checks a raise needs
      {{320, 320}, {"1 raised value_1"}},   // the third: raised once
      {{320, 250}, {}},                     // standing, not raised again; one of two to clear
      {{250, 250}, {"1 cleared value_1"}},  // the second: cleared
  };
  TempDir dir;
  const std::string db = dir.file("h.sqlite");
  for (std::size_t i = 0; i < std::size(runs); ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    const Config config = sim_config(word0_script(runs[i].word0), R"("thresholds": {"value_1":
        {"level": 2, "value": 300, "raise_after": 3, "clear_after": 2}})");
    Recorder recorder;
    run(config, static_cast<long>(runs[i].word0.size()), recorder, db);
    EXPECT_EQ(alarms_by_poll(recorder.events, i > 0), runs[i].expected);
    EXPECT_TRUE(recorder.of<ErrorEvent>().empty());
  }
  const History history(db);
  EXPECT_EQ(history.alarm_events(12).size(), 2u);
  EXPECT_TRUE(history.active_alarms(12).empty());
  EXPECT_TRUE(history.pending_alarms(12).empty());
}

TEST(AlarmRestart, WithoutHistoryTheCountsLiveInMemory) {
  const Config config = sim_config(word0_script({320, 320, 320}),
                                   R"("thresholds": {"value_1": {"level": 2, "value": 300,
                                      "raise_after": 3}})");
  Recorder recorder;
  run(config, 3, recorder);
  EXPECT_EQ(alarms_by_poll(recorder.events, false), Changes{"3 raised value_1"});
}

// The events of a run as their shapes: "record", "error", the link's "offline" and "online",
// and "raised KEY" or "cleared KEY".
Changes shapes(const std::vector<Event>& events) {
  Changes out;
  for (const Event& e : events) {
    if (const auto* record = std::get_if<RecordEvent>(&e)) {
      out.push_back(record->restored ? "restored record" : "record");
    }
    if (is<ErrorEvent>(e)) out.push_back("error");
    if (const auto* link = std::get_if<DeviceLinkEvent>(&e)) out.push_back(link_name(link->link));
    if (const auto* alarm = std::get_if<AlarmEvent>(&e)) {
      out.push_back((alarm->raised ? "raised " : "cleared ") + alarm->key);
    }
  }
  return out;
}

struct OfflineCase {
  const char* name;
  int level;
  int silent_from, silent_to;  // the cycles in which the unit does not answer
  long cycles;
  Changes expected;
};

void PrintTo(const OfflineCase& c, std::ostream* out) { *out << c.name; }

// The device goes offline at its third failed poll in a row (offline_after's default) and is
// probed at every cycle while offline: its cycles are further apart than a failed poll takes (the
// quiet wait after the last failure and the timeout), so that each finds its probe due.
const OfflineCase kOfflineCases[] = {
    {"SilentForAWhileRaisesOnceAndClearsAtTheFirstAnswer",
     3,
     2,
     7,
     9,
     {"record", "error", "error", "error", "offline", "raised offline", "online", "cleared offline",
      "record", "record"}},
    {"SilentTooShortToGoOfflineRaisesNothing",
     3,
     2,
     3,
     5,
     {"record", "error", "error", "record", "record"}},
    {"LevelZeroRaisesNothing",
     0,
     2,
     7,
     9,
     {"record", "error", "error", "error", "offline", "online", "record", "record"}},
};

class OfflineRun : public testing::TestWithParam<OfflineCase> {};

TEST_P(OfflineRun, FollowsTheDevicesLink) {
  const OfflineCase& c = GetParam();
  const Config config = sim_config(R"("faults": [{"slave": 1, "fault": "silent", "from_cycle": )" +
                                       std::to_string(c.silent_from) + R"(, "to_cycle": )" +
                                       std::to_string(c.silent_to) + "}]",
                                   R"("offline_probe_ms": 1, "offline_alarm_level": )" +
                                       std::to_string(c.level) + R"(, "scale": 0.1, "unit": "°C")",
                                   150);
  TempDir dir;
  const std::string db = dir.file("h.sqlite");
  Recorder recorder;
  run(config, c.cycles, recorder, db);
  EXPECT_EQ(shapes(recorder.events), c.expected);
  for (const AlarmEvent& e : recorder.of<AlarmEvent>()) {
    EXPECT_EQ(e.level, c.level);
    EXPECT_EQ(e.description, "unit down");
    EXPECT_EQ(e.device.data_id, 12u);
    EXPECT_EQ(e.value, e.raised ? 1.0f : 0.0f);
    EXPECT_EQ(e.threshold, 0.0f);
    EXPECT_EQ(format_text(e).find("°C"), std::string::npos) << "no unit on the unit-down alarm";
  }
  const History history(db);
  EXPECT_EQ(history.alarm_events(12).size(), recorder.of<AlarmEvent>().size())
      << "kept like the others";
  EXPECT_TRUE(history.active_alarms(12).empty());
}

INSTANTIATE_TEST_SUITE_P(Alarms, OfflineRun, testing::ValuesIn(kOfflineCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AlarmRestart, AUnitDownAtAStopIsNotRaisedAgainAndClearsAtItsFirstAnswer) {
  TempDir dir;
  const std::string db = dir.file("h.sqlite");
  const std::string device = R"("offline_probe_ms": 1, "offline_alarm_level": 3)";
  Recorder down;
  run(sim_config(R"("faults": [{"slave": 1, "fault": "silent", "from_cycle": 2}])", device), 5,
      down, db);
  EXPECT_EQ(shapes(down.events),
            (Changes{"record", "error", "error", "error", "offline", "raised offline"}));

  Recorder still_down;
  run(sim_config(R"("faults": [{"slave": 1, "fault": "silent"}])", device), 4, still_down, db);
  EXPECT_EQ(shapes(still_down.events),
            (Changes{"restored record", "error", "error", "error", "offline"}))
      << "the standing alarm is not raised again";

  Recorder back;
  run(sim_config("", device), 2, back, db);
  EXPECT_EQ(shapes(back.events),
            (Changes{"restored record", "cleared offline", "record", "record"}))
      << "cleared at the first answer, though this run never saw the unit go offline";
  EXPECT_TRUE(History(db).active_alarms(12).empty());
}

// The settings document of the README: mode 3 with a thresholdSetting entry for value_1.
constexpr const char* kNamedDevice = R"("settings": {"appSetting": {"number": "1", "b_mode": "3"},
      "thresholdSetting": {"value_1": {"SignalName": "机房温度1", "NMAlarmID": "0418001",
                                       "ID": "001", "SignalNumber": "1"}}},
    "scale": 0.1, "unit": "°C", "thresholds": {"value_1": {"level": 2, "value": 300}})";

Config named_config() { return sim_config(word0_script({265, 315}), kNamedDevice); }

TEST(AlarmDisplay, TextLinesShowScaledValuesWithTheUnitAndTheAlarmsNames) {
  std::ostringstream out;
  TextSink text(out);
  run(named_config(), 2, text);
  std::vector<std::string> lines;
  std::istringstream in(out.str());
  for (std::string l; std::getline(in, l);) {
    const auto space = l.find(' ');
    if (l.find(" record ") != std::string::npos || l.find(" alarm ") != std::string::npos) {
      lines.push_back(l.substr(space + 1));  // without the time stamp
    }
  }
  ASSERT_EQ(lines.size(), 3u) << out.str();
  const std::regex record(
      R"(record data_id 12 \(tq580, line l, slave 1\): value_1=(\S+) °C value_2=\S+ °C )"
      R"(value_3=\S+ °C value_4=\S+ °C)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, record)) << lines[0];
  EXPECT_EQ(m[1], "26.5");
  ASSERT_TRUE(std::regex_match(lines[1], m, record)) << lines[1];
  EXPECT_EQ(m[1], "31.5");
  EXPECT_EQ(lines[2],
            "alarm raised data_id 12 value_1 机房温度1 (温度), alarm_id 0418001: value 31.5 °C "
            "(raw 315), threshold 30 °C (raw 300), level 2");
}

TEST(AlarmDisplay, JsonEventsKeepRawValuesBesideTheScaledOnes) {
  std::ostringstream out;
  JsonSink json(out);
  run(named_config(), 2, json);
  const std::unique_ptr<Json::CharReader> reader(strict_json_reader().newCharReader());
  std::vector<Json::Value> records, alarms;
  std::istringstream in(out.str());
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("{", 0) != 0) continue;
    Json::Value v;
    std::string errors;
    ASSERT_TRUE(reader->parse(l.data(), l.data() + l.size(), &v, &errors)) << l;
    if (v["event"] == "record") records.push_back(v);
    if (v["event"] == "alarm") alarms.push_back(v);
  }
  ASSERT_EQ(records.size(), 2u);
  const Json::Value& r = records[1];
  EXPECT_EQ(r["regs"][0].asUInt(), 315u) << "the record stays raw";
  EXPECT_EQ(r["unit"], "°C");
  ASSERT_EQ(r["values"].size(), 4u) << "the 3N+1 checked channels, N = 1";
  EXPECT_EQ(r["values"]["value_1"].asFloat(), 31.5f);
  EXPECT_EQ(r["values"]["value_2"].asFloat(), static_cast<float>(r["regs"][1].asUInt() * 0.1));
  EXPECT_EQ(records[0]["values"]["value_1"].asFloat(), 26.5f);

  ASSERT_EQ(alarms.size(), 1u);
  const Json::Value& a = alarms[0];
  EXPECT_EQ(a["signal_name"], "机房温度1");
  EXPECT_EQ(a["alarm_id"], "0418001");
  EXPECT_EQ(a["value"].asFloat(), 315.0f);
  EXPECT_EQ(a["threshold"].asFloat(), 300.0f);
  EXPECT_EQ(a["scaled_value"].asFloat(), 31.5f);
  EXPECT_EQ(a["scaled_threshold"].asFloat(), 30.0f);
  EXPECT_EQ(a["unit"], "°C");
}

}  // namespace
