// Home Assistant discovery as Home Assistant reads it: every value_template a running smdhost left
// retained on a real broker, rendered by Jinja2's sandbox against the retained state it points at,
// gives that state's value of its channel.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/mqtt_gateway.h"

using namespace mqtt_test;

namespace {

const char* const kPython = "/usr/bin/python3";

TEST(MqttDiscovery, EveryTemplateRendersItsChannelsValueFromTheRetainedState) {
  TempDir dir;
  Broker broker(dir.path().string());
  const GatewayRun run =
      run_gateway(dir, gateway_config(broker.port(), dir.file("h.sqlite")), {"--cycles", "6"});
  ASSERT_TRUE(run.result.exited(0)) << run.result.how() << run.result.err;

  std::map<std::string, std::string> states;  // retained payload by topic
  for (const Message& m : retained(broker.port(), kPrefix + "/+/+/state", 2))
    states[m.topic] = m.payload;
  ASSERT_EQ(states.size(), 2U);
  std::size_t channels = 0;
  for (const auto& state : states) channels += parse(state.second)["values"].size();
  const std::vector<Message> configs =
      retained(broker.port(), "homeassistant/sensor/+/config", channels);
  ASSERT_EQ(configs.size(), channels);

  Json::Value cases(Json::arrayValue);
  std::vector<Json::Value> expected;
  for (const Message& m : configs) {
    const Json::Value c = parse(m.payload);
    const auto state = states.find(c["state_topic"].asString());
    ASSERT_NE(state, states.end()) << m.payload;
    Json::Value one;
    one["template"] = c["value_template"];
    one["payload"] = state->second;
    cases.append(one);
    const Json::Value value = parse(state->second)["values"][c["name"].asString()];
    ASSERT_TRUE(value.isNumeric()) << c["name"] << " in " << state->second;
    expected.push_back(value);
  }
  const test_support::Result rendered =
      test_support::run({kPython, std::string(MQTT_TESTS_DIR) + "/render_templates.py",
                         dir.write("cases.json", text_of(cases))});
  ASSERT_TRUE(rendered.exited(0)) << rendered.how() << rendered.err;
  const Json::Value texts = parse(rendered.out);
  ASSERT_EQ(texts.size(), expected.size()) << rendered.out;
  for (Json::ArrayIndex i = 0; i < texts.size(); ++i) {
    const std::string text = texts[i].asString();
    EXPECT_EQ(parse(text), expected[i])
        << configs[i].topic << ": " << cases[i]["template"] << " rendered \"" << text << "\"";
  }
}

}  // namespace
