// The events' way to the broker: every event goes on to the next sink; records, alarms and device
// link changes are messages on their topics, with their seq, which the history's writer stores
// with what they were made of (without history, the sink stores them in memory); the retained
// state of each device and the discovery configurations follow them, and what an earlier run left
// retained for units no longer configured is cleared.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runner/config/config.h"
#include "runner/config/mqtt_config.h"
#include "runner/history/history.h"
#include "runner/mqtt/mqtt_outbox.h"
#include "runner/mqtt/mqtt_retained.h"
#include "runner/output/events.h"

class MqttSink : public EventSink {
 public:
  // With history, seq is the history's row id of the record or alarm; without, a count from 1 of
  // each kind in this run. wake tells the publisher that a message is stored. devices: the
  // configured ones, whose topics are never cleared as an earlier run's leftovers.
  MqttSink(const MqttConfig& config, const std::vector<DeviceConfig>& devices, bool history,
           EventSink& next, MqttOutbox& outbox, MqttRetained& retained, std::function<void()> wake);

  void on_event(const Event& event) override;

  // For the history's writer: the outbox row an event makes, if it makes one (a record that was
  // polled, not one restored; an alarm change; a link change), whose payload takes the event's
  // seq when takes_seq.
  std::optional<OutboxRow> row(const Event& event, bool takes_seq) const;
  // A message the history's writer has stored: a record's payload is its device's state too,
  // taken when its event comes.
  void stored(const MqttMessage& message);

  // The alarms that stood at the last stop, which the history put back: their keys are in the
  // device's state as raised, though no event raises them again. Under the device lock.
  void alarms_restored(std::uint32_t data_id, const std::map<std::string, int>& levels);

  // One retained topic an earlier run left under this gateway's own state topics or discovery
  // node.
  struct Leftover {
    std::string topic;
    std::uint32_t data_id = 0;
    bool configured = false;  // its unit is configured now
    bool state = false;       // a device's state, else a discovery configuration
    std::string record;       // a configured unit's state: its record, without alarms and link
  };
  // The leftovers among the retained messages found at the broker: every state, and each
  // discovery configuration that names this gateway's status topic (another gateway's client id
  // may make the same node). Reads only what the constructor set: it runs outside the device lock.
  std::vector<Leftover> leftovers_of(const std::vector<MqttMessage>& found) const;
  // Each leftover that this run does not publish (its unit is no longer configured, or its channel
  // or alarm no longer exists) is cleared with an empty retained payload. The state of a
  // configured unit that has none in this run yet (no history put a record back) is what the unit
  // shows, with its link, until it answers. Under the device lock.
  void clear_leftovers(const std::vector<Leftover>& leftovers);

  // "<prefix>/<line>/<data_id>/<leaf>"
  std::string device_topic(const DeviceRef& device, const char* leaf) const;
  // The discovery node every configuration of this gateway goes under: its client id as a topic
  // level takes it.
  const std::string& node() const { return node_; }

 private:
  struct Device {
    std::string state_topic;               // empty: no state this run yet
    std::string restored;                  // the record put back at the start, until one comes
    DeviceLink link = DeviceLink::online;  // as its device link events say
    std::map<std::string, int> alarms;     // standing, with their levels
    bool discovered = false;
  };

  // The topic's last part for the event's message; null: the event makes none.
  static const char* leaf(const Event& event);
  MqttMessage message(const Event& event, const char* leaf, std::int64_t seq) const;
  // The payload of the record event's message: the one stored for its seq, else made.
  std::string record_payload(const RecordEvent& record, const char* leaf);
  // What a state carries after its record: the standing alarms and the link.
  static std::string state_tail(const Device& device);
  void set_state(Device& device, const DeviceRef& ref, std::string record);
  // A state an earlier run left, its record without alarms and link, as the device's record until
  // one comes.
  void adopt(std::uint32_t data_id, const std::string& topic, const std::string& record);
  // The unit's discovery configurations: a sensor for each of its channels (by key), its link
  // and each alarm it is configured for.
  void discover(const DeviceRef& ref, const Display& display,
                const std::vector<std::string>& channel_keys);
  void clear(const std::string& topic);

  const MqttConfig& config_;
  const bool history_;
  const std::string node_;
  const std::string status_topic_;
  std::map<std::string, std::uint32_t> configured_states_;  // topic -> data id
  // What discovery tells of each configured unit, by data id (every configured unit has one):
  // what its records carry, their display and channel keys, for a unit that goes offline before
  // it ever gave one; the keys it raises alarms for; and the signal names its channels are
  // configured with, which name their entities.
  struct Described {
    Display display;
    std::vector<std::string> channel_keys;
    std::vector<std::string> alarm_keys;
    std::map<std::string, std::string> signal_names;  // by key, where one is given
  };
  std::map<std::uint32_t, Described> described_;
  EventSink& next_;
  MqttOutbox& outbox_;
  MqttRetained& retained_;
  std::function<void()> wake_;
  std::int64_t records_ = 0;
  std::int64_t alarms_ = 0;
  std::map<std::uint32_t, Device> devices_;  // by data id, once an event named it
  // The discovery topics published this run, and the leftovers found of units that are
  // configured but not yet discovered, which their discovery decides on.
  std::set<std::string> discovery_topics_;
  std::map<std::uint32_t, std::vector<std::string>> undecided_;
  // The payloads of the records stored, by seq, oldest first, until their events come.
  std::mutex stored_mutex_;
  std::deque<std::pair<std::int64_t, std::string>> stored_records_;
};
