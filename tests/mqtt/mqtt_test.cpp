// smdhost as an MQTT publisher against a real Mosquitto that each test starts: every record of the
// shipped MQTT example arrives once, in order, as its --json event with its seq, with the retained
// status, states and discovery; an outage, a stuck broker and a killed gateway lose nothing with
// history, and a full queue without history says exactly what it dropped; a wrong login or CA is
// refused without stopping polling, and nothing goes in the clear.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/mqtt_gateway.h"
#include "tests/support/mqtt_subscriber.h"
#include "tests/support/temp_dir.h"

using namespace mqtt_test;

namespace {

TEST(Mqtt, TheExampleDeliversEveryRecordOnceInOrderAsItsJsonEvent) {
  TempDir dir;
  Broker broker(dir.path().string());
  Subscriber consumer(broker.port(), {kPrefix + "/#"});
  std::vector<Message> status_while_running;
  const GatewayRun run = run_gateway(dir, gateway_config(broker.port(), dir.file("h.sqlite")),
                                     {"--cycles", "20"}, [&](std::size_t n, pid_t) {
                                       if (n == 10)
                                         status_while_running =
                                             retained(broker.port(), kPrefix + "/status", 1);
                                     });
  ASSERT_TRUE(run.result.exited(0)) << run.result.how() << run.result.err;
  ASSERT_EQ(run.records.size(), 40U);
  ASSERT_TRUE(
      consumer.wait_for([](const std::vector<Message>& m) { return records_of(m).size() >= 40; }));

  // two units, 20 records each on its own topic, each the --json line with the gateway's seq
  const std::vector<Message> records = records_of(consumer.messages());
  ASSERT_EQ(records.size(), 40U);
  EXPECT_EQ(first_arrivals(records), one_to(40));
  for (const std::string data_id : {"12", "13"}) {
    const std::vector<Message> mine = consumer.on(kPrefix + "/sim/" + data_id + "/record");
    std::vector<std::string> json;
    for (const std::string& line : run.records) {
      if (parse(line)["data_id"].asString() == data_id) json.push_back(line);
    }
    ASSERT_EQ(mine.size(), 20U) << data_id;
    for (std::size_t i = 0; i < mine.size(); ++i) {
      EXPECT_EQ(without_seq(mine[i].payload), json[i]) << data_id << " record " << i;
      if (i > 0) {
        EXPECT_GT(seq_of(mine[i]), seq_of(mine[i - 1]));
      }
    }
  }
  // the demo's alarm, raised and cleared, with its own seq
  const std::vector<Message> alarms = consumer.on(kPrefix + "/sim/12/alarm");
  ASSERT_EQ(alarms.size(), 2U);
  EXPECT_EQ(parse(alarms[0].payload)["state"], "raised");
  EXPECT_EQ(parse(alarms[1].payload)["state"], "cleared");
  EXPECT_EQ(seq_of(alarms[1]), seq_of(alarms[0]) + 1);

  ASSERT_EQ(status_while_running.size(), 1U);
  EXPECT_EQ(status_while_running[0].payload, "online");
  const std::vector<Message> status = retained(broker.port(), kPrefix + "/status", 1);
  ASSERT_EQ(status.size(), 1U);
  EXPECT_EQ(status[0].payload, "offline");

  // a late consumer sees each unit's last record and its link at once
  const std::vector<Message> states = retained(broker.port(), kPrefix + "/+/+/state", 2);
  ASSERT_EQ(states.size(), 2U);
  std::map<std::string, Json::Value> values;  // by data id
  for (const Message& state : states) {
    Json::Value s = parse(state.payload);
    EXPECT_EQ(s["link"], "online");
    const std::vector<Message> mine =
        consumer.on(kPrefix + "/sim/" + s["data_id"].asString() + "/record");
    ASSERT_FALSE(mine.empty());
    const Json::Value last = parse(mine.back().payload);
    // the same bytes as the record's message, with the standing alarms (the demo's cleared at
    // its end) and the link as the last members
    const std::string& record = mine.back().payload;
    EXPECT_EQ(state.payload,
              record.substr(0, record.size() - 1) + R"(,"alarms":{},"link":"online"})");
    // the checked channels by name: a tq580's value_N is its N-th register word, shown at the
    // example's scale of 0.1 (tenths of a degree)
    values[s["data_id"].asString()] = s["values"];
    EXPECT_EQ(s["values"].size(), 13U);
    EXPECT_NEAR(s["values"]["value_13"].asDouble(), last["regs"][12].asDouble() * 0.1, 1e-4);
    s.removeMember("link");
    s.removeMember("alarms");
    EXPECT_EQ(s, last) << state.topic;
  }

  // discovery: one retained configuration for each checked channel under the gateway's node,
  // pointing at the state topic
  const std::vector<Message> configs =
      retained(broker.port(), "homeassistant/sensor/smdhost-test/+/config", 26);
  EXPECT_EQ(configs.size(), 26U);
  for (const Message& m : configs) {
    const Json::Value c = parse(m.payload);
    // "smdhost-test_12_value_1"
    const std::string data_id = c["unique_id"].asString().substr(13, 2);
    const std::string key = c["unique_id"].asString().substr(16);
    EXPECT_EQ(m.topic, "homeassistant/sensor/smdhost-test/" + data_id + "_" + key + "/config");
    EXPECT_EQ(c["unique_id"], "smdhost-test_" + data_id + "_" + key);
    EXPECT_EQ(c["state_topic"], kPrefix + "/sim/" + data_id + "/state");
    EXPECT_EQ(c["availability"][0]["topic"], kPrefix + "/status");
    // its template names a value the state holds
    EXPECT_EQ(c["value_template"], "{{ value_json['values']['" + key + "'] }}");
    EXPECT_TRUE(values[data_id].isMember(key)) << key;
  }
}

TEST(Mqtt, ALinkChangeGoesToTheDeviceTopicAndTheStateFollows) {
  TempDir dir;
  Broker broker(dir.path().string());
  Subscriber consumer(broker.port(), {kPrefix + "/sim/12/device"});
  Json::Value config = one_unit(gateway_config(broker.port(), dir.file("h.sqlite")));
  config["lines"]["sim"]["timeout_ms"] = 50;
  Json::Value& fault = config["lines"]["sim"]["sim"]["faults"][0];
  fault["slave"] = 1;
  fault["fault"] = "silent";
  fault["from_cycle"] = 3;
  fault["to_cycle"] = 4;
  config["devices"][0]["offline_after"] = 1;
  config["devices"][0]["offline_probe_ms"] = 20;
  const GatewayRun run = run_gateway(dir, config, {"--cycles", "10"});
  ASSERT_TRUE(run.result.exited(0)) << run.result.how() << run.result.err;
  const std::vector<Json::Value> link = run.of("device");
  ASSERT_EQ(link.size(), 2U);
  ASSERT_TRUE(consumer.wait_for([](const std::vector<Message>& m) { return m.size() >= 2; }));
  const std::vector<Message> sent = consumer.messages();
  ASSERT_EQ(sent.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(parse(sent[i].payload), link[i]);
  EXPECT_EQ(link[0]["state"], "offline");
  const std::vector<Message> state = retained(broker.port(), kPrefix + "/sim/12/state", 1);
  ASSERT_EQ(state.size(), 1U);
  EXPECT_EQ(parse(state[0].payload)["link"], "online");
}

TEST(Mqtt, ABrokerOutageLosesNoRecordAndHoldsUpNoPoll) {
  TempDir dir;
  Broker broker(dir.path().string());
  Subscriber consumer(broker.port(), {kPrefix + "/+/+/record"});
  const std::string db = dir.file("h.sqlite");
  std::int64_t saved_in_outage = -1;
  const GatewayRun run =
      run_gateway(dir, one_unit(gateway_config(broker.port(), db)), {"--cycles", "25"},
                  outage(broker, consumer, 5, 15, [&] { saved_in_outage = history_records(db); }));
  ASSERT_TRUE(run.result.exited(0)) << run.result.how() << run.result.err;
  // polling and the history went on while the broker was away
  EXPECT_GE(saved_in_outage, 15);
  EXPECT_EQ(history_records(db), 25);

  ASSERT_TRUE(consumer.wait_for(
      [](const std::vector<Message>& m) { return first_arrivals(records_of(m)).size() >= 25; }));
  // in order and none missing
  EXPECT_EQ(first_arrivals(records_of(consumer.messages())), one_to(25));
  const std::vector<Json::Value> link = run.of("mqtt");
  ASSERT_GE(link.size(), 3U);
  EXPECT_EQ(link[0]["state"], "connected");
  EXPECT_EQ(link[1]["state"], "lost");
  EXPECT_EQ(link[2]["state"], "connected");
}

TEST(Mqtt, AStuckBrokerHoldsUpNoPollAndWhatItNeverAcknowledgedGoesAgain) {
  TempDir dir;
  Broker broker(dir.path().string());
  Subscriber consumer(broker.port(), {kPrefix + "/+/+/record"});
  const std::string db = dir.file("h.sqlite");
  // From the 5th record the broker takes the connection's bytes and answers nothing; at the 20th
  // it dies without having read them, and a new one takes its place.
  const GatewayRun run = run_gateway(dir, one_unit(gateway_config(broker.port(), db)),
                                     {"--cycles", "30"}, [&](std::size_t n, pid_t pid) {
                                       if (n == 5) broker.pause();
                                       if (n != 20) return;
                                       const int again = consumer.subscriptions() + 1;
                                       kill(pid, SIGSTOP);
                                       broker.kill();
                                       broker.start();
                                       EXPECT_TRUE(consumer.wait_subscribed(again));
                                       kill(pid, SIGCONT);
                                     });
  ASSERT_TRUE(run.result.exited(0)) << run.result.how() << run.result.err;
  EXPECT_EQ(run.records.size(), 30U);
  EXPECT_EQ(history_records(db), 30);
  ASSERT_TRUE(consumer.wait_for(
      [](const std::vector<Message>& m) { return first_arrivals(records_of(m)).size() >= 30; }));
  EXPECT_EQ(first_arrivals(records_of(consumer.messages())), one_to(30));
}

// From the 5th record the broker takes what smdhost sends and acknowledges nothing; it dies
// without having passed it on, before smdhost stops or after. smdhost's next run on the history
// sends again everything from the last message the broker acknowledged: nothing it was sent and
// never acknowledged was counted as delivered.
struct UnacknowledgedCase {
  const char* name;
  std::size_t killed_at;  // the record at which the held broker is killed; 0: after the stop
};

void PrintTo(const UnacknowledgedCase& c, std::ostream* os) { *os << c.name; }

class MqttUnacknowledged : public ::testing::TestWithParam<UnacknowledgedCase> {};

TEST_P(MqttUnacknowledged, WhatTheBrokerNeverAcknowledgedGoesAgainInTheNextRun) {
  const UnacknowledgedCase& c = GetParam();
  TempDir dir;
  Broker broker(dir.path().string());
  const std::string db = dir.file("h.sqlite");
  Json::Value config = one_unit(gateway_config(broker.port(), db));
  // a prefix and client id of its own: another test's smdhost whose broker is away may come to
  // this broker's port
  const std::string prefix = kPrefix + "/unacknowledged";
  config["mqtt"]["topic_prefix"] = prefix;
  config["mqtt"]["client_id"] = std::string("smdhost-") + c.name;
  Subscriber consumer(broker.port(), {prefix + "/+/+/record"});
  const GatewayRun held = run_gateway(dir, config, {"--cycles", "15"}, [&](std::size_t n, pid_t) {
    if (n == 5) broker.pause();
    if (n == c.killed_at) broker.kill();
  });
  ASSERT_TRUE(held.result.exited(0)) << held.result.how() << held.result.err;
  broker.kill();
  const int again = consumer.subscriptions() + 1;
  broker.start();
  ASSERT_TRUE(consumer.wait_subscribed(again));

  const GatewayRun next = run_gateway(dir, config, {"--cycles", "5"});
  ASSERT_TRUE(next.result.exited(0)) << next.result.how() << next.result.err;
  const std::int64_t stored = history_records(db);
  ASSERT_EQ(stored, 20);
  EXPECT_TRUE(consumer.wait_for([&](const std::vector<Message>& m) {
    return first_arrivals(records_of(m)).size() >= static_cast<std::size_t>(stored);
  }));
  EXPECT_EQ(first_arrivals(records_of(consumer.messages())), one_to(stored));
}

INSTANTIATE_TEST_SUITE_P(Brokers, MqttUnacknowledged,
                         ::testing::Values(UnacknowledgedCase{"HeldThroughTheStop", 0},
                                           UnacknowledgedCase{"KilledBeforeTheStop", 10}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Mqtt, AKilledGatewayLeavesItsWillAndResumesFromItsCursor) {
  TempDir dir;
  Broker broker(dir.path().string());
  Subscriber consumer(broker.port(), {kPrefix + "/status", kPrefix + "/+/+/record"});
  const std::string db = dir.file("h.sqlite");
  Json::Value config = one_unit(gateway_config(broker.port(), db));
  const int keepalive_s = 5;
  config["mqtt"]["keepalive_s"] = keepalive_s;

  const GatewayRun killed = run_gateway(dir, config, {}, [](std::size_t n, pid_t pid) {
    if (n == 10) kill(pid, SIGKILL);
  });
  ASSERT_TRUE(WIFSIGNALED(killed.result.status)) << killed.result.how();
  const auto last_status = [](const std::vector<Message>& all) {
    std::string status;
    for (const Message& m : all) {
      if (m.topic == kPrefix + "/status") status = m.payload;
    }
    return status == "offline";
  };
  // The broker ends a silent client after 1.5 keep-alive periods; its own timer ticks add a
  // little on a busy machine.
  EXPECT_TRUE(consumer.wait_for(last_status, std::chrono::milliseconds(keepalive_s * 1500 + 2500)));

  // Killed again at random moments, each just after a record was reported: the moment a record
  // is in the history and its message must be too.
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  for (int round = 0; round < 6; ++round) {
    const std::size_t at = std::uniform_int_distribution<std::size_t>(1, 12)(random);
    const GatewayRun run = run_gateway(dir, config, {}, [at](std::size_t n, pid_t pid) {
      if (n == at) kill(pid, SIGKILL);
    });
    ASSERT_TRUE(WIFSIGNALED(run.result.status)) << run.result.how() << " seed " << seed;
  }

  const GatewayRun again = run_gateway(dir, config, {"--cycles", "10"});
  ASSERT_TRUE(again.result.exited(0)) << again.result.how() << again.result.err;
  const std::int64_t stored = history_records(db);
  ASSERT_GE(stored, 20);
  ASSERT_TRUE(consumer.wait_for([&](const std::vector<Message>& m) {
    return first_arrivals(records_of(m)).size() >= static_cast<std::size_t>(stored);
  }));
  EXPECT_EQ(first_arrivals(records_of(consumer.messages())), one_to(stored)) << "seed " << seed;
  EXPECT_EQ(integrity(db), "ok");
}

TEST(Mqtt, AHistoryRenamedUnderItLosesNoMessage) {
  TempDir dir;
  Broker broker(dir.path().string());
  Subscriber consumer(broker.port(), {kPrefix + "/+/+/record"});
  const std::string db = dir.file("h.sqlite");
  // rotated by mv: the history and its outbox go on in a new file at the path, and what the old
  // file's outbox still held goes first
  const GatewayRun run = run_gateway(dir, one_unit(gateway_config(broker.port(), db)),
                                     {"--cycles", "120"}, [&](std::size_t n, pid_t) {
                                       if (n == 20)
                                         std::filesystem::rename(db, dir.file("h.old.sqlite"));
                                     });
  ASSERT_TRUE(run.result.exited(0)) << run.result.how() << run.result.err;
  ASSERT_TRUE(consumer.wait_for([](const std::vector<Message>& m) {
    return records_of(m).size() >= 120;
  })) << records_of(consumer.messages()).size()
      << " arrived";
  std::vector<std::string> arrived;
  for (const Message& m : records_of(consumer.messages()))
    arrived.push_back(without_seq(m.payload));
  EXPECT_EQ(arrived, run.records);
  // the new file holds the records from the rotation on, and neither file shared the other's log
  EXPECT_LT(history_records(db), 120);
  for (const std::string& file : {db, dir.file("h.old.sqlite")}) {
    EXPECT_EQ(integrity(file), "ok") << file;
  }
}

TEST(Mqtt, AHistoryRotatedDuringAnOutageKeepsSeqGrowingAndItsOldFileSendsNothingAgain) {
  TempDir dir;
  Broker broker(dir.path().string());
  Subscriber consumer(broker.port(), {kPrefix + "/+/+/record"});
  const std::string db = dir.file("h.sqlite");
  const std::string old_file = dir.file("h.old.sqlite");
  const Json::Value config = one_unit(gateway_config(broker.port(), db));
  // the broker away from the 5th record to the 120th, the history rotated by mv at the 25th
  const auto away = outage(broker, consumer, 5, 120);
  const GatewayRun run =
      run_gateway(dir, config, {"--cycles", "150"}, [&](std::size_t n, pid_t pid) {
        if (n == 25) std::filesystem::rename(db, old_file);
        away(n, pid);
      });
  ASSERT_TRUE(run.result.exited(0)) << run.result.how() << run.result.err;
  const std::int64_t in_old = history_records(old_file);
  ASSERT_GE(in_old, 25);
  ASSERT_EQ(in_old + history_records(db), 150);
  ASSERT_TRUE(consumer.wait_for([](const std::vector<Message>& m) {
    return first_arrivals(records_of(m)).size() >= 150;
  })) << first_arrivals(records_of(consumer.messages())).size()
      << " arrived";
  // the old file's backlog first, then the new file's records, each seq after every one before
  // it and none missing: a consumer that keeps the last seq drops none of the new file's
  EXPECT_EQ(first_arrivals(records_of(consumer.messages())), one_to(150));
  std::vector<std::string> arrived;
  std::set<std::string> delivered;
  for (const Message& m : records_of(consumer.messages())) {
    if (delivered.insert(without_seq(m.payload)).second) arrived.push_back(without_seq(m.payload));
  }
  EXPECT_EQ(arrived, run.records);

  // smdhost on the old file later sends what it saves then, and nothing of what was delivered
  Subscriber later(broker.port(), {kPrefix + "/+/+/record"});
  Json::Value on_old = config;
  on_old["history"] = old_file;
  const GatewayRun again = run_gateway(dir, on_old, {"--cycles", "10"});
  ASSERT_TRUE(again.result.exited(0)) << again.result.how() << again.result.err;
  ASSERT_TRUE(
      later.wait_for([](const std::vector<Message>& m) { return records_of(m).size() >= 10; }));
  std::vector<std::string> sent_again;
  for (const Message& m : records_of(later.messages())) {
    EXPECT_GT(seq_of(m), in_old) << m.payload;
    sent_again.push_back(without_seq(m.payload));
  }
  // the record restored at its start is the old file's last one, which is not sent again
  std::vector<std::string> saved_again;
  for (const std::string& line : again.records) {
    if (!parse(line)["restored"].asBool()) saved_again.push_back(line);
  }
  EXPECT_EQ(sent_again, saved_again);
}

TEST(Mqtt, WithoutHistoryAFullQueueSaysExactlyWhatItDropped) {
  TempDir dir;
  Broker broker(dir.path().string());
  Subscriber consumer(broker.port(), {kPrefix + "/+/+/record"});
  Json::Value config = one_unit(gateway_config(broker.port(), ""));
  config["mqtt"]["queue_limit"] = 5;
  const GatewayRun run =
      run_gateway(dir, config, {"--cycles", "25"}, outage(broker, consumer, 5, 15));
  ASSERT_TRUE(run.result.exited(0)) << run.result.how() << run.result.err;

  std::vector<Json::Value> drops;
  for (const Json::Value& e : run.of("mqtt")) {
    if (e["state"] == "dropped") drops.push_back(e);
  }
  std::string all;
  for (const Json::Value& e : run.events)
    if (e["event"] != "record") all += text_of(e) + "\n";
  ASSERT_EQ(drops.size(), 1U) << all << run.result.err;
  const std::set<std::int64_t> dropped = seqs_named(drops[0]["cause"].asString());
  EXPECT_EQ(static_cast<std::size_t>(drops[0]["dropped"].asInt64()), dropped.size());
  // ten records while the broker is away overflow a queue of five
  EXPECT_FALSE(dropped.empty());

  EXPECT_TRUE(consumer.wait_for([&](const std::vector<Message>& m) {
    return first_arrivals(records_of(m)).size() + dropped.size() >= 25;
  }));
  const std::vector<std::int64_t> arrived = first_arrivals(records_of(consumer.messages()));
  // what arrived and what was dropped are the 25 records, apart, and what arrived is in order
  std::vector<std::int64_t> both(arrived);
  both.insert(both.end(), dropped.begin(), dropped.end());
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, one_to(25));
  EXPECT_TRUE(std::is_sorted(arrived.begin(), arrived.end()));
}

}  // namespace

// A login and TLS as each case of the table asks, made once: a password file for the broker, a
// test CA that signed the broker's certificate for 127.0.0.1, and another CA.
class MqttLogin : public ::testing::TestWithParam<struct LoginCase> {
 public:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const auto tool = [](const std::vector<std::string>& argv) {
      const test_support::Result r = test_support::run(argv);
      ASSERT_TRUE(r.exited(0)) << argv[0] << ": " << r.how() << "\n" << r.err;
    };
    tool({"/usr/bin/mosquitto_passwd", "-c", "-b", file("passwd"), "gateway", "secret"});
    const std::string ec = "ec", curve = "ec_paramgen_curve:prime256v1";
    for (const std::string ca : {"ca", "other-ca"}) {
      tool({"/usr/bin/openssl", "req", "-x509", "-newkey", ec, "-pkeyopt", curve, "-nodes",
            "-keyout", file(ca + ".key"), "-out", file(ca + ".pem"), "-days", "2", "-subj",
            "/CN=smdhost test " + ca});
    }
    tool({"/usr/bin/openssl", "req", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout",
          file("broker.key"), "-out", file("broker.csr"), "-subj", "/CN=127.0.0.1"});
    dir_->write("broker.ext", "subjectAltName=IP:127.0.0.1\n");
    tool({"/usr/bin/openssl", "x509", "-req", "-in", file("broker.csr"), "-CA", file("ca.pem"),
          "-CAkey", file("ca.key"), "-CAcreateserial", "-out", file("broker.pem"), "-days", "2",
          "-extfile", file("broker.ext")});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string file(const std::string& name) { return dir_->file(name); }

