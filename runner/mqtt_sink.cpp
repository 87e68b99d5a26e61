// Events made into MQTT messages: the payload is the event's --json object with its seq added, the
// topic names the device's line and data id; a device's state is its latest record with its link.
#include "runner/mqtt_sink.h"

#include <json/value.h>
#include <json/writer.h>

#include <utility>

#include "runner/event_time.h"
#include "runner/history.h"

namespace {

// The JSON object with one more member at its end.
std::string with_member(std::string object, const std::string& name, const std::string& value) {
  // The text must end in "}" and already have a member, since the new one goes in before the last
  // character with a comma ahead of it. The value is raw JSON, so strings bring their own quotes:
  // {"a":1} with seq 7 becomes {"a":1,"seq":7}.
  object.insert(object.size() - 1, ",\"" + name + "\":" + value);
  return object;
}

// An id as discovery topics and ids take it: letters, digits, "_" and "-".
std::string discovery_id(std::string text) {
  // Works byte by byte, so a two-byte UTF-8 letter becomes two underscores.
  for (char& c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
    if (!plain) c = '_';
  }
  return text;
}

std::string compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

}  // namespace

// config, next, outbox and retained are kept as references and must outlive the sink.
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

// The next sink gets the event first, so a failure to store its message cannot hold it back.
void MqttSink::on_event(const Event& event) {
  next_.on_event(event);
  try {
    switch (event.kind) {
      case Event::Kind::record:
        // a restored record went to the broker when it was saved
        if (!event.restored) store(event, "record", config_.qos);
        break;
      case Event::Kind::alarm:
        // Alarms go out with QoS 1 even where the configured qos is 0.
        store(event, "alarm", 1);
        break;
      case Event::Kind::device:
        store(event, "device", config_.qos);
        break;
      default:
        break;
    }
  } catch (const HistoryError& e) {
    // The copy keeps the line and data id, so the error names its device. It goes straight to the
    // next sink and makes no message.
    Event failed = event;
    failed.kind = Event::Kind::error;
    failed.time = event_time_now();
    failed.cause = std::string("history: ") + e.what();
    next_.on_event(failed);
  }
}

void MqttSink::store(const Event& event, const char* leaf, int qos) {
  const bool record = event.kind == Event::Kind::record;
  const bool alarm = event.kind == Event::Kind::alarm;
  std::int64_t seq = 0;
  // Device link events keep 0, which means no seq; the counters are raised before use, so their
  // first value is 1.
  if (record || alarm) seq = history_ ? event.seq : alarm ? ++alarms_ : ++records_;
  std::string payload = format_json(event);
  // a record the history refused has no row: it goes without a seq
  if (seq != 0) payload = with_member(std::move(payload), "seq", std::to_string(seq));
  if (record) {
    Device& device = devices_[event.data_id];
    // Copied before the payload is moved into the message below. The record also marks the device
    // online, whatever its last link event said.
    device.record = payload;
    device.online = true;
    publish_state(device_topic(event, "state"), device);
    // Runs once per device and run, on its first record that was not restored, whose channels are
    // the ones announced.
    if (config_.discovery && !device.discovered) {
      device.discovered = true;
      discover(event);
    }
  } else if (event.kind == Event::Kind::device) {
    // find() and not []: a new entry would have an empty record, and with_member() throws on an
    // empty string.
    const auto known = devices_.find(event.data_id);
    if (known != devices_.end()) {
      known->second.online = event.state == "online";
      publish_state(device_topic(event, "state"), known->second);
    }
  }
  MqttMessage message;
  message.topic = device_topic(event, leaf);
  message.payload = std::move(payload);
  message.qos = qos;
  message.seq = seq;
  message.alarm = alarm;
  outbox_.append(std::move(message));
  wake_();
}

// with_member() works on a copy, so device.record stays without a link and the next change does
// not add a second one.
void MqttSink::publish_state(const std::string& topic, const Device& device) {
  retained_.set(topic,
                with_member(device.record, "link", device.online ? "\"online\"" : "\"offline\""),
                config_.qos);
  wake_();
}

// With client id "gw.1", data id 7 and channel "temp", the device id is "gw_1_7" and the topic
// "homeassistant/sensor/gw_1_7_temp/config". The channels share one state topic, from which each
// template picks its value by the unaltered key, and the common identifier groups them as one
// device.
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
    c["value_template"] = "{{ value_json.values['" + key + "'] }}";
    c["availability_topic"] = config_.topic_prefix + "/status";
    if (!record.unit.empty()) c["unit_of_measurement"] = record.unit;
    Json::Value& d = c["device"];
    d["identifiers"].append(device_id);
    d["name"] = record.type + " " + std::to_string(record.data_id);
    d["model"] = record.type;
    retained_.set("homeassistant/sensor/" + id + "/config", compact(c), 1);
  }
}
