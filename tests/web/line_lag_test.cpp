// A line whose devices ask for more polls than its wire carries: a warning at start naming the
// round it can keep, then one line event when its polls fall behind and one when they catch up,
// with the lag in /metrics.
#include <gtest/gtest.h>

#include "web_support.h"

namespace {

using namespace web_test;

// The value of the sample named so in the exposition; none when it is not there.
std::optional<double> sample(const std::string& exposition, const std::string& name) {
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

std::vector<std::string> line_states(const std::vector<Json::Value>& events) {
  std::vector<std::string> states;
  for (const Json::Value& e : events) {
    if (e["event"] == "line") states.push_back(e["state"].asString());
  }
  return states;
}

TEST(LineLag, AnOverloadedLineIsToldAtStartAndWhenItFallsBehindAndCatchesUp) {
  TempDir dir;
  // three units every 400 ms on a line paced to 4800 baud 8E1, where a poll takes 270 ms: twice
  // what the line carries, until units 2 and 3 fall silent and go offline, leaving unit 1 alone
  const std::string config = dir.write("c.json", R"({
    "lines": {"a": {"port": "sim", "timeout_ms": 100, "sim": {"paced": true, "faults": [
      {"slave": 2, "fault": "silent", "from_cycle": 10},
      {"slave": 3, "fault": "silent", "from_cycle": 10}]}}},
    "devices": [
      {"type": "tq580", "line": "a", "slave": 1, "data_id": 1, "poll_interval_ms": 400},
      {"type": "tq580", "line": "a", "slave": 2, "data_id": 2, "poll_interval_ms": 400,
       "offline_after": 1, "offline_probe_ms": 600000},
      {"type": "tq580", "line": "a", "slave": 3, "data_id": 3, "poll_interval_ms": 400,
       "offline_after": 1, "offline_probe_ms": 600000}
    ],
    "http": {"listen": "127.0.0.1:0"}
  })");
  Smdhost smdhost({"--config", config, "--json"});
  const std::string url = smdhost.url();
  ASSERT_FALSE(url.empty()) << smdhost.err();
  const auto has_state = [](const std::string& state) {
    return [state](const std::vector<std::string>& out, const std::string&) {
      for (const std::string& l : out) {
        if (l.find(R"("event":"line")") != std::string::npos &&
            l.find("\"state\":\"" + state + "\"") != std::string::npos) {
          return true;
        }
      }
      return false;
    };
  };
  ASSERT_TRUE(smdhost.wait_for(has_state("behind"), 60s)) << smdhost.out_text();
  const Reply behind = curl(url + "metrics");
  ASSERT_EQ(behind.status, 200);
  EXPECT_EQ(sample(behind.body, R"(smd_line_behind{line="a"})"), 1.0) << behind.body;
  ASSERT_TRUE(smdhost.wait_for(has_state("caught_up"), 60s)) << smdhost.out_text();
  const Reply caught_up = curl(url + "metrics");
  EXPECT_EQ(sample(caught_up.body, R"(smd_line_behind{line="a"})"), 0.0) << caught_up.body;
  const std::optional<double> lag = sample(caught_up.body, R"(smd_line_lag_seconds{line="a"})");
  ASSERT_TRUE(lag.has_value()) << caught_up.body;
  EXPECT_GE(*lag, 0.0);
  smdhost.stop();

  const std::vector<Json::Value> events = smdhost.events();
  std::vector<Json::Value> warnings;
  for (const Json::Value& e : events) {
    if (e["event"] == "warning") warnings.push_back(e);
  }
  ASSERT_EQ(warnings.size(), 1U) << smdhost.out_text();
  EXPECT_EQ(warnings[0]["line"], "a");
  EXPECT_FALSE(warnings[0].isMember("data_id"));
  EXPECT_NE(warnings[0]["message"].asString().find("a round of its devices takes 811 ms"),
            std::string::npos)
      << warnings[0]["message"];
  EXPECT_EQ(events.front()["event"], "warning") << "the warning comes first, at start";
  // once each, not a poll
  EXPECT_EQ(line_states(events), (std::vector<std::string>{"open", "behind", "caught_up"}));
  for (const Json::Value& e : events) {
    if (e["event"] == "line" && e["state"] == "behind") {
      // each unit is polled every 811 ms or so instead of 400
      EXPECT_GT(e["late_ms"].asInt(), 100) << e;
    }
  }
}

}  // namespace
