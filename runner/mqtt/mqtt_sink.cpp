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

void MqttSink::on_event(const Event& event) {
  next_.on_event(event);
  const char* topic_leaf = leaf(event);
  if (topic_leaf == nullptr) return;
  const Messaged about = messaged(event);
  const auto* record = std::get_if<RecordEvent>(&event);
  std::int64_t seq = about.seq;
  if (!history_) seq = record != nullptr ? ++records_ : about.alarm ? ++alarms_ : 0;
  // with history the writer has stored the message; a record's payload is its state's too
  MqttMessage made;
  if (!history_) made = message(event, topic_leaf, seq);
  if (record != nullptr) {
    Device& device = devices_[record->device.data_id];
    if (device.state_topic.empty()) device.state_topic = device_topic(record->device, "state");
    retained_.set_state(device.state_topic,
                        history_ ? record_payload(*record, topic_leaf) : made.payload,
                        device.link == DeviceLink::online, config_.qos);
    if (config_.discovery && !device.discovered) {
      device.discovered = true;
      discover(*record);
    }
  } else if (const auto* link = std::get_if<DeviceLinkEvent>(&event)) {
    Device& device = devices_[link->device.data_id];
    device.link = link->link;
    if (!device.state_topic.empty()) {
      retained_.set_link(device.state_topic, device.link == DeviceLink::online);
    }
  }
  if (!history_) outbox_.append(std::move(made));
  wake_();
}

void MqttSink::discover(const RecordEvent& record) {
  const std::string device_id =
      discovery_id(config_.client_id + "_" + std::to_string(record.device.data_id));
  for (const auto& channel : record.channels) {
    const std::string& key = channel.first;
    const std::string id = discovery_id(device_id + "_" + key);
    Json::Value c(Json::objectValue);
    c["name"] = key;
    c["unique_id"] = id;
    c["state_topic"] = device_topic(record.device, "state");
    c["value_template"] = "{{ value_json['values'][" + template_string(key) + "] }}";
    c["availability_topic"] = config_.topic_prefix + "/status";
    if (!record.display.unit.empty()) c["unit_of_measurement"] = record.display.unit;
    Json::Value& d = c["device"];
    d["identifiers"].append(device_id);
    d["name"] = record.device.type + " " + std::to_string(record.device.data_id);
    d["model"] = record.device.type;
    retained_.set("homeassistant/sensor/" + id + "/config", compact(c), 1);
  }
}
