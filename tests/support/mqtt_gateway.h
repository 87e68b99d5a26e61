// What the MQTT tests share: smdhost run on the shipped MQTT example against a test's broker, its
// --json events read as they come, and what a consumer got of it (records, seq, first arrivals),
// with the history's counts read back.
#pragma once

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <signal.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/history_peek.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/mqtt_subscriber.h"
#include "tests/support/temp_dir.h"

namespace mqtt_test {

using test_support::TempDir;
using namespace std::chrono_literals;

inline const std::string kPrefix = "smd/test";

inline Json::Value parse(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &value, &errors)) ADD_FAILURE() << errors << ": " << text;
  return value;
}

inline std::string text_of(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// examples/mqtt.json pointed at the test's broker, unpaced and polled every 20 ms; history: the
// database, or none.
inline Json::Value gateway_config(int port, const std::string& history) {
  std::ifstream in(std::string(EXAMPLES_DIR) + "/mqtt.json");
  std::ostringstream text;
  text << in.rdbuf();
  Json::Value c = parse(text.str());
  c.removeMember("history");
  if (!history.empty()) c["history"] = history;
  Json::Value& mqtt = c["mqtt"];
  mqtt["port"] = port;
  mqtt["topic_prefix"] = kPrefix;
  mqtt["client_id"] = "smdhost-test";
  mqtt["reconnect_ms"] = 20;
  mqtt["reconnect_max_ms"] = 200;
  c["lines"]["sim"]["sim"]["paced"] = false;
  for (Json::Value& device : c["devices"]) device["poll_interval_ms"] = 20;
  return c;
}

// One unit without thresholds: records only.
inline Json::Value one_unit(Json::Value c) {
  c["devices"].resize(1);
  c["devices"][0].removeMember("thresholds");
  c["lines"]["sim"]["sim"].removeMember("registers");
  c["mqtt"].removeMember("discovery");
  return c;
}

struct GatewayRun {
  test_support::Result result;
  std::vector<std::string> records;  // the --json record lines, in order
  std::vector<Json::Value> events;   // every JSON event
  std::vector<Json::Value> of(const std::string& kind) const {
    std::vector<Json::Value> found;
    for (const Json::Value& e : events) {
      if (e["event"].asString() == kind) found.push_back(e);
    }
    return found;
  }
};

// smdhost with the configuration and --json; on_record runs after each record line is read, with
// the count so far and smdhost's pid.
inline GatewayRun run_gateway(const TempDir& dir, const Json::Value& config,
                              std::vector<std::string> args,
                              const std::function<void(std::size_t, pid_t)>& on_record = {}) {
  GatewayRun run;
  test_support::ChildOptions options;
  options.argv = {SMDHOST_PROGRAM, "--config", dir.write("gateway.json", text_of(config)),
                  "--json"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  run.result = test_support::run(options, 60s, [&](const std::string& line, pid_t pid) {
    if (line.rfind('{', 0) != 0) return;
    run.events.push_back(parse(line));
    if (run.events.back()["event"] != "record") return;
    run.records.push_back(line);
    if (on_record) on_record(run.records.size(), pid);
  });
  return run;
}

inline std::int64_t seq_of(const Message& m) { return parse(m.payload)["seq"].asInt64(); }

// The payload without its seq: the --json event it was made from.
inline std::string without_seq(const std::string& payload) {
  return std::regex_replace(payload, std::regex(R"(,"seq":[0-9]+\}$)"), "}");
}

inline bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

inline std::vector<Message> records_of(const std::vector<Message>& all) {
  std::vector<Message> found;
  for (const Message& m : all) {
    if (ends_with(m.topic, "/record")) found.push_back(m);
  }
  return found;
}

// Each seq once, in the order it first arrived: what a consumer that drops duplicates gets.
inline std::vector<std::int64_t> first_arrivals(const std::vector<Message>& records) {
  std::vector<std::int64_t> order;
  std::set<std::int64_t> seen;
  for (const Message& m : records) {
    if (seen.insert(seq_of(m)).second) order.push_back(seq_of(m));
  }
  return order;
}

inline std::vector<std::int64_t> one_to(std::int64_t n) {
  std::vector<std::int64_t> all;
  for (std::int64_t i = 1; i <= n; ++i) all.push_back(i);
  return all;
}

// How many records the history holds; -1 when it cannot be read.
inline std::int64_t history_records(const std::string& path) {
  return test_support::peek_integer(path, "SELECT count(*) FROM records").value_or(-1);
}

inline std::string integrity(const std::string& path) {
  return test_support::peek_text(path, "PRAGMA integrity_check");
}

// What a consumer connecting now gets of the retained topics under the filter.
inline std::vector<Message> retained(int port, const std::string& filter, std::size_t at_least) {
  Subscriber late(port, {filter});
  late.wait_for([&](const std::vector<Message>& m) { return m.size() >= at_least; }, 5s);
  std::vector<Message> found;
  for (const Message& m : late.messages()) {
    if (m.retained) found.push_back(m);
  }
  return found;
}

// The broker away from the from-th record to the to-th. It comes back while smdhost is held still
// (SIGSTOP), so that the consumer has subscribed again before the backlog is sent.
inline std::function<void(std::size_t, pid_t)> outage(Broker& broker, Subscriber& consumer,
                                                      std::size_t from, std::size_t to,
                                                      const std::function<void()>& during = {}) {
  return [&broker, &consumer, from, to, during](std::size_t n, pid_t pid) {
    if (n == from) broker.stop();
    if (n == to) {
      if (during) during();
      const int again = consumer.subscriptions() + 1;
      kill(pid, SIGSTOP);
      broker.start();
      EXPECT_TRUE(consumer.wait_subscribed(again));
      kill(pid, SIGCONT);
    }
  };
}

// The seqs of one kind a drop's cause names: "records seq 3-9, 12, alarms seq 2" -> {3, ..., 9, 12}
// for "records", {2} for "alarms".
inline std::set<std::int64_t> seqs_named(const std::string& cause,
                                         const std::string& kind = "records") {
  std::set<std::int64_t> seqs;
  const auto at = cause.find(kind + " seq ");
  if (at == std::string::npos) return seqs;
  std::istringstream runs(cause.substr(at + kind.size() + 5));
  for (std::string run; std::getline(runs, run, ',');) {
    const auto digit = run.find_first_not_of(' ');
    if (digit == std::string::npos || !std::isdigit(static_cast<unsigned char>(run[digit]))) break;
    const auto dash = run.find('-');
    const std::int64_t first = std::stoll(run);
    const std::int64_t last = dash == std::string::npos ? first : std::stoll(run.substr(dash + 1));
    for (std::int64_t s = first; s <= last; ++s) seqs.insert(s);
  }
  return seqs;
}

}  // namespace mqtt_test
