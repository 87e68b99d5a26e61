// A history batch refused half-way, once some of its rows are written: smdhost with history and
// MQTT to a test's broker, and a trigger made on the file that refuses one kind of row of the
// batch holding a record and its alarm change or count. Nothing of that batch is stored or sent,
// each of its parts is reported refused in order, the next batch is stored whole, and a restart
// restores the last record really stored, with the alarm state stored beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/history_peek.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/mqtt_gateway.h"
#include "tests/support/mqtt_subscriber.h"
#include "tests/support/temp_dir.h"

using namespace mqtt_test;

namespace {

constexpr const char* kRefusal = "refused by the test";

struct MidwayRefusal {
  const char* name;
  const char* table;  // the trigger refuses inserts into it
  const char* when;   // and only those rows (empty: all)
  // value_1 raises at its second word above the threshold: the first one is a count
  bool counts_first;
};

void PrintTo(const MidwayRefusal& r, std::ostream* out) { *out << r.name; }

// The refused batch is a poll's: its record comes first, its alarm row next, and the messages made
// of them last.
const MidwayRefusal kRefusals[] = {
    {"TheRecord", "records", "(SELECT count(*) FROM records) >= 1", false},
    {"TheAlarmChangesEvent", "alarm_events", "", false},
    {"TheActiveAlarm", "active_alarms", "", false},
    {"TheCountTowardARaise", "pending_alarms", "", true},
    {"TheAlarmsMessage", "mqtt_outbox", "NEW.topic LIKE '%/alarm'", false},
};

// The shipped MQTT example's first unit alone, value_1 reading the word (the threshold is 300);
// the other words from the seed, so that each run's records are its own. Each run polls once, so
// that its poll is a batch of its own.
Json::Value midway_config(int port, const std::string& history, bool counts_first,
                          unsigned seed, int word) {
  Json::Value c = gateway_config(port, history);
  c["lines"]["sim"]["sim"]["seed"] = seed;
  c["devices"].resize(1);
  c["mqtt"].removeMember("discovery");
  Json::Value& threshold = c["devices"][0]["thresholds"]["value_1"];
  threshold["level"] = 2;
  threshold["value"] = 300;
  threshold["raise_after"] = counts_first ? 2 : 1;
  Json::Value r;
  r["slave"] = 1;
  r["index"] = 0;
  r["value"] = word;
  Json::Value registers(Json::arrayValue);
  registers.append(r);
  c["lines"]["sim"]["sim"]["registers"] = registers;
  return c;
}

std::string topic(const std::string& what) { return kPrefix + "/sim/12/" + what; }

// The causes of the history's errors in a run, in order.
std::vector<std::string> history_errors(const GatewayRun& run) {
  std::vector<std::string> causes;
  for (const Json::Value& e : run.of("error")) {
    const std::string cause = e["cause"].asString();
    if (cause.rfind("history: ", 0) == 0) causes.push_back(cause);
  }
  return causes;
}

// The polled records of a run (not the restored one), as their --json events.
std::vector<Json::Value> polled(const GatewayRun& run) {
  std::vector<Json::Value> found;
  for (const Json::Value& e : run.of("record")) {
    if (!e["restored"].asBool()) found.push_back(e);
  }
  return found;
}

class RefusedMidway : public testing::TestWithParam<MidwayRefusal> {};

TEST_P(RefusedMidway, StoresNothingOfTheBatchReportsEachPartAndRestoresWhatWasStored) {
  const MidwayRefusal& r = GetParam();
  TempDir dir;
  Broker broker(dir.path().string());
  Subscriber consumer(broker.port(), {kPrefix + "/sim/#"});
  const std::string db = dir.file("h.sqlite");
  const auto config = [&](unsigned seed, int word) {
    return midway_config(broker.port(), db, r.counts_first, seed, word);
  };

  // a first run makes the history and stores a record below the threshold, then the trigger is
  // made on the file
  const GatewayRun first = run_gateway(dir, config(1, 265), {"--cycles", "1"});
  ASSERT_TRUE(first.result.exited(0)) << first.result.how() << first.result.err;
  ASSERT_EQ(history_errors(first), std::vector<std::string>{});
  ASSERT_EQ(polled(first).size(), 1u);
  const std::string kept = polled(first)[0]["record"].asString();
  ASSERT_EQ(test_support::change_file(db, std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + r.table +
                                (*r.when != '\0' ? std::string(" WHEN ") + r.when : "") +
                                " BEGIN SELECT RAISE(ABORT, '" + kRefusal + "'); END"),
            "");

  // the next run's poll is above it: a record and its alarm change (or count)
  const GatewayRun refused = run_gateway(dir, config(2, 315), {"--cycles", "1"});
  ASSERT_TRUE(refused.result.exited(0)) << refused.result.how() << refused.result.err;
  const std::vector<Json::Value> records = polled(refused);
  ASSERT_EQ(records.size(), 1u);
  const std::string lost = records[0]["record"].asString();
  const std::vector<Json::Value> alarms = refused.of("alarm");
  ASSERT_EQ(alarms.size(), r.counts_first ? 0u : 1u);

  // every part of the poll's batch is reported refused, in the order the batch holds them
  const std::string refusal = "history: " + db + ": ";
  std::vector<std::string> expected = {
      refusal + "cannot save a record of data id 12: " + kRefusal,
      refusal + (r.counts_first ? "cannot save the alarm count" : "cannot save the alarm change") +
          " of value_1 of data id 12: " + kRefusal,
      refusal + "cannot store the MQTT message for " + topic("record") + ": " + kRefusal};
  if (!r.counts_first) {
    expected.push_back(refusal + "cannot store the MQTT message for " + topic("alarm") + ": " +
                       kRefusal);
  }
  std::vector<std::string> told = history_errors(refused);
  // the device's state is published at most twice a second, so its message may or may not be in
  // the batch
  const std::string state = refusal + "cannot store the MQTT message for " + topic("state") + ": ";
  told.erase(std::remove_if(told.begin(), told.end(),
                            [&](const std::string& c) { return c.rfind(state, 0) == 0; }),
             told.end());
  EXPECT_EQ(told, expected);

  // nothing of it is in the file: neither the record nor the alarm state nor its messages
  {
    test_support::HistoryPeek peek(db);
    EXPECT_EQ(
        peek.integer("SELECT count(*) FROM records WHERE hex(record) = upper('" + lost + "')"), 0);
    EXPECT_EQ(peek.integer("SELECT count(*) FROM records"), 1);
    EXPECT_EQ(peek.integer("SELECT count(*) FROM alarm_events"), 0);
    EXPECT_EQ(peek.integer("SELECT count(*) FROM active_alarms"), 0);
    EXPECT_EQ(peek.integer("SELECT count(*) FROM pending_alarms"), 0);
    EXPECT_EQ(peek.integer("SELECT count(*) FROM mqtt_outbox WHERE instr(payload, '" + lost +
                           "') > 0 OR topic LIKE '%/alarm'"),
              0);
    EXPECT_EQ(peek.error(), "");
  }
  // the broker has the record stored before it (what it got of the refused batch is looked at
  // once the next record stored is there too)
  ASSERT_TRUE(consumer.wait_for([&](const std::vector<Message>& m) {
    for (const Message& got : records_of(m)) {
      if (parse(got.payload)["record"].asString() == kept) return true;
    }
    return false;
  }));

  // The trigger goes: the next start restores the last record stored, with the alarm state
  // stored with it, and its batches are stored whole.
  ASSERT_EQ(test_support::change_file(db, "DROP TRIGGER refuse"), "");
  const GatewayRun restarted = run_gateway(dir, config(3, 315), {"--cycles", "1"});
  ASSERT_TRUE(restarted.result.exited(0)) << restarted.result.how() << restarted.result.err;
  EXPECT_EQ(history_errors(restarted), std::vector<std::string>{});
  const std::vector<Json::Value> restored = restarted.of("record");
  ASSERT_FALSE(restored.empty());
  ASSERT_TRUE(restored[0]["restored"].asBool());
  // data id and words as stored; the time stamp is the restart's
  EXPECT_EQ(restored[0]["record"].asString().substr(0, 204), kept.substr(0, 204));
  const std::vector<Json::Value> again = polled(restarted);
  ASSERT_EQ(again.size(), 1u);
  // the refused change was never stored, so the poll makes it again, and it is stored
  const std::vector<Json::Value> raised = restarted.of("alarm");
  ASSERT_EQ(raised.size(), r.counts_first ? 0u : 1u);
  test_support::HistoryPeek peek(db);
  EXPECT_EQ(peek.integer("SELECT count(*) FROM records"), 2);
  EXPECT_EQ(peek.integer("SELECT count(*) FROM records WHERE hex(record) = upper('" +
                         again[0]["record"].asString() + "')"),
            1);
  if (r.counts_first) {
    EXPECT_EQ(peek.integer("SELECT count FROM pending_alarms WHERE data_id = 12 AND"
                           " key = 'value_1'"),
              1);
    EXPECT_EQ(peek.integer("SELECT count(*) FROM alarm_events"), 0);
  } else {
    EXPECT_EQ(raised[0]["state"].asString(), "raised");
    EXPECT_EQ(peek.integer("SELECT level FROM active_alarms WHERE data_id = 12 AND"
                           " key = 'value_1'"),
              2);
    EXPECT_EQ(peek.integer("SELECT count(*) FROM alarm_events"), 1);
  }
  EXPECT_EQ(peek.error(), "");
  // and what it stored reaches the broker, its seq the next one after the last record stored
  const std::string next = again[0]["record"].asString();
  ASSERT_TRUE(consumer.wait_for([&](const std::vector<Message>& m) {
    const std::vector<Message> got = records_of(m);
    return !got.empty() && parse(got.back().payload)["record"].asString() == next;
  })) << "the record stored after the refusal never reached the broker";
  EXPECT_EQ(seq_of(records_of(consumer.messages()).back()), 2);
  for (const Message& m : consumer.messages()) {
    if (!ends_with(m.topic, "/record") && !ends_with(m.topic, "/alarm")) continue;
    EXPECT_EQ(m.payload.find(lost), std::string::npos) << "the refused record was sent";
    if (ends_with(m.topic, "/alarm")) {
      EXPECT_EQ(seq_of(m), 1) << m.payload;
    }
  }
  EXPECT_EQ(consumer.on(topic("alarm")).size(), r.counts_first ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Batches, RefusedMidway, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<MidwayRefusal>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
