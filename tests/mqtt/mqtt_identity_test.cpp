// Who smdhost is at the broker: two smdhosts of one machine with the default names each keep their
// own session and status, a second one that would share a topic prefix or client id is refused at
// its start (of many started at once, one runs), and a client that keeps taking the client id is
// told as such, once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mqtt_gateway.h"

using namespace mqtt_test;

namespace {

// One unit with the given data id, with the client id and prefix left to their defaults.
Json::Value default_names(int port, const std::string& history, int data_id) {
  Json::Value c = one_unit(gateway_config(port, history));
  c["mqtt"].removeMember("client_id");
  c["mqtt"].removeMember("topic_prefix");
  c["devices"][0]["data_id"] = data_id;
  return c;
}

// The prefix of a topic "<prefix>/<line>/<data_id>/<leaf>".
std::string prefix_of(const std::string& topic) {
  std::string prefix = topic;
  for (int level = 0; level < 3; ++level) prefix = prefix.substr(0, prefix.rfind('/'));
  return prefix;
}

std::map<std::string, std::string> latest_by_topic(const std::vector<Message>& messages) {
  std::map<std::string, std::string> latest;
  for (const Message& m : messages) latest[m.topic] = m.payload;
  return latest;
}

TEST(MqttIdentity, TwoSmdhostsWithTheDefaultNamesKeepTheirOwnSessionAndStatus) {
  TempDir dir_a, dir_b;
  Broker broker(dir_a.path().string());
  Subscriber consumer(broker.port(), {"smd/+/status", "smd/+/+/+/record"});
  const Json::Value a = default_names(broker.port(), dir_a.file("h.sqlite"), 12);
  const Json::Value b = default_names(broker.port(), dir_b.file("h.sqlite"), 13);
  GatewayRun run_a, run_b;
  std::thread other([&] { run_b = run_gateway(dir_b, b, {"--cycles", "300"}); });
  std::map<std::string, std::string> while_both_ran;
  run_a = run_gateway(dir_a, a, {"--cycles", "300"}, [&](std::size_t n, pid_t) {
    if (n != 200) return;
    // both online at once, each on its own status topic
    consumer.wait_for([](const std::vector<Message>& m) {
      std::size_t online = 0;
      for (const auto& [topic, payload] : latest_by_topic(m)) {
        if (ends_with(topic, "/status") && payload == "online") ++online;
      }
      return online == 2;
    });
    while_both_ran = latest_by_topic(retained(broker.port(), "smd/+/status", 2));
  });
  other.join();
  for (const GatewayRun* run : {&run_a, &run_b}) {
    ASSERT_TRUE(run->result.exited(0)) << run->result.how() << run->result.err;
    const std::vector<Json::Value> link = run->of("mqtt");
    // connected once and never knocked off
    ASSERT_EQ(link.size(), 1U) << text_of(link.back());
    EXPECT_EQ(link[0]["state"], "connected");
  }
  ASSERT_EQ(while_both_ran.size(), 2U);
  for (const auto& [topic, payload] : while_both_ran) EXPECT_EQ(payload, "online") << topic;

  // each under a prefix of its own, whose status only ever went online, then offline at its stop
  std::map<int, std::string> prefix;  // by data id
  for (const Message& m : records_of(consumer.messages())) {
    prefix[parse(m.payload)["data_id"].asInt()] = prefix_of(m.topic);
  }
  ASSERT_EQ(prefix.size(), 2U);
  EXPECT_NE(prefix[12], prefix[13]);
  for (const auto& [data_id, p] : prefix) {
    std::vector<std::string> status;
    for (const Message& m : consumer.on(p + "/status")) status.push_back(m.payload);
    EXPECT_EQ(status, (std::vector<std::string>{"online", "offline"})) << p;
  }

  // the same installation started again is the same client under the same prefix
  const std::size_t records_before = records_of(consumer.messages()).size();
  const GatewayRun again = run_gateway(dir_a, a, {"--cycles", "3"});
  ASSERT_TRUE(again.result.exited(0)) << again.result.how() << again.result.err;
  ASSERT_TRUE(consumer.wait_for(
      [&](const std::vector<Message>& m) { return records_of(m).size() >= records_before + 3; }));
  for (const Message& m : records_of(consumer.messages()))
    EXPECT_EQ(prefix_of(m.topic), prefix[parse(m.payload)["data_id"].asInt()]);
}

struct SharedName {
  const char* name;
  const char* member;       // what the second smdhost shares with the first
  const char* refused_for;  // the refusal's words for it
};

void PrintTo(const SharedName& c, std::ostream* os) { *os << c.name; }

class MqttSharedName : public ::testing::TestWithParam<SharedName> {};

TEST_P(MqttSharedName, ASecondSmdhostIsRefusedAtItsStartAndTheFirstGoesOn) {
  const SharedName& c = GetParam();
  TempDir dir;
  Broker broker(dir.path().string());
  const Json::Value first = one_unit(gateway_config(broker.port(), dir.file("first.sqlite")));
  Json::Value second = one_unit(gateway_config(broker.port(), dir.file("second.sqlite")));
  // apart in everything but the shared member
  second["mqtt"]["client_id"] = "smdhost-second";
  second["mqtt"]["topic_prefix"] = "smd/second";
  second["mqtt"][c.member] = first["mqtt"][c.member];

  test_support::Child running(
      {SMDHOST_PROGRAM, "--config", dir.write("first.json", text_of(first)), "--json"});
  ASSERT_TRUE(running.read_until(R"({"event":"mqtt")", 1)) << running.err();
  const std::string second_file = dir.write("second.json", text_of(second));
  const test_support::Result refused =
      test_support::run({SMDHOST_PROGRAM, "--config", second_file, "--cycles", "3"});
  EXPECT_TRUE(refused.exited(2)) << refused.how();
  EXPECT_EQ(refused.err, "smdhost: " + second_file + ": mqtt." + c.member +
                             ": another smdhost on this machine (pid " +
                             std::to_string(running.pid()) + ") " + c.refused_for + " \"" +
                             first["mqtt"][c.member].asString() +
                             "\" at 127.0.0.1:" + std::to_string(broker.port()) +
                             "; give each smdhost its own mqtt.topic_prefix and mqtt.client_id\n");
  EXPECT_TRUE(refused.out.empty()) << refused.out;

  // the first was never knocked off; killed, it leaves nothing that holds the names
  ::kill(running.pid(), SIGKILL);
  running.finish();
  std::istringstream lines(running.out());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(R"({"event":"mqtt")", 0) == 0) {
      ADD_FAILURE() << "the first smdhost was told: " << line;
    }
  }
  const test_support::Result after =
      test_support::run({SMDHOST_PROGRAM, "--config", second_file, "--cycles", "3"});
  EXPECT_TRUE(after.exited(0)) << after.how() << after.err;
}

