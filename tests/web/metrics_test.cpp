// /metrics of a running smdhost: promtool finds nothing to report in it, and its counters and
// gauges say what the same run's events said.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>

#include "tests/support/history_peek.h"
#include "web_support.h"

namespace {

using namespace web_test;

// "name{a="x",b="y"}" -> value, from the text exposition.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Skips the HELP and TYPE lines, which start with '#', and blank lines.
    if (line.empty() || line[0] == '#') continue;
    // Splits at the last space, because a label's value may itself contain spaces. The line
    // smd_line_up{line="a"} 1 gives the key smd_line_up{line="a"} and the value 1. This relies on
    // samples carrying no timestamp, which would be taken for the value.
    const auto space = line.rfind(' ');
    found[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return found;
}

// The sample's key with the labels in the order the exposition sorts them (by name).
std::string key(const std::string& name, const std::map<std::string, std::string>& labels) {
  // The map puts the labels in order whatever order the caller lists them in: line "a" and data_id
  // "12" for smd_device_up give smd_device_up{data_id="12",line="a"}. Values are inserted
  // unescaped, so they must hold no quote, backslash or newline.
  std::string text = name;
  // A sample without labels is written without braces, as smd_history_rows_total is.
  if (labels.empty()) return text;
  text += '{';
  bool first = true;
  for (const auto& [label, value] : labels) {
    text += (first ? "" : ",") + label + "=\"" + value + "\"";
    first = false;
  }
  return text + "}";
}

std::int64_t sqlite_count(const std::string& path) {
  // -1 can never equal a row count, so a failed read shows up as a failed comparison.
  return test_support::peek_integer(path, "SELECT count(*) FROM records").value_or(-1);
}

TEST(Metrics, PassPromtoolAndCountTheRunsEvents) {
  TempDir dir;
  // every device is polled once at start, each with another outcome, then not for a day; a
  // failing one is offline after that one failure
  const std::string config = dir.write("c.json", R"({
    "history": "h.sqlite",
    "lines": {
      "a": {"port": "sim", "timeout_ms": 100, "sim": {
        "faults": [{"slave": 2, "fault": "bad_crc"}, {"slave": 3, "fault": "silent"},
                   {"slave": 4, "fault": "exception"}],
        "registers": [{"slave": 1, "index": 0, "value": 315}]}},
      "b": {"port": "sim", "timeout_ms": 100}
    },
    "devices": [
      {"type": "tq580", "line": "a", "slave": 1, "data_id": 12, "poll_interval_ms": 86400000,
       "thresholds": {"value_1": {"level": 2, "value": 300}, "value_2": {"level": 1, "value": 999}}},
      {"type": "tq580", "line": "a", "slave": 2, "data_id": 13, "poll_interval_ms": 86400000,
       "offline_after": 1},
      {"type": "tq580", "line": "a", "slave": 3, "data_id": 14, "poll_interval_ms": 86400000,
       "offline_after": 1},
      {"type": "tq580", "line": "a", "slave": 4, "data_id": 15, "poll_interval_ms": 86400000,
       "offline_after": 1},
      {"type": "tq580", "line": "b", "slave": 1, "data_id": 16, "poll_interval_ms": 86400000}
    ],
    "http": {"listen": "127.0.0.1:0", "channels": [{"data_id": 16, "key": "value_2", "scale": 0.5}]}
  })");
  Smdhost smdhost({"--config", config, "--json"});
  const std::string url = smdhost.url();
  ASSERT_FALSE(url.empty()) << smdhost.err();
  ASSERT_TRUE(smdhost.wait_for([](const std::vector<std::string>& out, const std::string&) {
    // Counts finished polls, good or bad. Five devices are polled once each and not again for a
    // day, so five is also the final number, and the metrics fetched afterwards stand still.
    int polls = 0;
    for (const std::string& l : out) {
      polls += l.rfind(R"({"event":"record")", 0) == 0 || l.rfind(R"({"event":"error")", 0) == 0;
    }
    return polls >= 5;
  })) << smdhost.out_text();

