// Home Assistant discovery as Home Assistant reads it: every entity a running smdhost left retained
// on a real broker, its availability and value templates rendered by Jinja2's sandbox against the
// real retained payloads, shows its unit's values, link and alarms, and a unit down as
// unavailable, also one that never answered; what a removed unit left is cleared at the next start, and nothing that is not
// provably this gateway's, whatever the broker holds or lets it read.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/mqtt_gateway.h"

using namespace mqtt_test;

namespace {

const char* const kPython = "/usr/bin/python3";
const std::string kNode = "smdhost-test";  // the test's client id as a topic level
const std::string kConfigs = "homeassistant/+/" + kNode + "/+/config";

// Whether the MQTT topic filter matches the topic.
bool matches(const std::string& filter, const std::string& topic) {
  std::size_t f = 0;
  std::size_t t = 0;
  while (f <= filter.size() && t <= topic.size()) {
    const std::size_t f_end = std::min(filter.find('/', f), filter.size());
    const std::size_t t_end = std::min(topic.find('/', t), topic.size());
    const std::string level = filter.substr(f, f_end - f);
    if (level == "#") return true;
    if (level != "+" && level != topic.substr(t, t_end - t)) return false;
    if (f_end == filter.size() || t_end == topic.size()) {
      return f_end == filter.size() && t_end == topic.size();
    }
    f = f_end + 1;
    t = t_end + 1;
  }
  return false;
}

// What a consumer connecting now gets retained under the filters: topic -> payload. The gateway's
// status is subscribed to last, so that once it has come of that subscription the broker has sent
// all the rest.
std::map<std::string, std::string> retained_view(int port, std::vector<std::string> filters) {
  const std::string status = kPrefix + "/status";
  std::size_t times = 1;
  for (const std::string& f : filters) times += matches(f, status) ? 1 : 0;
  filters.push_back(status);
  Subscriber late(port, filters);
  EXPECT_TRUE(late.wait_for([&](const std::vector<Message>& got) {
    std::size_t seen = 0;
    for (const Message& m : got) seen += m.topic == status ? 1 : 0;
    return seen == times;
  }));
  std::map<std::string, std::string> view;
  for (const Message& m : late.messages()) {
    if (m.retained) view[m.topic] = m.payload;
  }
  return view;
}

struct Entity {
  std::string topic;
  Json::Value config;
  std::string state;  // as Home Assistant shows it
};

// Every discovery configuration in the view, by unique id, with the state Home Assistant gives
// its entity from the view's payloads.
std::map<std::string, Entity> entities(const TempDir& dir,
                                       const std::map<std::string, std::string>& view) {
  Json::Value input(Json::objectValue);
  Json::Value& list = input["entities"];
  list = Json::Value(Json::arrayValue);
  std::vector<Entity> found;
  for (const auto& [topic, payload] : view) {
    input["retained"][topic] = payload;
    if (topic.rfind("homeassistant/", 0) != 0 || payload.empty()) continue;
    Json::Value one;
    one["component"] = topic.substr(14, topic.find('/', 14) - 14);
    one["config"] = parse(payload);
    list.append(one);
    found.push_back({topic, one["config"], ""});
  }
  const test_support::Result rendered =
      test_support::run({kPython, std::string(MQTT_TESTS_DIR) + "/render_templates.py",
                         dir.write("view.json", text_of(input))});
  EXPECT_TRUE(rendered.exited(0)) << rendered.how() << rendered.err;
  const Json::Value states = parse(rendered.out);
  std::map<std::string, Entity> by_id;
  if (states.size() != found.size()) {
    ADD_FAILURE() << rendered.out;
    return by_id;
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    found[i].state = states[static_cast<Json::ArrayIndex>(i)].asString();
    by_id[found[i].config["unique_id"].asString()] = found[i];
  }
  return by_id;
}

std::string state_of(const std::map<std::string, Entity>& all, const std::string& id) {
  const auto it = all.find(id);
  return it == all.end() ? "(no entity " + id + ")" : it->second.state;
}

// The latest payload of each state topic a live consumer got.
std::map<std::string, Json::Value> latest_states(const std::vector<Message>& got) {
  std::map<std::string, Json::Value> latest;
  for (const Message& m : got) {
    if (!m.payload.empty()) latest[m.topic] = parse(m.payload);
  }
  return latest;
}

Json::Value script_entry(int slave, int value, int from_cycle) {
  Json::Value e;
  e["slave"] = slave;
  e["index"] = 0;
  e["value"] = value;
  e["from_cycle"] = from_cycle;
  return e;
}

// smdhost running on the configuration until it is stopped.
test_support::Child start_gateway(const TempDir& dir, const Json::Value& config,
                                  const std::string& name) {
  return test_support::Child(
      {SMDHOST_PROGRAM, "--config", dir.write(name, text_of(config)), "--json"});
}

void stop_gateway(test_support::Child& gateway) {
  ::kill(gateway.pid(), SIGTERM);
  const int status = gateway.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << gateway.err();
}

// Publishes each message retained with QoS 1, as another client of the broker, and returns once
// the broker has acknowledged them all.
void put_retained(int port, const std::vector<Message>& messages) {
  mosquitto_lib_init();
  mosquitto* client = mosquitto_new(nullptr, true, nullptr);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(mosquitto_connect(client, "127.0.0.1", port, 60), MOSQ_ERR_SUCCESS);
  int acked = 0;
  mosquitto_user_data_set(client, &acked);
  mosquitto_publish_callback_set(client, [](mosquitto*, void* n, int) { ++*static_cast<int*>(n); });
  for (const Message& m : messages) {
    ASSERT_EQ(mosquitto_publish(client, nullptr, m.topic.c_str(),
                                static_cast<int>(m.payload.size()), m.payload.data(), 1, true),
              MOSQ_ERR_SUCCESS);
  }
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (acked < static_cast<int>(messages.size()) && std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(mosquitto_loop(client, 100, 1), MOSQ_ERR_SUCCESS);
  }
  EXPECT_EQ(acked, static_cast<int>(messages.size()));
  mosquitto_disconnect(client);
  mosquitto_destroy(client);
}

// The channels' sensors of a unit: value_1 ... value_13.
std::vector<std::string> channels() {
  std::vector<std::string> keys;
  for (int i = 1; i <= 13; ++i) keys.push_back("value_" + std::to_string(i));
  return keys;
}

TEST(MqttDiscovery, HomeAssistantShowsEachUnitsValuesLinkAndAlarmsAsTheyStand) {
  TempDir dir;
  Broker broker(dir.path().string());
  Json::Value c = gateway_config(broker.port(), dir.file("h.sqlite"));
  Json::Value& line = c["lines"]["sim"];
  line["timeout_ms"] = 50;
  // unit 12 above its threshold from cycle 3 on; unit 13 raised at its first cycle, cleared at its
  // third and silent from its sixth on
  Json::Value& registers = line["sim"]["registers"];
  registers = Json::Value(Json::arrayValue);
  registers.append(script_entry(1, 315, 3));
  registers.append(script_entry(2, 315, 1));
  registers.append(script_entry(2, 270, 3));
  Json::Value& silent = line["sim"]["faults"][0];
  silent["slave"] = 2;
  silent["fault"] = "silent";
  silent["from_cycle"] = 6;
  Json::Value& unit13 = c["devices"][1];
  unit13["thresholds"]["value_1"]["level"] = 1;
  unit13["thresholds"]["value_1"]["value"] = 300;
  unit13["offline_after"] = 1;
  unit13["offline_probe_ms"] = 20;

  const std::string state12 = kPrefix + "/sim/12/state";
  const std::string state13 = kPrefix + "/sim/13/state";
  {
    // per unit: a sensor a channel, its link, and an alarm for each key with a threshold
    const std::size_t entity_count = 2U * (13 + 1 + 1);
    Subscriber live(broker.port(), {kPrefix + "/+/+/state", kConfigs});
    test_support::Child gateway = start_gateway(dir, c, "first.json");
    ASSERT_TRUE(live.wait_for(
        [&](const std::vector<Message>& got) {
          std::map<std::string, Json::Value> s = latest_states(got);
          const auto configs = std::count_if(s.begin(), s.end(), [](const auto& topic) {
            return topic.first.rfind("homeassistant/", 0) == 0;
          });
          return s[state12]["alarms"].isMember("value_1") && s[state12]["link"] == "online" &&
                 s[state13]["link"] == "offline" && s[state13]["alarms"].isObject() &&
                 s[state13]["alarms"].empty() && static_cast<std::size_t>(configs) == entity_count;
        },
        30s))
        << gateway.err();
    const std::map<std::string, std::string> view =
        retained_view(broker.port(), {kPrefix + "/+/+/state", kConfigs});
    const std::map<std::string, Entity> all = entities(dir, view);
    EXPECT_EQ(all.size(), entity_count);

    const Json::Value shown12 = parse(view.at(state12));
    for (const std::string& key : channels()) {
      const Entity& sensor = all.at("smdhost-test_12_" + key);
      EXPECT_EQ(sensor.config["device_class"], "temperature");
      EXPECT_EQ(sensor.config["state_class"], "measurement");
      EXPECT_EQ(sensor.config["unit_of_measurement"], "\u00b0C");
      EXPECT_EQ(sensor.config["suggested_display_precision"], 1);
      // the state's value, in degrees: the register's tenths times the scale
      EXPECT_EQ(parse(sensor.state), shown12["values"][key]) << key << ": " << sensor.state;
      const int index = std::stoi(key.substr(6)) - 1;
      EXPECT_NEAR(std::stod(sensor.state), shown12["regs"][index].asDouble() * 0.1, 1e-4) << key;
      // a unit that is down is unavailable, though the gateway is online
      EXPECT_EQ(state_of(all, "smdhost-test_13_" + key), "unavailable") << key;
    }
    // named by the signal names configured, else by the channel's key
    EXPECT_EQ(all.at("smdhost-test_12_value_1").config["name"], "机房温度1");
    EXPECT_EQ(all.at("smdhost-test_12_value_2").config["name"], "value_2");
    EXPECT_EQ(all.at("smdhost-test_12_alarm_value_1").config["name"], "机房温度1 alarm");
    EXPECT_EQ(all.at("smdhost-test_13_value_1").config["name"], "value_1");
    EXPECT_NEAR(std::stod(state_of(all, "smdhost-test_12_value_1")), 31.5, 1e-4);
    EXPECT_EQ(state_of(all, "smdhost-test_12_link"), "on");
    EXPECT_EQ(state_of(all, "smdhost-test_13_link"), "off");
    EXPECT_EQ(state_of(all, "smdhost-test_12_alarm_value_1"), "on");
    EXPECT_EQ(state_of(all, "smdhost-test_13_alarm_value_1"), "off");
    stop_gateway(gateway);
  }

  // again on the same history, unit 12 down from the start and 13 answering: 12's alarm stands
  // as the history kept it, though nothing raises it again
  registers = Json::Value(Json::arrayValue);
  line["sim"]["faults"][0]["slave"] = 1;
  line["sim"]["faults"][0]["from_cycle"] = 1;
  c["devices"][0]["offline_after"] = 1;
  c["devices"][0]["offline_probe_ms"] = 20;
  Subscriber live(broker.port(), {kPrefix + "/+/+/state"});
  test_support::Child gateway = start_gateway(dir, c, "second.json");
  ASSERT_TRUE(live.wait_for(
      [&](const std::vector<Message>& got) {
        std::map<std::string, Json::Value> s = latest_states(got);
        return s[state12]["restored"] == true && s[state12]["link"] == "offline" &&
               !s[state13].isMember("restored") && s[state13]["link"] == "online";
      },
      30s))
      << gateway.err();
  const std::map<std::string, Entity> all =
      entities(dir, retained_view(broker.port(), {kPrefix + "/+/+/state", kConfigs}));
  EXPECT_EQ(state_of(all, "smdhost-test_12_alarm_value_1"), "on");
  EXPECT_EQ(state_of(all, "smdhost-test_12_link"), "off");
  EXPECT_EQ(state_of(all, "smdhost-test_13_link"), "on");
  for (const std::string& key : channels()) {
    EXPECT_EQ(state_of(all, "smdhost-test_12_" + key), "unavailable") << key;
    EXPECT_NO_THROW(std::stod(state_of(all, "smdhost-test_13_" + key))) << key;
  }
  stop_gateway(gateway);
  // with the gateway stopped, nothing it shows is taken as live
  const std::map<std::string, Entity> stopped =
      entities(dir, retained_view(broker.port(), {kPrefix + "/+/+/state", kConfigs}));
  EXPECT_EQ(stopped.size(), all.size());
  for (const auto& [id, entity] : stopped) EXPECT_EQ(entity.state, "unavailable") << id;

  // and once more with unit 12 answering below its threshold: its alarm clears
  line["sim"].removeMember("faults");
  Subscriber again(broker.port(), {kPrefix + "/+/+/state"});
  test_support::Child answering = start_gateway(dir, c, "third.json");
  ASSERT_TRUE(again.wait_for(
      [&](const std::vector<Message>& got) {
        std::map<std::string, Json::Value> s = latest_states(got);
        return !s[state12].isMember("restored") && s[state12]["link"] == "online" &&
               s[state12]["alarms"].isObject() && s[state12]["alarms"].empty();
      },
      30s))
      << answering.err();
  const std::map<std::string, Entity> cleared =
      entities(dir, retained_view(broker.port(), {kPrefix + "/+/+/state", kConfigs}));
  EXPECT_EQ(state_of(cleared, "smdhost-test_12_alarm_value_1"), "off");
  EXPECT_EQ(state_of(cleared, "smdhost-test_12_link"), "on");
  EXPECT_NO_THROW(std::stod(state_of(cleared, "smdhost-test_12_value_1")));
  stop_gateway(answering);
  EXPECT_NE(answering.out().find(R"("data_id":12,"key":"value_1")"), std::string::npos);
  EXPECT_NE(answering.out().find(R"("state":"cleared")"), std::string::npos);
}

TEST(MqttDiscovery, WithoutHistoryAUnitDownAtTheStartIsUnavailableAndNotItsLastValue) {
  TempDir dir;
  Broker broker(dir.path().string());
  Json::Value c = gateway_config(broker.port(), "");
  ASSERT_TRUE(run_gateway(dir, c, {"--cycles", "3"}).result.exited(0));

  // again, unit 13 silent from the start: what it showed is what the broker kept of it
  Json::Value& line = c["lines"]["sim"];
  line["timeout_ms"] = 50;
  line["sim"]["faults"][0]["slave"] = 2;
  line["sim"]["faults"][0]["fault"] = "silent";
  c["devices"][1]["offline_after"] = 1;
  c["devices"][1]["offline_probe_ms"] = 20;
  const std::string state13 = kPrefix + "/sim/13/state";
  Subscriber live(broker.port(), {state13});
  test_support::Child gateway = start_gateway(dir, c, "again.json");
  ASSERT_TRUE(live.wait_for(
      [&](const std::vector<Message>& got) {
        return latest_states(got)[state13]["link"] == "offline";
      },
      30s))
      << gateway.err();
  const std::map<std::string, std::string> view =
      retained_view(broker.port(), {kPrefix + "/+/+/state", kConfigs});
  const std::map<std::string, Entity> all = entities(dir, view);
  for (const std::string& key : channels()) {
    EXPECT_EQ(state_of(all, "smdhost-test_13_" + key), "unavailable") << key;
    EXPECT_NO_THROW(std::stod(state_of(all, "smdhost-test_12_" + key))) << key;
  }
  EXPECT_EQ(state_of(all, "smdhost-test_13_link"), "off");
  // the record it last gave, as it was
  EXPECT_EQ(parse(view.at(state13))["values"].size(), 13U);
  stop_gateway(gateway);
}

// Unit 13's discovery configurations in the view: topic -> payload.
std::map<std::string, std::string> configs_of_13(const std::map<std::string, std::string>& view) {
  std::map<std::string, std::string> found;
  for (const auto& [topic, payload] : view) {
    if (topic.rfind("homeassistant/", 0) == 0 && topic.find("/13_") != std::string::npos) {
      found[topic] = payload;
    }
  }
  return found;
}

TEST(MqttDiscovery, AUnitThatNeverAnsweredIsShownUnavailableWithTheEntitiesItWouldHave) {
  TempDir dir;
  // what a run where unit 13 answers makes of it
  Broker answered(dir.path().string());
  ASSERT_TRUE(run_gateway(dir, gateway_config(answered.port(), ""), {"--cycles", "3"})
                  .result.exited(0));
  const std::map<std::string, std::string> expected =
      configs_of_13(retained_view(answered.port(), {kConfigs}));
  ASSERT_EQ(expected.size(), 13U + 1) << "a sensor a channel and its link";

  // on a broker of its own, unit 13 silent from the start, and no history
  TempDir other;
  Broker broker(other.path().string());
  Json::Value c = gateway_config(broker.port(), "");
  Json::Value& line = c["lines"]["sim"];
  line["timeout_ms"] = 50;
  line["sim"]["faults"][0]["slave"] = 2;
  line["sim"]["faults"][0]["fault"] = "silent";
  c["devices"][1]["offline_after"] = 1;
  c["devices"][1]["offline_probe_ms"] = 20;
  const std::string link13 = "homeassistant/binary_sensor/" + kNode + "/13_link/config";
  Subscriber live(broker.port(), {kPrefix + "/+/+/state", kConfigs});
  test_support::Child gateway = start_gateway(other, c, "silent.json");
  ASSERT_TRUE(live.wait_for(
      [&](const std::vector<Message>& got) {
        return std::any_of(got.begin(), got.end(),
                           [&](const Message& m) { return m.topic == link13; }) &&
               latest_states(got)[kPrefix + "/sim/12/state"]["link"] == "online";
      },
      30s))
      << gateway.err();
  const std::map<std::string, std::string> view =
      retained_view(broker.port(), {kPrefix + "/+/+/state", kConfigs});
  EXPECT_EQ(configs_of_13(view), expected);
  EXPECT_EQ(view.count(kPrefix + "/sim/13/state"), 0U) << "no state made up for it";
  const std::map<std::string, Entity> all = entities(other, view);
  for (const std::string& key : channels()) {
    EXPECT_EQ(state_of(all, "smdhost-test_13_" + key), "unavailable") << key;
    EXPECT_NO_THROW(std::stod(state_of(all, "smdhost-test_12_" + key))) << key;
  }
  // nothing says yet whether it is linked
  EXPECT_EQ(state_of(all, "smdhost-test_13_link"), "unknown");
  stop_gateway(gateway);
}

TEST(MqttDiscovery, WhatARemovedUnitLeftIsClearedAtTheNextStartAndNothingOfAnotherGateway) {
  TempDir dir;
  Broker broker(dir.path().string());
  // where an earlier version published unit 12's first channel
  const std::string earlier = "homeassistant/sensor/smdhost-test_12_value_1/config";
  put_retained(broker.port(),
               {{earlier, R"({"name":"value_1","unique_id":"smdhost-test_12_value_1"})"}});

  const std::string now = "homeassistant/sensor/" + kNode + "/12_value_1/config";
  Subscriber watching(broker.port(), {earlier, now});
  const Json::Value both = gateway_config(broker.port(), dir.file("h.sqlite"));
  ASSERT_TRUE(run_gateway(dir, both, {"--cycles", "3"}).result.exited(0));
  // Home Assistant takes a unique id once: the earlier topic is emptied before the new one comes
  ASSERT_TRUE(watching.wait_for([&](const std::vector<Message>& m) {
    return std::any_of(m.begin(), m.end(), [&](const Message& x) { return x.topic == now; });
  }));
  const std::vector<Message> seen = watching.messages();
  const auto emptied = std::find_if(seen.begin(), seen.end(), [&](const Message& m) {
    return m.topic == earlier && m.payload.empty();
  });
  const auto published = std::find_if(seen.begin(), seen.end(),
                                       [&](const Message& m) { return m.topic == now; });
  EXPECT_LT(emptied - seen.begin(), published - seen.begin());
  // another gateway whose client id makes the same discovery node, with a unit 14
  Json::Value other = one_unit(gateway_config(broker.port(), dir.file("other.sqlite")));
  other["mqtt"]["discovery"] = true;
  other["mqtt"]["topic_prefix"] = "smd/other";
  other["mqtt"]["client_id"] = "smdhost-test";
  other["devices"][0]["data_id"] = 14;
  ASSERT_TRUE(run_gateway(dir, other, {"--cycles", "3"}).result.exited(0));
  const std::vector<std::string> filters = {kPrefix + "/+/+/state", "smd/other/+/+/state", kConfigs,
                                            "homeassistant/sensor/+/config"};
  const std::map<std::string, std::string> before = retained_view(broker.port(), filters);
  ASSERT_EQ(before.count(kPrefix + "/sim/13/state"), 1U);
  ASSERT_EQ(before.count("homeassistant/binary_sensor/" + kNode + "/14_link/config"), 1U);
  EXPECT_EQ(before.count(earlier), 0U);

  // unit 13 removed; unit 12 with fewer channels (N 2: value_1 ... value_7) and no threshold
  Json::Value fewer = both;
  fewer["devices"].resize(1);
  fewer["devices"][0]["settings"]["appSetting"]["number"] = "2";
  fewer["devices"][0].removeMember("thresholds");
  fewer["lines"]["sim"]["sim"].removeMember("registers");
  ASSERT_TRUE(run_gateway(dir, fewer, {"--cycles", "3"}).result.exited(0));
  const std::map<std::string, std::string> after = retained_view(broker.port(), filters);

  // what stays: unit 12's own and everything of the other gateway's, as it was
  std::set<std::string> kept;
  for (const auto& [topic, payload] : before) {
    if (topic.find("/13/") != std::string::npos || topic.find("/13_") != std::string::npos ||
        topic.find("/12_alarm_") != std::string::npos) {
      continue;
    }
    const auto channel = topic.find("/12_value_");
    if (channel != std::string::npos && std::stoi(topic.substr(channel + 10)) > 7) continue;
    kept.insert(topic);
    if (topic.find("/14") != std::string::npos) {
      EXPECT_EQ(after.count(topic) != 0 ? after.at(topic) : "(cleared)", payload) << topic;
    }
  }
  std::set<std::string> left;
  for (const auto& [topic, payload] : after) left.insert(topic);
  EXPECT_EQ(left, kept);
  EXPECT_EQ(after.count(kPrefix + "/sim/12/state"), 1U);
  EXPECT_EQ(after.count("homeassistant/sensor/" + kNode + "/12_value_7/config"), 1U);
  EXPECT_EQ(after.count("smd/other/sim/14/state"), 1U);
  EXPECT_EQ(after.count("homeassistant/sensor/" + kNode + "/14_value_13/config"), 1U);
}

TEST(MqttDiscovery, WhatABrokerHoldsUnderTheGatewaysNamesIsClearedOnlyWhenItIsProvablyItsOwn) {
  TempDir dir;
  Broker broker(dir.path().string());
  const std::string status = R"({"availability":[{"topic":"smd/test/status"}]})";
  const std::string node = "homeassistant/sensor/" + kNode + "/";
  std::vector<Message> cleared;  // this gateway's, of units it does not have
  for (int i = 0; i < 3000; ++i) {
    cleared.push_back({kPrefix + "/gone/" + std::to_string(100 + i) + "/state", "{}"});
  }
  cleared.push_back({kPrefix + "/sim/99/state", std::string(200 * 1024, 'x')});
  cleared.push_back({node + "99_value_1/config", status});
  cleared.push_back({"homeassistant/binary_sensor/" + kNode + "/4294967295_link/config", status});
  const std::vector<Message> kept = {
      // not provably this gateway's: no availability of its status, not JSON, nested too deep,
      // too large to be one of its configurations, or no data id
      {node + "98_value_1/config", R"({"availability":[{"topic":"smd/other/status"}]})"},
      {node + "97_value_1/config", "{\"availability\":"},
      {node + "96_value_1/config", std::string(30000, '[') + std::string(30000, ']')},
      {node + "95_value_1/config", R"({"availability":[{"topic":"smd/test/status"}],"x":")" +
                                       std::string(100 * 1024, 'x') + "\"}"},
      {node + "value_1/config", status},
      {node + "4294967296_link/config", status},
      {node + "_1/config", status},
      // another level than a state's, another prefix
      {kPrefix + "/sim/99/state/x", "{}"},
      {"smd/testing/sim/99/state", "{}"},
  };
  std::vector<Message> all = cleared;
  all.insert(all.end(), kept.begin(), kept.end());
  put_retained(broker.port(), all);