 private:
  static TempDir* dir_;
};

TempDir* MqttLogin::dir_ = nullptr;

struct LoginCase {
  const char* name;
  bool tls;              // a TLS listener with the test CA's certificate; else a login
  const char* password;  // what smdhost's password file holds
  const char* ca;        // the CA smdhost trusts
  const char* state;     // smdhost's first mqtt event
  const char* cause;     // a part of its cause
};

void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

TEST_P(MqttLogin, IsCheckedAndARefusalHoldsUpNoPoll) {
  const LoginCase& c = GetParam();
  TempDir dir;
  const std::string listener_tls = "cafile " + file("ca.pem") + "\ncertfile " + file("broker.pem") +
                                   "\nkeyfile " + file("broker.key") + "\n";
  Broker broker(dir.path().string(), c.tls ? listener_tls : "",
                c.tls ? "allow_anonymous true\n"
                      : "allow_anonymous false\npassword_file " + file("passwd") + "\n");
  Subscriber consumer(broker.port(), {kPrefix + "/#"}, c.tls ? file("ca.pem") : "",
                      c.tls ? "" : "gateway", c.tls ? "" : "secret");
  Json::Value config = one_unit(gateway_config(broker.port(), ""));
  if (c.tls) {
    config["mqtt"]["tls"]["ca_file"] = file(c.ca);
  } else {
    config["mqtt"]["username"] = "gateway";
    config["mqtt"]["password_file"] = dir.write("password", std::string(c.password) + "\n");
  }
  const GatewayRun run = run_gateway(dir, config, {"--cycles", "10"});
  ASSERT_TRUE(run.result.exited(0)) << run.result.how() << run.result.err;
  EXPECT_EQ(run.records.size(), 10U);
  const std::vector<Json::Value> link = run.of("mqtt");
  ASSERT_FALSE(link.empty());
  EXPECT_EQ(link[0]["state"], c.state);
  EXPECT_NE(link[0]["cause"].asString().find(c.cause), std::string::npos) << link[0]["cause"];

  const bool connected = std::string(c.state) == "connected";
  if (connected) {
    EXPECT_TRUE(consumer.wait_for(
        [](const std::vector<Message>& m) { return records_of(m).size() >= 10; }));
  } else {
    for (const Json::Value& e : link) EXPECT_NE(e["state"], "connected");
    EXPECT_TRUE(consumer.messages().empty());
  }
  // a refused TLS handshake is over before the client says a word of MQTT
  const bool client_known =
      broker.log().find("New client connected from 127.0.0.1") != std::string::npos &&
      broker.log().find(" as smdhost-test ") != std::string::npos;
  EXPECT_EQ(client_known, connected) << broker.log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MqttLogin,
    ::testing::Values(LoginCase{"RightPassword", false, "secret", "", "connected", ""},
                      LoginCase{"WrongPassword", false, "guess", "", "refused", "not authorised"},
                      LoginCase{"TheBrokersCa", true, "", "ca.pem", "connected", ""},
                      LoginCase{"AnotherCa", true, "", "other-ca.pem", "refused",
                                "TLS: certificate verify failed"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Files the configuration names that cannot be read stop the start with one line naming them.
TEST(MqttFiles, AnUnreadablePasswordOrCaFileStopsTheStart) {
  TempDir dir;
  for (const char* member : {"password_file", "ca_file"}) {
    Json::Value config = one_unit(gateway_config(1883, ""));
    if (std::string(member) == "password_file") {
      config["mqtt"]["username"] = "gateway";
      config["mqtt"]["password_file"] = "missing";
    } else {
      config["mqtt"]["tls"]["ca_file"] = "missing";
    }
    const test_support::Result r = test_support::run(
        {SMDHOST_PROGRAM, "--config", dir.write("c.json", text_of(config)), "--cycles", "1"});
    EXPECT_TRUE(r.exited(2)) << r.how();
    const std::string path =
        std::string(member) == "ca_file" ? "mqtt.tls.ca_file" : "mqtt.password_file";
    EXPECT_EQ(r.err, "smdhost: " + dir.file("c.json") + ": " + path + ": cannot read " +
                         dir.file("missing") + ": No such file or directory\n");
  }
}
