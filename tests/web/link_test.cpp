// A device's link as every reader of it shows it, in one vocabulary: online until offline_after
// failed polls in a row, as its link state says. One failed poll leaves a device online on the
// API and the page; after offline_after of them its event, the API, the page, the metrics and
// its retained MQTT state all say offline.
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/mqtt_broker.h"
#include "tests/support/mqtt_subscriber.h"
#include "web_support.h"

namespace {

using namespace web_test;
using mqtt_test::Broker;
using mqtt_test::Message;
using mqtt_test::Subscriber;

// Used both as the configured topic_prefix and in the topics subscribed to below, so the two
// cannot drift apart.
const std::string kPrefix = "smd/link";

// The latest message on the topic, if any.
const Message* last_on(const std::vector<Message>& messages, const std::string& topic) {
  // Stays null when nothing came on the topic. Otherwise it points into the caller's vector, which
  // must outlive it.
  const Message* last = nullptr;
  for (const Message& m : messages) {
    // No early return: a later message on the same topic replaces the earlier one, so the newest
    // state wins.
    if (m.topic == topic) last = &m;
  }
  return last;
}

TEST(DeviceLink, OneFailedPollLeavesItOnlineAndOfflineAfterIsOfflineEverywhere) {
  TempDir dir;
  Broker broker(dir.path().string());
  // The topics are made of the prefix, the line's name and the data id, so "sim" here has to match
  // the line's name in the configuration.
  const std::string state_13 = kPrefix + "/sim/13/state";
  const std::string link_13 = kPrefix + "/sim/13/device";
  Subscriber consumer(broker.port(), {state_13, link_13});
  // slave 1 is silent at its one poll of the day; slave 2 answers its first poll and then falls
  // silent, and is not probed again within the test
  const std::string config = dir.write("c.json", R"({
    "lines": {"sim": {"port": "sim", "timeout_ms": 100, "sim": {
      "faults": [{"slave": 1, "fault": "silent", "from_cycle": 1},
                 {"slave": 2, "fault": "silent", "from_cycle": 2}]}}},
    "devices": [
      {"type": "tq580", "line": "sim", "slave": 1, "data_id": 12, "poll_interval_ms": 86400000,
       "offline_after": 3},
      {"type": "tq580", "line": "sim", "slave": 2, "data_id": 13, "poll_interval_ms": 50,
       "offline_after": 3, "offline_probe_ms": 600000}
    ],
    "http": {"listen": "127.0.0.1:0"},
    "mqtt": {"host": "127.0.0.1", "port": )" + std::to_string(broker.port()) +
                                                  R"(, "topic_prefix": ")" + kPrefix +
                                                  R"(", "client_id": "smdhost-link-test"}
  })");
  // The broker has to be up before this, since its port is written into the configuration. The
  // --json events are what the waits and counts below read.
  Smdhost smdhost({"--config", config, "--json"});
  const std::string url = smdhost.url();
  ASSERT_FALSE(url.empty()) << smdhost.err();

  // Only data id 13 can bring this event: 12 fails once and would need three failures. The match
  // at position 0 relies on "event" being the first key of the line.
  ASSERT_TRUE(smdhost.wait_for([](const std::vector<std::string>& out, const std::string&) {
    for (const std::string& l : out) {
      if (l.rfind(R"({"event":"device")", 0) == 0) return true;
    }
    return false;
  })) << smdhost.out_text();
  // The event for 13 says nothing about 12, whose single poll runs on its own schedule, so this
  // waits for both. The error count of 12 then stays at 1, because its next poll is 86400000 ms, a
  // whole day, away.
  const Json::Value status = wait_for_status(url, [](const Json::Value& s) {
    const Json::Value* d12 = device_of(s, 12);
    const Json::Value* d13 = device_of(s, 13);
    return d12 != nullptr && (*d12)["errors"] == 1 && d13 != nullptr &&
           (*d13)["link"] == "offline";
  });
  const Json::Value& d12 = *device_of(status, 12);
  EXPECT_EQ(d12["link"], "online") << "one failed poll of three that take it offline";
  EXPECT_EQ(d12["last_error"], "timeout");
  EXPECT_EQ((*device_of(status, 13))["last_error"], "timeout");

  std::vector<Json::Value> link_events;
  for (const Json::Value& e : smdhost.events()) {
    if (e["event"] == "device") link_events.push_back(e);
  }
  // Slave 2 answers cycle 1 and is silent from cycle 2, so its third failure in a row comes at
  // cycle 4 and gives the one event. Neither its first answer nor the lone failure of 12 may add
  // another.
  ASSERT_EQ(link_events.size(), 1U) << smdhost.out_text();
  EXPECT_EQ(link_events[0]["data_id"], 13);
  EXPECT_EQ(link_events[0]["state"], "offline");
  EXPECT_EQ(link_events[0]["cause"], "timeout");

  // The DOM is dumped after the page's scripts have run, so the cards are checked as a browser
  // shows them.
  const test_support::Result dump = chromium(dir, {"--dump-dom"}, url);
  ASSERT_TRUE(dump.exited(0)) << dump.how() << "\n" << dump.err.substr(0, 4000);
  const std::string card_12 = card_of(dump.out, 12);
  const std::string card_13 = card_of(dump.out, 13);
  EXPECT_NE(card_12.find("data-link=\"online\""), std::string::npos) << card_12.substr(0, 300);
  // The API does report last_error "timeout" for 12, so the page has to hold it back by the link
  // state.
  EXPECT_EQ(card_12.find("last poll:"), std::string::npos) << "no failure shown while online";
  EXPECT_NE(card_13.find("data-link=\"offline\""), std::string::npos) << card_13.substr(0, 300);
  EXPECT_NE(card_13.find("last poll: timeout"), std::string::npos) << card_13.substr(0, 600);

  const Reply metrics = curl(url + "metrics");
  ASSERT_EQ(metrics.status, 200);
  // The braces are escaped because a bare one starts a repeat count in a regular expression. The
  // link is one sample per state, with 1 on the current state and 0 on the other.
  for (const char* sample : {R"(smd_device_up\{data_id="12",line="sim"\} 1)",
                             R"(smd_device_link\{data_id="12",line="sim",link="online"\} 1)",
                             R"(smd_device_link\{data_id="12",line="sim",link="offline"\} 0)",
                             R"(smd_device_up\{data_id="13",line="sim"\} 0)",
                             R"(smd_device_link\{data_id="13",line="sim",link="online"\} 0)",
                             R"(smd_device_link\{data_id="13",line="sim",link="offline"\} 1)"}) {
    // Anchoring at both line ends makes the whole sample match, so a value of 10 cannot pass for
    // 1.
    EXPECT_TRUE(std::regex_search(metrics.body, std::regex(std::string("(^|\n)") + sample + "\n")))
        << sample << " in\n"
        << metrics.body;
  }

  // Slave 2 answered its first poll, so an earlier state may not say offline; only the latest
  // message on the topic counts.
  ASSERT_TRUE(consumer.wait_for([&](const std::vector<Message>& m) {
    const Message* state = last_on(m, state_13);
    return last_on(m, link_13) != nullptr && state != nullptr &&
           state->payload.find(R"("link":"offline")") != std::string::npos;
  })) << "the retained state of data id 13 never said offline";
  const std::vector<Message> got = consumer.messages();
  // The pointer leads into got, and it is used unchecked because the wait above has already seen a
  // message on both topics.
  const Message* state = last_on(got, state_13);
  EXPECT_NE(state->payload.find(R"("link":"offline")"), std::string::npos) << state->payload;
  EXPECT_NE(last_on(got, link_13)->payload.find(R"("state":"offline")"), std::string::npos)
      << last_on(got, link_13)->payload;
}

}  // namespace
