// /metrics as a real Prometheus server scrapes it: its query API gives each channel's value with
// the labels a dashboard joins on, and no sample for the channels of a unit that went offline.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/mqtt_broker.h"
#include "web_support.h"

namespace {

using namespace web_test;

// Debian's prometheus on a free loopback port, with its storage in the test's folder, scraping
// one target four times a second; killed by its pid when the test ends.
class Prometheus {
 public:
  Prometheus(const TempDir& dir, const std::string& target) : port_(mqtt_test::free_port()) {
    const std::string config = dir.write("prometheus.yml", "global:\n"
                                                           "  scrape_interval: 250ms\n"
                                                           "  scrape_timeout: 200ms\n"
                                                           "scrape_configs:\n"
                                                           "  - job_name: smdhost\n"
                                                           "    static_configs:\n"
                                                           "      - targets: [\"" +
                                                               target + "\"]\n");
    log_ = dir.file("prometheus.log");
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    test_support::ChildOptions options;
    options.argv = {"/bin/sh",
                    "-c",
                    "exec \"$0\" \"$@\" 2>\"$LOG\"",
                    tool("prometheus"),
                    "--config.file=" + config,
                    "--storage.tsdb.path=" + dir.file("tsdb"),
                    "--web.listen-address=" + listen};
    options.env = {"LOG=" + log_};
    options.out = test_support::Stdio::null;
    options.err = test_support::Stdio::null;
    child_ = std::make_unique<test_support::Child>(options);
    base_ = "http://" + listen + "/";
  }

  // Waits until it answers that it is ready; false after a minute.
  bool ready() {
    const auto until = Clock::now() + 60s;
    while (Clock::now() < until) {
      if (curl(base_ + "-/ready").status == 200) return true;
      std::this_thread::sleep_for(100ms);  // the next try, not a synchronisation
    }
    ADD_FAILURE() << "prometheus is not ready; its log:\n" << log().substr(0, 4000);
    return false;
  }

  // The result vector of an instant query; null when the API did not answer with success.
  Json::Value query(const std::string& promql) {
    const Reply r = curl(base_ + "api/v1/query", {"-G", "--data-urlencode", "query=" + promql});
    if (r.status != 200) return Json::Value();
    const Json::Value body = parse_json(r.body);
    if (body["status"].asString() != "success") return Json::Value();
    return body["data"]["result"];
  }

  // Queries until the condition holds on the result, for up to a minute; the last result.
  Json::Value wait_for(const std::string& promql,
                       const std::function<bool(const Json::Value&)>& done) {
    const auto until = Clock::now() + 60s;
    Json::Value result;
    while (Clock::now() < until) {
      result = query(promql);
      if (result.isArray() && done(result)) return result;
      std::this_thread::sleep_for(100ms);  // the next query, not a synchronisation
    }
    ADD_FAILURE() << promql << " did not come to the expected result; last: "
                  << result.toStyledString() << "\nprometheus log:\n"
                  << log().substr(0, 4000);
    return result;
  }

  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  int port_;
  std::string log_;
  std::string base_;
  std::unique_ptr<test_support::Child> child_;
};

double sample_value(const Json::Value& series) { return std::stod(series["value"][1].asString()); }

TEST(Prometheus, ScrapesLabelledChannelsAndMarksAnOfflineUnitsChannelsStale) {
  TempDir dir;
  // scraping before smdhost starts, so that it sees the unit that goes offline while it answers
  const std::string target = "127.0.0.1:" + std::to_string(mqtt_test::free_port());
  Prometheus prometheus(dir, target);
  ASSERT_TRUE(prometheus.ready());
  // its first scrape comes a while after it is ready
  prometheus.wait_for("up", [](const Json::Value& r) { return r.size() == 1; });
  // unit 2 answers for about three seconds, then is silent: offline after one failure, probed
  // every 300 ms
  const std::string config = dir.write("c.json", R"({
    "lines": {"a": {"port": "sim", "timeout_ms": 100, "sim": {
      "faults": [{"slave": 2, "fault": "silent", "from_cycle": 30}],
      "registers": [{"slave": 1, "index": 0, "value": 315}]}}},
    "devices": [
      {"type": "tq580", "line": "a", "slave": 1, "data_id": 12, "poll_interval_ms": 100,
       "scale": 0.1, "unit": "°C",
       "settings": {"thresholdSetting": {"value_1": {"SignalName": "room 1", "NMAlarmID": "0418001",
                                                     "ID": "001", "SignalNumber": "1"}}},
       "thresholds": {"value_1": {"level": 2, "value": 300}}},
      {"type": "tq580", "line": "a", "slave": 2, "data_id": 13, "poll_interval_ms": 100,
       "offline_after": 1, "offline_probe_ms": 300,
       "settings": {"thresholdSetting": {"value_2": {"SignalName": "a\"b\\c\nd} 温度",
                                                     "NMAlarmID": "1", "ID": "2",
                                                     "SignalNumber": "2"}}}}
    ],
    "http": {"listen": ")" + target + R"("}
  })");
  Smdhost smdhost({"--config", config, "--json"});
  ASSERT_FALSE(smdhost.url().empty()) << smdhost.err();

