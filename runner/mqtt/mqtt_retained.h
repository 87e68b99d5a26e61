// The retained topics' latest payloads (each device's state, the discovery configurations): set by
// the events' sink under the device lock, sent by the publisher's thread when they change and all
// again after each connect. Only the latest payload of a topic is ever sent.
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
    e.qos = qos;
    if (!e.changed) changed_.push_back(topic);
    e.changed = true;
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
    int qos = 1;
    bool changed = false;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::vector<std::string> changed_;
};
