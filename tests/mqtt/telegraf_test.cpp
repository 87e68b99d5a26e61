// The README's Telegraf block against the record payloads a real Mosquitto delivers: its topic
// filter, topic tags, timestamp, tag and field paths (the plain dotted paths it uses) all find
// what they name, and the records of one unit polled many times a second give points that never
// share a timestamp.
#include <gtest/gtest.h>
#include <json/value.h>

#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/mqtt_broker.h"
#include "tests/support/mqtt_gateway.h"
#include "tests/support/mqtt_subscriber.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace mqtt_test;
using test_support::TempDir;

// One [[table]] of the block with its keys; string values without their quotes, arrays of
// strings as their items.
struct Table {
  std::string name;
  std::map<std::string, std::vector<std::string>> keys;
  std::string get(const std::string& key) const {
    const auto found = keys.find(key);
    return found == keys.end() || found->second.empty() ? "" : found->second.front();
  }
};

// The tables of the ```toml block of the README that holds [[inputs.mqtt_consumer]].
std::vector<Table> telegraf_block() {
  std::ifstream in(README_FILE);
  std::vector<Table> tables;
  bool inside = false;
  const std::regex table(R"(\s*\[\[([a-z0-9_.]+)\]\]\s*)");
  const std::regex pair(R"(\s*([a-z_]+)\s*=\s*(.*?)\s*)");
  const std::regex item(R"re("([^"]*)"|(-?[0-9]+)|(true|false))re");
  for (std::string line; std::getline(in, line);) {
    if (line == "```toml") {
      inside = true;
      tables.clear();
      continue;
    }
    if (!inside) continue;
    if (line == "```") {
      if (!tables.empty() && tables.front().name == "inputs.mqtt_consumer") return tables;
      inside = false;
      continue;
    }
    std::smatch m;
    if (line.empty()) continue;
    if (std::regex_match(line, m, table)) {
      tables.push_back(Table{m[1], {}});
    } else if (std::regex_match(line, m, pair) && !tables.empty()) {
      std::vector<std::string>& values = tables.back().keys[m[1]];
      const std::string rest = m[2];
      for (auto it = std::sregex_iterator(rest.begin(), rest.end(), item);
           it != std::sregex_iterator(); ++it) {
        values.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[0].str());
      }
    } else {
      ADD_FAILURE() << "a line of the Telegraf block this test does not read: " << line;
    }
  }
  ADD_FAILURE() << "no ```toml block with [[inputs.mqtt_consumer]] in " << README_FILE;
  return {};
}

// A GJSON path of the plain dotted form: member names (or array indexes) joined by dots.
const Json::Value* at_path(const Json::Value& root, const std::string& path) {
  if (path.find_first_of("*?#|@\\!=<>%") != std::string::npos) {
    ADD_FAILURE() << "the path " << path << " is not of the plain dotted form";
    return nullptr;
  }
  const Json::Value* v = &root;
  std::istringstream parts(path);
  for (std::string part; std::getline(parts, part, '.');) {
    if (v->isObject() && v->isMember(part)) {
      v = &(*v)[part];
    } else if (v->isArray() && !part.empty() &&
               part.find_first_not_of("0123456789") == std::string::npos &&
               std::stoul(part) < v->size()) {
      v = &(*v)[static_cast<Json::ArrayIndex>(std::stoul(part))];
    } else {
      return nullptr;
    }
  }
  return v;
}

// Whether an MQTT topic filter (+ and # wildcards) matches the topic.
bool filter_matches(const std::string& filter, const std::string& topic) {
  std::istringstream f(filter), t(topic);
  std::string fp, tp;
  while (std::getline(f, fp, '/')) {
    if (fp == "#") return true;
    if (!std::getline(t, tp, '/')) return false;
    if (fp != "+" && fp != tp) return false;
  }
  return !std::getline(t, tp, '/');
}

// Milliseconds since the epoch of an RFC 3339 time as Go's layout "2006-01-02T15:04:05Z07:00"
// parses it (a fraction of a second is taken when it comes); none for any other text.
std::optional<long long> go_rfc3339_ms(const std::string& text) {
  static const std::regex form(
      R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?(Z|([+-])(\d\d):(\d\d)))");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  std::tm t{};
  t.tm_year = std::stoi(m[1]) - 1900;
  t.tm_mon = std::stoi(m[2]) - 1;
  t.tm_mday = std::stoi(m[3]);
  t.tm_hour = std::stoi(m[4]);
  t.tm_min = std::stoi(m[5]);
  t.tm_sec = std::stoi(m[6]);
  long long ms = static_cast<long long>(timegm(&t)) * 1000;
  if (m[7].matched) ms += std::stoll((m[7].str() + "00").substr(0, 3));
  if (m[8] != "Z") {
    const long long offset = (std::stoll(m[10]) * 60 + std::stoll(m[11])) * 60000;
    ms += m[9] == "+" ? -offset : offset;
  }
  return ms;
}

TEST(Telegraf, TheReadmeBlockReadsEveryRecordAsAPointOfItsOwn) {
  const std::vector<Table> block = telegraf_block();
  ASSERT_FALSE(block.empty());
  const Table& input = block.front();
  EXPECT_EQ(input.get("data_format"), "json_v2");
  const Table* parser = nullptr;
  const Table* topic_tags = nullptr;
  std::vector<const Table*> tags, fields;
  for (const Table& t : block) {
    if (t.name == "inputs.mqtt_consumer.json_v2") parser = &t;
    if (t.name == "inputs.mqtt_consumer.topic_parsing") topic_tags = &t;
    if (t.name == "inputs.mqtt_consumer.json_v2.tag") tags.push_back(&t);
    if (t.name == "inputs.mqtt_consumer.json_v2.field") fields.push_back(&t);
  }
  ASSERT_NE(parser, nullptr);
  ASSERT_NE(topic_tags, nullptr);
  ASSERT_EQ(parser->get("timestamp_format"), "2006-01-02T15:04:05Z07:00");
  ASSERT_FALSE(fields.empty());

  // the example's two units, unpaced, polled every 20 ms: many records of each in one second
  TempDir dir;
  Broker broker(dir.path().string());
  const std::vector<std::string> filters = input.keys.at("topics");
  Subscriber consumer(broker.port(), filters);
  Json::Value config = gateway_config(broker.port(), dir.file("h.sqlite"));
  config["mqtt"]["topic_prefix"] = "smd/gw1";
  config["mqtt"].removeMember("discovery");
  const GatewayRun run = run_gateway(dir, config, {"--cycles", "60"});
  ASSERT_TRUE(run.result.exited(0)) << run.result.how() << run.result.err;
  ASSERT_EQ(run.records.size(), 120U);
  ASSERT_TRUE(consumer.wait_for([](const std::vector<Message>& m) { return m.size() >= 120; }));

  const std::vector<Message> messages = consumer.messages();
  ASSERT_EQ(messages.size(), 120U) << "the block's topics take the record topics only";
  std::set<std::string> points;  // measurement, tags and timestamp
  std::map<std::string, std::set<std::string>> stamps_of;
  std::size_t shared_stamps = 0;
  const std::vector<std::string> topic_pattern = [&] {
    std::vector<std::string> parts;
    std::istringstream in(topic_tags->get("tags"));
    for (std::string p; std::getline(in, p, '/');) parts.push_back(p);
    return parts;
  }();
  for (const Message& m : messages) {
    bool taken = false;
    for (const std::string& f : filters) taken = taken || filter_matches(f, m.topic);
    ASSERT_TRUE(taken) << m.topic;
    ASSERT_TRUE(filter_matches(topic_tags->get("topic"), m.topic)) << m.topic;
    const Json::Value payload = parse(m.payload);

    std::map<std::string, std::string> point_tags;
    std::istringstream segments(m.topic);
    std::size_t i = 0;
    for (std::string segment; std::getline(segments, segment, '/'); ++i) {
      ASSERT_LT(i, topic_pattern.size()) << m.topic;
      if (topic_pattern[i] != "_") point_tags[topic_pattern[i]] = segment;
    }
    EXPECT_EQ(point_tags["gateway"], "gw1");
    EXPECT_EQ(point_tags["line"], "sim");
    for (const Table* tag : tags) {
      const Json::Value* v = at_path(payload, tag->get("path"));
      ASSERT_TRUE(v != nullptr && (v->isString() || v->isIntegral())) << tag->get("path");
      point_tags[tag->get("path")] = v->asString();
    }
    for (const Table* field : fields) {
      const Json::Value* v = at_path(payload, field->get("path"));
      ASSERT_TRUE(v != nullptr && v->isNumeric()) << field->get("path") << " in " << m.payload;
      if (field->get("type") == "int") {
        EXPECT_TRUE(v->isIntegral()) << field->get("path");
      }
    }
    const Json::Value* time = at_path(payload, parser->get("timestamp_path"));
    ASSERT_NE(time, nullptr);
    const std::optional<long long> ms = go_rfc3339_ms(time->asString());
    ASSERT_TRUE(ms.has_value()) << time->asString();

    std::string series = parser->get("measurement_name");
    for (const auto& [name, value] : point_tags) series += "," + name + "=" + value;
    EXPECT_TRUE(points.insert(series + " " + std::to_string(*ms)).second)
        << "two records of " << series << " at " << time->asString();
    shared_stamps += !stamps_of[series].insert(payload["stamp"].asString()).second;
  }
  EXPECT_EQ(points.size(), 120U);
  EXPECT_EQ(stamps_of.size(), 2U);
  // the records' own whole-second stamps would have put points on one another
  EXPECT_GT(shared_stamps, 0U);
}

}  // namespace