  const Reply reply = curl(url + "metrics");
  ASSERT_EQ(reply.status, 200);
  EXPECT_NE(reply.headers.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  const std::string exposition = dir.write("metrics.txt", reply.body);

  test_support::ChildOptions promtool;
  // With sh -c the arguments after the script become $0 and $1, here promtool and the exposition
  // file. The shell is needed for the redirection, as promtool reads the metrics from its standard
  // input, and exec makes the exit status promtool's own.
  promtool.argv = {"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"", tool("promtool"),
                   exposition};
  const test_support::Result checked = test_support::run(promtool);
  EXPECT_TRUE(checked.exited(0)) << checked.how() << "\n" << checked.out << checked.err;
  EXPECT_EQ(checked.out + checked.err, "") << "promtool has something to say";

  // what the events of this run say the counters must be
  std::map<std::string, double> expected;
  // Events spell a cause out while the result label uses a short name. A cause missing here stops
  // the test at the count check below, before at() could throw.
  const std::map<std::string, std::string> short_names = {
      {"timeout", "timeout"},
      {"bad CRC", "bad_crc"},
      {"exception: illegal data address", "exception"}};
  const std::map<unsigned, std::string> line_of = {
      {12, "a"}, {13, "a"}, {14, "a"}, {15, "a"}, {16, "b"}};
  std::map<std::string, double> polls_on_line;
  // Kept because no register of this device is fixed in the configuration: its event is the only
  // source for the values its gauges should show.
  Json::Value record_16;
  double records = 0;
  for (const Json::Value& e : smdhost.events()) {
    const std::string kind = e["event"].asString();
    if (kind != "record" && kind != "error") continue;
    const unsigned id = e["data_id"].asUInt();
    std::string result = "ok";
    if (kind == "error") {
      ASSERT_EQ(short_names.count(e["cause"].asString()), 1U) << e["cause"];
      result = short_names.at(e["cause"].asString());
    } else {
      ++records;
      if (id == 16) record_16 = e;
    }
    // A new key starts at 0, so each event adds one poll. The bad CRC of 13 becomes
    // smd_polls_total{data_id="13",line="a",result="bad_crc"} with the value 1.
    expected[key(
        "smd_polls_total",
        {{"line", line_of.at(id)}, {"data_id", std::to_string(id)}, {"result", result}})] += 1;
    polls_on_line[line_of.at(id)] += 1;
  }
  // Only 12 and 16 answer; 13, 14 and 15 each have a fault.
  ASSERT_EQ(records, 2);

  const std::map<std::string, double> got = samples(reply.body);
  double polls_total = 0;
  for (const auto& [name, value] : got) {
    if (name.rfind("smd_polls_total{", 0) != 0) continue;
    polls_total += value;
    // A series may be present at 0 for a result that never occurred, so only nonzero ones need an
    // event. The loop after this checks the other direction, that every event was counted.
    if (value != 0) {
      EXPECT_EQ(expected.count(name), 1U) << name << " counts polls no event told";
    }
  }
  EXPECT_EQ(polls_total, 5);
  for (const auto& [name, value] : expected) {
    ASSERT_EQ(got.count(name), 1U) << name << "\n" << reply.body;
    EXPECT_EQ(got.at(name), value) << name;
  }
  // Takes the id as text, as the label has it, and turns it into a number only to look up the
  // line. A missing sample makes at() throw, which fails the test.
  const auto up = [&](const std::string& id) {
    return got.at(key("smd_device_up", {{"line", line_of.at(static_cast<unsigned>(std::stoul(id)))},
                                        {"data_id", id}}));
  };
  EXPECT_EQ(up("12"), 1);
  EXPECT_EQ(up("13"), 0);
  EXPECT_EQ(up("14"), 0);
  EXPECT_EQ(up("15"), 0);
  EXPECT_EQ(up("16"), 1);
  // Line a is up although three of its four devices failed: a device's failure does not take its
  // line down.
  EXPECT_EQ(got.at(key("smd_line_up", {{"line", "a"}})), 1);
  EXPECT_EQ(got.at(key("smd_line_up", {{"line", "b"}})), 1);
  // Register 0 is set to 315, past the 300 of value_1, while value_2 stays short of its 999.
  EXPECT_EQ(got.at(key("smd_alarm_active", {{"data_id", "12"}, {"channel", "value_1"}})), 1);
  EXPECT_EQ(got.at(key("smd_alarm_active", {{"data_id", "12"}, {"channel", "value_2"}})), 0);
  EXPECT_EQ(got.at(key("smd_channel_value", {{"data_id", "12"}, {"channel", "value_1"}})), 315);
  EXPECT_EQ(got.at(key("smd_channel_value", {{"data_id", "16"}, {"channel", "value_1"}})),
            record_16["regs"][0].asDouble());
  // The event carries the raw register and the gauge the scaled one: a raw 400 would show as 200.
  // Halving a double is exact here, so comparing for equality is sound.
  EXPECT_EQ(got.at(key("smd_channel_value", {{"data_id", "16"}, {"channel", "value_2"}})),
            record_16["regs"][1].asDouble() * 0.5);
  for (const auto& [line, polls] : polls_on_line) {
    // Failed polls are timed too: line a has to count 4, not just its one good poll, and line b 1.
    EXPECT_EQ(got.at(key("smd_poll_duration_seconds_count", {{"line", line}})), polls) << line;
    // le comes last, after the family's own labels
    const std::string inf = "smd_poll_duration_seconds_bucket{line=\"" + line + "\",le=\"+Inf\"}";
    // Buckets are cumulative, so the +Inf one equals the count. The name is built by hand because
    // key() would sort le before line.
    ASSERT_EQ(got.count(inf), 1U) << inf << "\n" << reply.body;
    EXPECT_EQ(got.at(inf), polls) << line;
  }
  // Only good polls become history rows, so this is 2 and not 5, and the database itself must
  // agree.
  EXPECT_EQ(got.at("smd_history_rows_total"), records);
  EXPECT_EQ(sqlite_count(dir.file("h.sqlite")), static_cast<std::int64_t>(records));
}

TEST(Metrics, WithoutHistoryHaveNoRowsCounter) {
  TempDir dir;
  const std::string config = dir.write("c.json", R"({
    "lines": {"sim": {"port": "sim", "timeout_ms": 100}},
    "devices": [{"type": "tq580", "line": "sim", "slave": 1, "data_id": 12, "poll_interval_ms": 50}],
    "http": {"listen": "127.0.0.1:0"}
  })");
  Smdhost smdhost({"--config", config});
  const std::string url = smdhost.url();
  ASSERT_FALSE(url.empty()) << smdhost.err();
  const Reply reply = curl(url + "metrics");
  ASSERT_EQ(reply.status, 200);
  // The counter has to be absent altogether; a sample of 0 would fail this too.
  EXPECT_EQ(reply.body.find("smd_history_rows_total"), std::string::npos);
  // Shows that the page does have content, so the absence above means something. The value is left
  // out, since the test does not wait for a poll.
  EXPECT_NE(reply.body.find("smd_device_up{data_id=\"12\",line=\"sim\"}"), std::string::npos);
}

}  // namespace
