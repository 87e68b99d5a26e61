// The events' way to the broker: every event goes on to the next sink; records, alarms and device
// link changes are messages on their topics, with their seq, which the history's writer stores
// with what they were made of (without history, the sink stores them in memory); the retained
// state of each device and the discovery configurations follow them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runner/output/events.h"
#include "runner/config/mqtt_config.h"
#include "runner/history/history.h"
#include "runner/mqtt/mqtt_outbox.h"
#include "runner/mqtt/mqtt_retained.h"

class MqttSink : public EventSink {
 public:
  // With history, seq is the history's row id of the record or alarm; without, a count from 1 of
  // each kind in this run. wake tells the publisher that a message is stored.
  MqttSink(const MqttConfig& config, bool history, EventSink& next, MqttOutbox& outbox,
           MqttRetained& retained, std::function<void()> wake);

  void on_event(const Event& event) override;

  // For the history's writer: the outbox row an event makes, if it makes one (a record that was
  // polled, not one restored; an alarm change; a link change), whose payload takes the event's
  // seq when takes_seq.
  std::optional<OutboxRow> row(const Event& event, bool takes_seq) const;
  // A message the history's writer has stored: a record's payload is its device's state too,
  // taken when its event comes.
  void stored(const MqttMessage& message);

  // "<prefix>/<line>/<data_id>/<leaf>"
  std::string device_topic(const DeviceRef& device, const char* leaf) const;

 private:
  struct Device {
    std::string state_topic;                // empty: no record yet
    DeviceLink link = DeviceLink::online;  // as its device link events say
    bool discovered = false;
  };

  // The topic's last part for the event's message; null: the event makes none.
  static const char* leaf(const Event& event);
  MqttMessage message(const Event& event, const char* leaf, std::int64_t seq) const;
  // The payload of the record event's message: the one stored for its seq, else made.
  std::string record_payload(const RecordEvent& record, const char* leaf);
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
  // The payloads of the records stored, by seq, oldest first, until their events come.
  std::mutex stored_mutex_;
  std::deque<std::pair<std::int64_t, std::string>> stored_records_;
};
