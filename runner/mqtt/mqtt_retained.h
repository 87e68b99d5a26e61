// The retained topics' latest payloads (each device's state, the discovery configurations, and the
// empty payloads that clear an earlier run's leftovers): set by the events' sink under the device
// lock, sent by the publisher's thread when they change and all again after each connect. Only
// the latest payload of a topic is ever sent.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runner/mqtt/mqtt_outbox.h"

class MqttRetained {
 public:
  void set(const std::string& topic, std::string payload, int qos) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Entry& e = entries_[topic];
    e.payload = std::move(payload);
    e.tail.clear();
    e.state = false;
    e.qos = qos;
    mark(topic, e);
  }

  // A device's state: its latest record's payload (a JSON object) with the tail's members (its
  // alarms and link) added at its end only when it is sent.
  void set_state(const std::string& topic, std::string record, std::string tail, int qos) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Entry& e = entries_[topic];
    e.payload = std::move(record);
    e.tail = std::move(tail);
    e.state = true;
    e.qos = qos;
    mark(topic, e);
  }
  // The device's alarms or link changed: its state goes again, with the same record.
  void set_tail(const std::string& topic, std::string tail) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(topic);
    if (it == entries_.end() || !it->second.state) return;
    it->second.tail = std::move(tail);
    mark(topic, it->second);
  }

  // After a connect the broker may have lost them: every one goes again.
  void mark_all_changed() {
    const std::lock_guard<std::mutex> lock(mutex_);
    changed_.clear();
    for (auto& [topic, e] : entries_) {
      e.changed = true;
      changed_.push_back(topic);
    }
  }

  // The topics changed since the last take, each with its latest payload.
  std::vector<MqttMessage> take_changed() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<MqttMessage> out;
    out.reserve(changed_.size());
    for (const std::string& topic : changed_) {
      Entry& e = entries_[topic];
      e.changed = false;
      MqttMessage m;
      m.topic = topic;
      m.payload = e.payload;
      // the JSON object with more members at its end
      if (e.state) m.payload.insert(m.payload.size() - 1, e.tail);
      m.qos = e.qos;
      m.retain = true;
      out.push_back(std::move(m));
    }
    changed_.clear();
    return out;
  }

  bool any_changed() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return !changed_.empty();
  }

 private:
  struct Entry {
    std::string payload;
    std::string tail;    // a state's members after its record's
    bool state = false;  // false: the payload as it is
    int qos = 1;
    bool changed = false;
  };
  void mark(const std::string& topic, Entry& e) {
    if (!e.changed) changed_.push_back(topic);
    e.changed = true;
  }

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::vector<std::string> changed_;
};