  Subscriber watching(broker.port(), {kPrefix + "/#", "homeassistant/#"});
  test_support::Child gateway =
      start_gateway(dir, gateway_config(broker.port(), dir.file("h.sqlite")), "gateway.json");
  EXPECT_TRUE(watching.wait_for(
      [&](const std::vector<Message>& got) {
        std::size_t emptied = 0;
        for (const Message& m : got) emptied += !m.retained && m.payload.empty() ? 1 : 0;
        // each leftover, and the sensors where an earlier version put them
        return emptied >= cleared.size() + 26;
      },
      60s))
      << gateway.err();
  stop_gateway(gateway);
  const std::map<std::string, std::string> view = retained_view(broker.port(), {"#"});
  for (const Message& m : cleared) EXPECT_EQ(view.count(m.topic), 0U) << m.topic;
  for (const Message& m : kept) {
    ASSERT_EQ(view.count(m.topic), 1U) << m.topic;
    EXPECT_EQ(view.at(m.topic), m.payload) << m.topic;
  }
  // and its own
  EXPECT_EQ(view.count(kPrefix + "/sim/12/state"), 1U);
  EXPECT_EQ(view.count(node + "13_value_13/config"), 1U);
}

TEST(MqttDiscovery,
     ABrokerThatLetsTheGatewayReadNothingHoldsUpNoMessageAndTheStopAndClearsNothing) {
  TempDir dir;
  const test_support::Result passwd = test_support::run(
      {"/usr/bin/mosquitto_passwd", "-c", "-b", dir.file("passwd"), "gateway", "secret"});
  ASSERT_TRUE(passwd.exited(0)) << passwd.how() << passwd.err;
  // the gateway's login may publish anywhere and read nothing: its read of what is retained never
  // ends, not even with the status
  const std::string acl = dir.write("acl", "topic readwrite #\nuser gateway\ntopic write #\n");
  Broker broker(
      dir.path().string(), "",
      "allow_anonymous true\npassword_file " + dir.file("passwd") + "\nacl_file " + acl + "\n");
  const Message leftover{kPrefix + "/gone/100/state", "{}"};
  put_retained(broker.port(), {leftover});
  Subscriber consumer(broker.port(), {kPrefix + "/+/+/record"});

  Json::Value c = gateway_config(broker.port(), dir.file("h.sqlite"));
  c["mqtt"]["username"] = "gateway";
  c["mqtt"]["password_file"] = dir.write("password", "secret\n");
  const GatewayRun run = run_gateway(dir, c, {"--cycles", "20"});
  ASSERT_TRUE(run.result.exited(0)) << run.result.how() << run.result.err;
  EXPECT_TRUE(consumer.wait_for([](const std::vector<Message>& m) {
    return first_arrivals(records_of(m)).size() == 40;
  })) << records_of(consumer.messages()).size();
  // the stop waits for the read no longer than for what is left to send (2 s), far from the
  // read's own limit of 10 s
  EXPECT_LT(run.result.took, 8s);
  const std::map<std::string, std::string> view = retained_view(broker.port(), {kPrefix + "/#"});
  EXPECT_EQ(view.count(leftover.topic), 1U);
  EXPECT_EQ(view.count(kPrefix + "/sim/12/state"), 1U);
}

}  // namespace