INSTANTIATE_TEST_SUITE_P(
    Names, MqttSharedName,
    ::testing::Values(SharedName{"TopicPrefix", "topic_prefix", "publishes under the topic prefix"},
                      SharedName{"ClientId", "client_id", "connects with the client id"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(MqttIdentity, OfSixSmdhostsStartedAtOnceUnderOnePrefixOneRuns) {
  TempDir dir;
  Broker broker(dir.path().string());
  std::vector<std::unique_ptr<test_support::Child>> started;
  for (int i = 0; i < 6; ++i) {
    Json::Value c =
        one_unit(gateway_config(broker.port(), dir.file(std::to_string(i) + ".sqlite")));
    c["mqtt"]["client_id"] = "smdhost-" + std::to_string(i);
    started.push_back(std::make_unique<test_support::Child>(
        std::vector<std::string>{SMDHOST_PROGRAM, "--config",
                                 dir.write(std::to_string(i) + ".json", text_of(c)), "--json"}));
  }
  // the refused end at their start; the one that runs connects and goes on until it is stopped
  std::vector<test_support::Child*> running;
  int refused = 0;
  for (auto& child : started) {
    if (child->read_until(R"({"event":"mqtt")", 1)) {
      running.push_back(child.get());
      continue;
    }
    const int status = child->finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_NE(child->err().find(": mqtt.topic_prefix: another smdhost on this machine (pid "),
              std::string::npos)
        << child->err();
    ++refused;
  }
  ASSERT_EQ(running.size(), 1U);
  EXPECT_EQ(refused, 5);
  ::kill(running[0]->pid(), SIGTERM);
  const int status = running[0]->finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << running[0]->err();
}

TEST(MqttIdentity, AClientThatKeepsTakingTheClientIdIsToldOnce) {
  TempDir dir;
  Broker broker(dir.path().string());
  // another client with smdhost's client id, connecting again a second after each loss
  Subscriber thief(broker.port(), {"nothing/here"}, "", "", "", "smdhost-test");
  const GatewayRun run = run_gateway(
      dir, one_unit(gateway_config(broker.port(), dir.file("h.sqlite"))), {"--cycles", "300"});
  ASSERT_TRUE(run.result.exited(0)) << run.result.how() << run.result.err;
  std::vector<std::string> told;
  for (const Json::Value& e : run.of("mqtt")) {
    told.push_back(e["state"].asString() + ": " + e["cause"].asString());
  }
  const std::string taken =
      "lost: the broker closed the connection right after accepting it, 2 times in a row: another "
      "client is likely connecting with the client id \"smdhost-test\"";
  // the first loss looks like any other (the socket closed, or a write into it refused); from the
  // second in a row it is named, and then quiet
  ASSERT_EQ(told.size(), 4u) << testing::PrintToString(told);
  EXPECT_EQ(told[0], "connected: ");
  const std::set<std::string> closed{"lost: the broker closed the connection", "lost: Broken pipe",
                                     "lost: Connection reset by peer"};
  EXPECT_EQ(closed.count(told[1]), 1u) << told[1];
  EXPECT_EQ(told[2], "connected: ");
  EXPECT_EQ(told[3], taken);
}

}  // namespace
