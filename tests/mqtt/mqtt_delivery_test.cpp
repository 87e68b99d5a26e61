// Thousands of messages from a unit polled as fast as its line goes, at QoS 0 and 1, through a real
// Mosquitto restarted under them: publishing never stops, the cursor follows what the broker has,
// alarms get through among the records, a gap comes only where a QoS 0 message died with its
// broker, and a stop without history names exactly what it did not send.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/mqtt_gateway.h"

using namespace mqtt_test;

namespace {

// Mosquitto drops what it holds for a slow consumer beyond its queue limit; the consumer here
// takes bursts of thousands, and what is tested is smdhost's side.
const std::string kUnboundedBroker = "allow_anonymous true\nmax_queued_messages 0\n";

// One unit polled as fast as its line goes, its value_1 above the threshold from cycle 100 to 199
// of every 250, so that alarms come among the records; qos: the records'.
Json::Value fast_unit(int port, const std::string& history, int qos, int cycles) {
  Json::Value c = gateway_config(port, history);
  c["devices"].resize(1);
  c["devices"][0]["poll_interval_ms"] = 1;
  c["lines"]["sim"]["baud"] = 115200;
  c["mqtt"].removeMember("discovery");
  c["mqtt"]["qos"] = qos;
  Json::Value& registers = c["lines"]["sim"]["sim"]["registers"];
  registers = Json::Value(Json::arrayValue);
  for (int from = 100; from < cycles; from += 250) {
    for (const auto& [value, cycle] : {std::pair{315, from}, std::pair{265, from + 100}}) {
      Json::Value r;
      r["slave"] = 1;
      r["index"] = 0;
      r["value"] = value;
      r["from_cycle"] = cycle;
      registers.append(r);
    }
  }
  return c;
}

std::vector<Message> alarms_of(const std::vector<Message>& all) {
  std::vector<Message> found;
  for (const Message& m : all) {
    if (ends_with(m.topic, "/alarm")) found.push_back(m);
  }
  return found;
}

std::int64_t query(const std::string& path, const char* sql) {
  return test_support::peek_integer(path, sql).value_or(-1);
}

std::int64_t highest_seq(const std::vector<Message>& records) {
  std::int64_t top = 0;
  for (const Message& m : records) top = std::max(top, seq_of(m));
  return top;
}

// A restart of the broker: stopped at the at-th record, started again 100 records later. What the
// history held and the consumer had got when it was down bound what it can have taken with it.
struct Restart {
  std::size_t at;
  std::int64_t stored = 0;
  std::int64_t received = 0;
};

class MqttDelivery : public ::testing::TestWithParam<int> {};

TEST_P(MqttDelivery, ThousandsOfRecordsGetThroughBrokerRestartsWithTheirAlarms) {
  const int qos = GetParam();
  const int cycles = 2000;
  TempDir dir;
  Broker broker(dir.path().string(), "", kUnboundedBroker);
  Subscriber consumer(broker.port(), {kPrefix + "/+/+/record", kPrefix + "/+/+/alarm"});
  const std::string db = dir.file("h.sqlite");
  std::vector<Restart> restarts{{400}, {800}, {1200}};
  const GatewayRun run =
      run_gateway(dir, fast_unit(broker.port(), db, qos, cycles),
                  {"--cycles", std::to_string(cycles)}, [&](std::size_t n, pid_t pid) {
                    for (Restart& r : restarts) {
                      if (n == r.at) {
                        broker.stop();
                        r.stored = history_records(db);
                        r.received = highest_seq(records_of(consumer.messages()));
                      }
                      if (n == r.at + 100) {
                        const int again = consumer.subscriptions() + 2;
                        kill(pid, SIGSTOP);
                        broker.start();
                        EXPECT_TRUE(consumer.wait_subscribed(again));
                        kill(pid, SIGCONT);
                      }
                    }
                  });
  ASSERT_TRUE(run.result.exited(0)) << run.result.how() << run.result.err;
  // a poll a loaded machine lets time out makes no record; the seqs are the records made
  const auto made = static_cast<std::int64_t>(run.records.size());
  ASSERT_GE(made, cycles * 9 / 10);
  const std::int64_t stored_alarms = static_cast<std::int64_t>(run.of("alarm").size());
  ASSERT_GE(stored_alarms, 2);

  // every alarm arrives, whatever the QoS of the records around it
  ASSERT_TRUE(consumer.wait_for([&](const std::vector<Message>& m) {
    return static_cast<std::int64_t>(first_arrivals(alarms_of(m)).size()) >= stored_alarms &&
           highest_seq(records_of(m)) >= made;
  })) << first_arrivals(alarms_of(consumer.messages())).size()
      << " alarms, records up to " << highest_seq(records_of(consumer.messages()));
  EXPECT_EQ(first_arrivals(alarms_of(consumer.messages())), one_to(stored_alarms));

  const std::vector<Message> records = records_of(consumer.messages());
  const std::vector<std::int64_t> arrived = first_arrivals(records);
  EXPECT_TRUE(std::is_sorted(arrived.begin(), arrived.end()));
  const std::size_t duplicates = records.size() - arrived.size();
  if (qos == 1) {
    EXPECT_EQ(arrived, one_to(made));
    // at most the messages in flight when a broker died go again
    EXPECT_LE(duplicates, restarts.size() * 256);
  } else {
    // a message written is let go: it never goes twice
    EXPECT_EQ(duplicates, 0U);
    // a gap only where a broker died with messages it had not yet passed on
    const std::set<std::int64_t> got(arrived.begin(), arrived.end());
    for (std::int64_t seq = 1; seq <= made; ++seq) {
      if (got.count(seq) != 0) continue;
      const bool in_a_restart =
          std::any_of(restarts.begin(), restarts.end(),
                      [&](const Restart& r) { return seq > r.received && seq <= r.stored; });
      EXPECT_TRUE(in_a_restart) << "record seq " << seq << " missing";
    }
  }

  // the cursor has every message: the outbox is empty
  EXPECT_EQ(query(db, "SELECT count(*) FROM mqtt_outbox"), 0);
  EXPECT_GE(query(db, "SELECT sent FROM mqtt_cursor"), made + stored_alarms);
}

TEST_P(MqttDelivery, WithoutHistoryAStopSaysExactlyWhatItDidNotSend) {
  const int qos = GetParam();
  const int cycles = 1500;
  const std::size_t paused_at = 1000;
  TempDir dir;
  Broker broker(dir.path().string(), "", kUnboundedBroker);
  Subscriber consumer(broker.port(), {kPrefix + "/+/+/record"});
  Json::Value config = fast_unit(broker.port(), "", qos, cycles);
  config["lines"]["sim"]["sim"].removeMember("registers");
  // the broker holds still for the last records and the stop: it takes bytes and answers nothing
  const GatewayRun run =
      run_gateway(dir, config, {"--cycles", std::to_string(cycles)}, [&](std::size_t n, pid_t) {
        if (n == paused_at) broker.pause();
      });
  ASSERT_TRUE(run.result.exited(0)) << run.result.how() << run.result.err;
  const auto made = static_cast<std::int64_t>(run.records.size());
  ASSERT_GT(made, static_cast<std::int64_t>(paused_at));

  std::map<std::string, std::set<std::int64_t>> reported;  // by the cause's start
  for (const Json::Value& e : run.of("mqtt")) {
    if (e["state"] != "dropped") continue;
    const std::string cause = e["cause"].asString();
    const std::set<std::int64_t> seqs = seqs_named(cause);
    EXPECT_EQ(static_cast<std::size_t>(e["dropped"].asInt64()), seqs.size()) << cause;
    std::set<std::int64_t>& into = reported[cause.substr(0, cause.find(':'))];
    into.insert(seqs.begin(), seqs.end());
  }
  const std::set<std::int64_t> unsent = reported["not sent before the stop"];
  const std::set<std::int64_t> unacknowledged =
      reported["sent before the stop but not acknowledged"];
  reported.erase("not sent before the stop");
  reported.erase("sent before the stop but not acknowledged");
  EXPECT_TRUE(reported.empty()) << reported.begin()->first;
  if (qos == 0) {
    // a QoS 0 message is sent once written, so none is left unacknowledged
    EXPECT_TRUE(unacknowledged.empty());
  } else {
    // the window in flight to the paused broker, and beyond it what never went
    EXPECT_FALSE(unacknowledged.empty());
    EXPECT_FALSE(unsent.empty());
  }

  // what the paused broker had taken it passes on now
  broker.resume();
  const auto accounted = [&](const std::vector<Message>& m) {
    std::set<std::int64_t> all(unsent.begin(), unsent.end());
    all.insert(unacknowledged.begin(), unacknowledged.end());
    for (const std::int64_t seq : first_arrivals(records_of(m))) all.insert(seq);
    return all.size() >= static_cast<std::size_t>(made);
  };
  EXPECT_TRUE(consumer.wait_for(accounted, 20s))
      << first_arrivals(records_of(consumer.messages())).size() << " arrived, the last seq "
      << highest_seq(records_of(consumer.messages())) << "\n"
      << broker.log().substr(broker.log().size() > 3000 ? broker.log().size() - 3000 : 0);
  const std::vector<std::int64_t> arrived = first_arrivals(records_of(consumer.messages()));
  EXPECT_TRUE(std::is_sorted(arrived.begin(), arrived.end()));
  // nothing reported as not sent arrived, and nothing is gone unreported
  std::vector<std::int64_t> both;
  std::set_intersection(arrived.begin(), arrived.end(), unsent.begin(), unsent.end(),
                        std::back_inserter(both));
  EXPECT_TRUE(both.empty()) << both.size() << " reported as not sent arrived, the first seq "
                            << both.front();
  std::set<std::int64_t> all(arrived.begin(), arrived.end());
  all.insert(unsent.begin(), unsent.end());
  all.insert(unacknowledged.begin(), unacknowledged.end());
  EXPECT_EQ(std::vector<std::int64_t>(all.begin(), all.end()), one_to(made));
}

INSTANTIATE_TEST_SUITE_P(Qos, MqttDelivery, ::testing::Values(0, 1), [](const auto& param_info) {
  return "Qos" + std::to_string(param_info.param);
});

}  // namespace
