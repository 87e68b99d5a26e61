// The events' way to the broker: every event goes on to the next sink; records, alarms and device
// link changes are messages on their topics, with their seq, which the history's writer stores
// with what they were made of (without history, the sink stores them in memory); the retained
// state of each device and the discovery configurations follow them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "runner/output/events.h"
#include "runner/config/mqtt_config.h"
#include "runner/mqtt/mqtt_outbox.h"
#include "runner/mqtt/mqtt_retained.h"

class MqttSink : public EventSink {
 public:
  // With history, seq is the history's row id of the record or alarm; without, a count from 1 of
  // each kind in this run. wake tells the publisher that a message is stored.
  MqttSink(const MqttConfig& config, bool history, EventSink& next, MqttOutbox& outbox,
           MqttRetained& retained, std::function<void()> wake);

  void on_event(const Event& event) override;

  // The message an event makes, with the event's seq (0: none), if it makes one: a record that
  // was polled (not one restored), an alarm change, a link change.
  std::optional<MqttMessage> message(const Event& event) const;

  // "<prefix>/<line>/<data_id>/<leaf>"
  std::string device_topic(const DeviceRef& device, const char* leaf) const;

 private:
  struct Device {
    std::string record;  // the latest record's payload; empty: none yet
    DeviceLink link = DeviceLink::online;  // as its device link events say
    bool discovered = false;
  };

  // The topic's last part for the event's message; null: the event makes none.
  static const char* leaf(const Event& event);
  MqttMessage message(const Event& event, const char* leaf, std::int64_t seq) const;
  void publish_state(const std::string& topic, const Device& device);
  void discover(const RecordEvent& record);

  const MqttConfig& config_;
  const bool history_;
  EventSink& next_;
  MqttOutbox& outbox_;
  MqttRetained& retained_;
  std::function<void()> wake_;
  std::int64_t records_ = 0;
  std::int64_t alarms_ = 0;
  std::map<std::uint32_t, Device> devices_;  // by data id, once it gave a record
};
