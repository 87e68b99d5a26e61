// Events made into MQTT messages: the payload is the event's --json object with its seq added, the
// topic names the device's line and data id; a device's state is its latest record with its link.
#include "runner/mqtt/mqtt_sink.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>

#include "runner/history/history_query.h"
#include "runner/output/safe_text.h"

namespace {

// An id as discovery topics and ids take it: letters, digits, "_" and "-".
std::string discovery_id(std::string text) {
  for (char& c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
    if (!plain) c = '_';
  }
  return text;
}

// A key as a template's string literal: quoted, its quotes and backslashes escaped.
std::string template_string(const std::string& key) {
  std::string out = "'";
  for (const char c : key) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// Units Home Assistant takes as a temperature's.
bool temperature_unit(const std::string& unit) {
  return unit == "\u00b0C" || unit == "\u00b0F" || unit == "K";
}

// The decimals a shown value has at the scale (0.1: 1, 0.25: 2, 10: 0); none beyond six.
std::optional<int> decimals_of(double scale) {
  double shifted = std::fabs(scale);
  for (int d = 0; d <= 6; ++d, shifted *= 10) {
    if (std::fabs(shifted - std::round(shifted)) <= 1e-9 * std::max(1.0, shifted)) return d;
  }
  return std::nullopt;
}

// The data id a discovery object id of this gateway starts with ("12_value_1"); none: not one.
std::optional<std::uint32_t> object_data_id(const std::string& object) {
  const auto end = object.find('_');
  if (end == 0 || end == std::string::npos || end > 10) return std::nullopt;
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (object[i] < '0' || object[i] > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(object[i] - '0');
  }
  if (id > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

// A retained payload as a JSON object; none: not one.
std::optional<Json::Value> object_of(const std::string& payload) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = 20;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    if (!reader->parse(payload.data(), payload.data() + payload.size(), &v, &errors) ||
        !v.isObject()) {
      return std::nullopt;
    }
  } catch (const Json::Exception&) {
    return std::nullopt;  // nested deeper than anything smdhost publishes
  }
  return v;
}

// Whether a discovery configuration's availability names the status topic.
bool names_status(const std::string& payload, const std::string& status_topic) {
  const std::optional<Json::Value> c = object_of(payload);
  if (!c) return false;
  const Json::Value& list = (*c)["availability"];
  if (!list.isArray()) return false;
  for (const Json::Value& a : list) {
    if (a.isObject() && a["topic"].isString() && a["topic"].asString() == status_topic) return true;
  }
  return false;
}

}  // namespace

MqttSink::MqttSink(const MqttConfig& config, const std::vector<DeviceConfig>& devices, bool history,
                   EventSink& next, MqttOutbox& outbox, MqttRetained& retained,
                   std::function<void()> wake)
    : config_(config),
      history_(history),
      node_(discovery_id(config.client_id)),
      status_topic_(config.topic_prefix + "/status"),
      next_(next),
      outbox_(outbox),
      retained_(retained),
      wake_(std::move(wake)) {
  for (const DeviceConfig& d : devices) {
    configured_states_[config_.topic_prefix + "/" + d.line + "/" + std::to_string(d.data_id) +
                       "/state"] = d.data_id;
    Described& described = described_[d.data_id];
    for (const auto& [key, threshold] : d.thresholds) {
      if (threshold.level > 0) described.alarm_keys.push_back(key);
    }
    described.display = Display{d.scale, d.unit};
    for (std::size_t c = 1; c <= checked_channel_count(d); ++c) {
      described.channel_keys.push_back("value_" + std::to_string(c));
    }
    for (const auto& [key, names] : d.alarm_names) {
      if (!names.signal_name.empty()) described.signal_names[key] = names.signal_name;
    }
  }
}

std::string MqttSink::device_topic(const DeviceRef& device, const char* leaf) const {
  return config_.topic_prefix + "/" + device.line + "/" + std::to_string(device.data_id) + "/" +
         leaf;
}

namespace {

// The device a message of the event is about, and its seq; null: the event makes no message.
struct Messaged {
  const DeviceRef* device;
  std::int64_t seq;
  bool alarm;
};

Messaged messaged(const Event& event) {
  if (const auto* record = std::get_if<RecordEvent>(&event)) {
    return {&record->device, record->seq, false};
  }
  if (const auto* alarm = std::get_if<AlarmEvent>(&event)) return {&alarm->device, alarm->seq, true};
  if (const auto* link = std::get_if<DeviceLinkEvent>(&event)) return {&link->device, 0, false};
  return {nullptr, 0, false};
}

std::vector<std::string> keys_of(const RecordEvent& record) {
  std::vector<std::string> keys;
  keys.reserve(record.channels.size());
  for (const auto& channel : record.channels) keys.push_back(channel.first);
  return keys;
}

}  // namespace

const char* MqttSink::leaf(const Event& event) {
  if (const auto* record = std::get_if<RecordEvent>(&event)) {
    // a restored record went to the broker when it was saved
    return record->restored ? nullptr : "record";
  }
  if (std::holds_alternative<AlarmEvent>(event)) return "alarm";
  if (std::holds_alternative<DeviceLinkEvent>(event)) return "device";
  return nullptr;
}

MqttMessage MqttSink::message(const Event& event, const char* leaf, std::int64_t seq) const {
  const Messaged about = messaged(event);
  MqttMessage m;
  m.topic = device_topic(*about.device, leaf);
  m.payload = format_json(event);
  // a record or alarm the history refused has no row: it goes without a seq
  if (seq != 0) {
    m.payload.pop_back();
    m.payload += ",\"seq\":";
    m.payload += std::to_string(seq);
    m.payload += '}';
  }
  m.qos = about.alarm ? 1 : config_.qos;
  m.seq = seq;
  m.alarm = about.alarm;
  return m;
}

std::optional<OutboxRow> MqttSink::row(const Event& event, bool takes_seq) const {
  const char* topic_leaf = leaf(event);
  if (topic_leaf == nullptr) return std::nullopt;
  const Messaged about = messaged(event);
  OutboxRow row;
  row.topic = device_topic(*about.device, topic_leaf);
  row.payload = format_json(event);
  // the seq goes in as the object's last member
  if (takes_seq) {
    row.payload.pop_back();
    row.payload += ",\"seq\":";
    row.after_id = "}";
  }
  row.qos = about.alarm ? 1 : config_.qos;
  return row;
}

void MqttSink::stored(const MqttMessage& message) {
  if (message.alarm || message.seq == 0) return;
  const std::lock_guard<std::mutex> lock(stored_mutex_);
  stored_records_.emplace_back(message.seq, message.payload);
}

std::string MqttSink::record_payload(const RecordEvent& record, const char* leaf) {
  if (record.seq != 0) {
    const std::lock_guard<std::mutex> lock(stored_mutex_);
    // the events come in the order their records were stored
    while (!stored_records_.empty() && stored_records_.front().first < record.seq) {
      stored_records_.pop_front();
    }
    if (!stored_records_.empty() && stored_records_.front().first == record.seq) {
      std::string payload = std::move(stored_records_.front().second);
      stored_records_.pop_front();
      return payload;
    }
  }
  return message(Event(record), leaf, record.seq).payload;
}

std::string MqttSink::state_tail(const Device& device) {
  std::string tail = ",\"alarms\":{";
  bool first = true;
  for (const auto& [key, level] : device.alarms) {
    if (!first) tail += ',';
    first = false;
    append_json_string(tail, key);
    tail += ':';
    tail += std::to_string(level);
  }
  tail += device.link == DeviceLink::online ? "},\"link\":\"online\"" : "},\"link\":\"offline\"";
  return tail;
}

void MqttSink::set_state(Device& device, const DeviceRef& ref, std::string record) {
  if (device.state_topic.empty()) device.state_topic = device_topic(ref, "state");
  retained_.set_state(device.state_topic, std::move(record), state_tail(device), config_.qos);
}

void MqttSink::alarms_restored(std::uint32_t data_id, const std::map<std::string, int>& levels) {
  Device& device = devices_[data_id];
  device.alarms = levels;
  if (!device.state_topic.empty()) retained_.set_tail(device.state_topic, state_tail(device));
}

void MqttSink::on_event(const Event& event) {
  next_.on_event(event);
  if (const auto* record = std::get_if<RecordEvent>(&event);
      record != nullptr && record->restored) {
    // the state until the unit answers: what a unit that is down at the start keeps showing, with
    // its link
    Device& device = devices_[record->device.data_id];
    device.restored = format_json(event);
    if (config_.discovery && !device.discovered) {
      discover(record->device, record->display, keys_of(*record));
    }
    return;
  }
  const char* topic_leaf = leaf(event);
  if (topic_leaf == nullptr) return;
  const Messaged about = messaged(event);
  const auto* record = std::get_if<RecordEvent>(&event);
  std::int64_t seq = about.seq;
  if (!history_) seq = record != nullptr ? ++records_ : about.alarm ? ++alarms_ : 0;
  // with history the writer has stored the message; a record's payload is its state's too
  MqttMessage made;
  if (!history_) made = message(event, topic_leaf, seq);
  Device& device = devices_[about.device->data_id];
  if (record != nullptr) {
    device.restored.clear();
    set_state(device, record->device,
              history_ ? record_payload(*record, topic_leaf) : made.payload);
    if (config_.discovery && !device.discovered) {
      discover(record->device, record->display, keys_of(*record));
    }
  } else if (const auto* link = std::get_if<DeviceLinkEvent>(&event)) {
    device.link = link->link;
    // a unit down before it gave a record, here or in the history, is shown unavailable rather
    // than not at all
    const auto described = described_.find(link->device.data_id);
    if (config_.discovery && !device.discovered && described != described_.end()) {
      discover(link->device, described->second.display, described->second.channel_keys);
    }
    if (device.state_topic.empty() && !device.restored.empty()) {
      set_state(device, link->device, std::move(device.restored));
      device.restored.clear();
    } else if (!device.state_topic.empty()) {
      retained_.set_tail(device.state_topic, state_tail(device));
    }
  } else if (const auto* alarm = std::get_if<AlarmEvent>(&event)) {
    if (alarm->raised) {
      device.alarms[alarm->key] = alarm->level;
    } else {
      device.alarms.erase(alarm->key);
    }
    if (!device.state_topic.empty()) retained_.set_tail(device.state_topic, state_tail(device));
  }
  if (!history_) outbox_.append(std::move(made));
  wake_();
}

void MqttSink::clear(const std::string& topic) { retained_.set(topic, std::string(), 1); }

void MqttSink::discover(const DeviceRef& ref, const Display& display,
                        const std::vector<std::string>& channel_keys) {
  Device& device = devices_[ref.data_id];
  device.discovered = true;
  const std::string data_id = std::to_string(ref.data_id);
  const std::string device_id = discovery_id(config_.client_id + "_" + data_id);
  const std::string state_topic = device_topic(ref, "state");
  Json::Value unit(Json::objectValue);
  unit["identifiers"].append(device_id);
  unit["name"] = ref.type + " " + data_id;
  unit["model"] = ref.type;
  Json::Value gateway(Json::objectValue);
  gateway["topic"] = status_topic_;
  // "online" and "offline", the availability payloads Home Assistant takes by default
  Json::Value linked(Json::objectValue);
  linked["topic"] = state_topic;
  linked["value_template"] = "{{ value_json['link'] }}";
  const auto publish = [&](const char* component, const std::string& object, Json::Value c) {
    c["unique_id"] = discovery_id(device_id + "_" + object);
    c["state_topic"] = state_topic;
    c["device"] = unit;
    const std::string topic = std::string("homeassistant/") + component + "/" + node_ + "/" +
                              discovery_id(data_id + "_" + object) + "/config";
    discovery_topics_.insert(topic);
    retained_.set(topic, compact(c), 1);
  };

  // an entity is named by its channel's signal name where one is configured, else by its key
  static const Described kUnconfigured;
  const auto found = described_.find(ref.data_id);
  const Described& described = found == described_.end() ? kUnconfigured : found->second;
  const auto name_of = [&](const std::string& key) {
    const auto named = described.signal_names.find(key);
    return named == described.signal_names.end() ? key : named->second;
  };
  const bool temperature = temperature_unit(display.unit);
  const std::optional<int> decimals = decimals_of(display.scale);
  for (const std::string& key : channel_keys) {
    Json::Value c(Json::objectValue);
    c["name"] = name_of(key);
    c["value_template"] = "{{ value_json['values'][" + template_string(key) + "] }}";
    // a value of a unit that is down is not shown as if it were live
    c["availability"].append(gateway);
    c["availability"].append(linked);
    c["availability_mode"] = "all";
    if (!display.unit.empty()) c["unit_of_measurement"] = display.unit;
    if (temperature) {
      c["device_class"] = "temperature";
      c["state_class"] = "measurement";
    }
    if (decimals) c["suggested_display_precision"] = *decimals;
    // where an earlier version published it, with the same unique id: cleared first, or Home
    // Assistant would refuse the new one as a second entity of that id
    clear("homeassistant/sensor/" + discovery_id(device_id + "_" + key) + "/config");
    publish("sensor", key, std::move(c));
  }
  {
    Json::Value c(Json::objectValue);
    c["name"] = "link";
    c["value_template"] = "{{ value_json['link'] }}";
    c["payload_on"] = "online";
    c["payload_off"] = "offline";
    c["device_class"] = "connectivity";
    c["entity_category"] = "diagnostic";
    c["availability"].append(gateway);
    publish("binary_sensor", "link", std::move(c));
  }
  for (const std::string& key : described.alarm_keys) {
    Json::Value c(Json::objectValue);
    c["name"] = name_of(key) + " alarm";
    c["value_template"] =
        "{{ 'ON' if " + template_string(key) + " in value_json['alarms'] else 'OFF' }}";
    c["device_class"] = "problem";
    // an alarm stands while its unit is down, as smdhost keeps it
    c["availability"].append(gateway);
    publish("binary_sensor", "alarm_" + key, std::move(c));
  }
  const auto undecided = undecided_.find(ref.data_id);
  if (undecided == undecided_.end()) return;
  for (const std::string& topic : undecided->second) {
    if (discovery_topics_.count(topic) == 0) clear(topic);
  }
  undecided_.erase(undecided);
}

void MqttSink::adopt(std::uint32_t data_id, const std::string& topic, const std::string& record) {
  Device& device = devices_[data_id];
  if (record.empty() || !device.state_topic.empty() || !device.restored.empty()) return;
  device.restored = record;
  if (device.link == DeviceLink::online) return;
  // it went down before the broker had told what it held
  device.state_topic = topic;
  set_state(device, DeviceRef{}, std::move(device.restored));
  device.restored.clear();
}

std::vector<MqttSink::Leftover> MqttSink::leftovers_of(
    const std::vector<MqttMessage>& found) const {
  const std::string states = config_.topic_prefix + "/";
  const std::string configs = "homeassistant/";
  const std::string in_node = "/" + node_ + "/";
  std::vector<Leftover> out;
  for (const MqttMessage& m : found) {
    Leftover l;
    l.topic = m.topic;
    if (m.topic.compare(0, states.size(), states) == 0) {
      l.state = true;
      const auto configured = configured_states_.find(m.topic);
      l.configured = configured != configured_states_.end();
      if (l.configured) {
        l.data_id = configured->second;
        std::optional<Json::Value> state = object_of(m.payload);
        if (state && (*state)["event"] == "record") {
          state->removeMember("alarms");
          state->removeMember("link");
          l.record = compact(*state);
        }
      }
      out.push_back(std::move(l));
      continue;
    }
    // homeassistant/<component>/<node>/<object>/config
    const auto node_at = m.topic.find(in_node);
    if (m.topic.compare(0, configs.size(), configs) != 0 || node_at == std::string::npos) continue;
    const std::string object =
        m.topic.substr(node_at + in_node.size(),
                       m.topic.size() - std::string("/config").size() - (node_at + in_node.size()));
    const std::optional<std::uint32_t> data_id = object_data_id(object);
    if (!data_id || !names_status(m.payload, status_topic_)) continue;
    l.data_id = *data_id;
    l.configured = described_.count(*data_id) != 0;
    out.push_back(std::move(l));
  }
  return out;
}

void MqttSink::clear_leftovers(const std::vector<Leftover>& leftovers) {
  for (const Leftover& l : leftovers) {
    if (!l.configured) {
      clear(l.topic);
    } else if (l.state) {
      adopt(l.data_id, l.topic, l.record);
    } else if (devices_[l.data_id].discovered) {
      if (discovery_topics_.count(l.topic) == 0) clear(l.topic);
    } else {
      undecided_[l.data_id].push_back(l.topic);
    }
  }
}
