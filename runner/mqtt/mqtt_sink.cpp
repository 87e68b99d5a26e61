// Events made into MQTT messages: the payload is the event's --json object with its seq added, the
// topic names the device's line and data id; a device's state is its latest record with its link.
#include "runner/mqtt/mqtt_sink.h"

#include <json/value.h>
#include <json/writer.h>

#include <utility>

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

}  // namespace

MqttSink::MqttSink(const MqttConfig& config, bool history, EventSink& next, MqttOutbox& outbox,
                   MqttRetained& retained, std::function<void()> wake)
    : config_(config),
      history_(history),
      next_(next),
      outbox_(outbox),
      retained_(retained),
      wake_(std::move(wake)) {}

std::string MqttSink::device_topic(const Event& event, const char* leaf) const {
  return config_.topic_prefix + "/" + event.line + "/" + std::to_string(event.data_id) + "/" + leaf;
}

const char* MqttSink::leaf(const Event& event) {
  switch (event.kind) {
    case Event::Kind::record:
      // a restored record went to the broker when it was saved
      return event.restored ? nullptr : "record";
    case Event::Kind::alarm:
      return "alarm";
    case Event::Kind::device:
      return "device";
    default:
      return nullptr;
  }
}

MqttMessage MqttSink::message(const Event& event, const char* leaf, std::int64_t seq) const {
  MqttMessage m;
  m.topic = device_topic(event, leaf);
  m.payload = format_json(event);
  // a record or alarm the history refused has no row: it goes without a seq
  if (seq != 0) {
    m.payload.pop_back();
    m.payload += ",\"seq\":";
    m.payload += std::to_string(seq);
    m.payload += '}';
  }
  m.qos = event.kind == Event::Kind::alarm ? 1 : config_.qos;
  m.seq = seq;
  m.alarm = event.kind == Event::Kind::alarm;
  return m;
}

std::optional<OutboxRow> MqttSink::row(const Event& event, bool takes_seq) const {
  const char* topic_leaf = leaf(event);
  if (topic_leaf == nullptr) return std::nullopt;
  OutboxRow row;
  row.topic = device_topic(event, topic_leaf);
  row.payload = format_json(event);
  // the seq goes in as the object's last member
  if (takes_seq) {
    row.payload.pop_back();
    row.payload += ",\"seq\":";
    row.after_id = "}";
  }
  row.qos = event.kind == Event::Kind::alarm ? 1 : config_.qos;
  return row;
}

void MqttSink::stored(const MqttMessage& message) {
  if (message.alarm || message.seq == 0) return;
  const std::lock_guard<std::mutex> lock(stored_mutex_);
  stored_records_.emplace_back(message.seq, message.payload);
}

std::string MqttSink::record_payload(const Event& event, const char* leaf) {
  if (event.seq != 0) {
    const std::lock_guard<std::mutex> lock(stored_mutex_);
    // the events come in the order their records were stored
    while (!stored_records_.empty() && stored_records_.front().first < event.seq) {
      stored_records_.pop_front();
    }
    if (!stored_records_.empty() && stored_records_.front().first == event.seq) {
      std::string payload = std::move(stored_records_.front().second);
      stored_records_.pop_front();
      return payload;
    }
  }
  return message(event, leaf, event.seq).payload;
}

void MqttSink::on_event(const Event& event) {
  next_.on_event(event);
  const char* topic_leaf = leaf(event);
  if (topic_leaf == nullptr) return;
  const bool record = event.kind == Event::Kind::record;
  std::int64_t seq = event.seq;
  if (!history_) seq = record ? ++records_ : event.kind == Event::Kind::alarm ? ++alarms_ : 0;
  // with history the writer has stored the message; a record's payload is its state's too
  MqttMessage made;
  if (!history_) made = message(event, topic_leaf, seq);
  if (record) {
    Device& device = devices_[event.data_id];
    if (device.state_topic.empty()) device.state_topic = device_topic(event, "state");
    retained_.set_state(device.state_topic,
                        history_ ? record_payload(event, topic_leaf) : made.payload, true,
                        config_.qos);
    if (config_.discovery && !device.discovered) {
      device.discovered = true;
      discover(event);
    }
  } else if (event.kind == Event::Kind::device) {
    const auto known = devices_.find(event.data_id);
    if (known != devices_.end()) {
      retained_.set_link(known->second.state_topic, event.state == "online");
    }
  }
  if (!history_) outbox_.append(std::move(made));
  wake_();
}

void MqttSink::discover(const Event& record) {
  const std::string device_id =
      discovery_id(config_.client_id + "_" + std::to_string(record.data_id));
  for (const auto& channel : record.channels) {
    const std::string& key = channel.first;
    const std::string id = discovery_id(device_id + "_" + key);
    Json::Value c(Json::objectValue);
    c["name"] = key;
    c["unique_id"] = id;
    c["state_topic"] = device_topic(record, "state");
    c["value_template"] = "{{ value_json['values'][" + template_string(key) + "] }}";
    c["availability_topic"] = config_.topic_prefix + "/status";
    if (!record.unit.empty()) c["unit_of_measurement"] = record.unit;
    Json::Value& d = c["device"];
    d["identifiers"].append(device_id);
    d["name"] = record.type + " " + std::to_string(record.data_id);
    d["model"] = record.type;
    retained_.set("homeassistant/sensor/" + id + "/config", compact(c), 1);
  }
}