  // the offline unit's probes are counted by their result
  prometheus.wait_for(
      R"(smd_polls_total{data_id="13",result="timeout"})",
      [](const Json::Value& r) { return r.size() == 1 && sample_value(r[0]) >= 3; });
  // by then a scrape has seen it offline ...
  const Json::Value up = prometheus.query(R"(smd_device_up{data_id="13"})");
  ASSERT_EQ(up.size(), 1U);
  EXPECT_EQ(sample_value(up[0]), 0);
  // ... after scrapes that had its channels
  const Json::Value seen =
      prometheus.query(R"(count_over_time(smd_channel_value{data_id="13"}[5m]))");
  EXPECT_EQ(seen.size(), 13U) << seen.toStyledString();
  EXPECT_EQ(prometheus.query(R"(smd_channel_value{data_id="13"})").size(), 0U)
      << "an offline unit's channels have a current sample";
  EXPECT_EQ(prometheus.query(R"(smd_channel_value{data_id="12"})").size(), 13U);

  // a value found by its signal name and unit through the info metric, on the same labels
  const Json::Value joined = prometheus.query(
      R"(smd_channel_value * on(data_id, channel) group_left(signal_name, unit, slave, type) )"
      R"(smd_channel_info{signal_name="room 1"})");
  ASSERT_EQ(joined.size(), 1U) << joined.toStyledString();
  const Json::Value& labels = joined[0]["metric"];
  EXPECT_EQ(labels["data_id"].asString(), "12");
  EXPECT_EQ(labels["channel"].asString(), "value_1");
  EXPECT_EQ(labels["unit"].asString(), "°C");
  EXPECT_EQ(labels["slave"].asString(), "1");
  EXPECT_EQ(labels["type"].asString(), "tq580");
  EXPECT_NEAR(sample_value(joined[0]), 31.5, 1e-9);
  EXPECT_EQ(prometheus.query(R"(smd_channel_info{data_id="13"})").size(), 13U);
  // a signal name with quotes, a backslash, a line break and a brace reads back as it was given
  const Json::Value named = prometheus.query(R"(smd_channel_info{data_id="13",channel="value_2"})");
  ASSERT_EQ(named.size(), 1U);
  EXPECT_EQ(named[0]["metric"]["signal_name"].asString(), "a\"b\\c\nd} 温度");

  // the alarm and its threshold on the channel label of the values
  const Json::Value alarm = prometheus.query(
      R"(smd_alarm_active and on(data_id, channel) smd_channel_threshold)");
  ASSERT_EQ(alarm.size(), 1U) << alarm.toStyledString();
  EXPECT_EQ(alarm[0]["metric"]["channel"].asString(), "value_1");
  EXPECT_EQ(sample_value(alarm[0]), 1);
  const Json::Value threshold = prometheus.query(R"(smd_channel_threshold{channel="value_1"})");
  ASSERT_EQ(threshold.size(), 1U);
  EXPECT_NEAR(sample_value(threshold[0]), 30, 1e-9);
  EXPECT_EQ(prometheus.query(R"({__name__=~"smd_.*", key!=""})").size(), 0U)
      << "a series still labels its channel \"key\"";

  // the age of each unit's latest record, and the build
  const Json::Value age = prometheus.query("time() - smd_last_record_timestamp_seconds");
  ASSERT_EQ(age.size(), 2U) << age.toStyledString();
  for (const Json::Value& series : age) {
    EXPECT_GT(sample_value(series), -5) << series.toStyledString();
    EXPECT_LT(sample_value(series), 300) << series.toStyledString();
  }
  const Json::Value build = prometheus.query("smd_build_info");
  ASSERT_EQ(build.size(), 1U);
  EXPECT_FALSE(build[0]["metric"]["version"].asString().empty());
  EXPECT_EQ(sample_value(build[0]), 1);
}

}  // namespace
