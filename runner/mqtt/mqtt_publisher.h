// smdhost's MQTT publisher: its own thread sends what the outbox holds to the broker in order,
// lets the outbox go only as the broker acknowledges it, keeps the retained status and states,
// clears what an earlier run left retained for units no longer configured, and reconnects with a
// doubling back-off. Nothing of it runs under the device lock or on a line
// thread: the devices' side only stores messages.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner/config/config.h"
#include "runner/config/mqtt_config.h"
#include "runner/device/device_mutex.h"
#include "runner/history/history.h"
#include "runner/history/history_query.h"
#include "runner/mqtt/mqtt_message.h"
#include "runner/output/events.h"

class MqttPublisher {
 public:
  // Reads the password file and checks that the TLS files can be read (ConfigError naming the
  // member and the file); gives the client id and prefix left to their defaults the installation's
  // tag (from history_path, else config_file) and claims them on this machine (ConfigError when
  // another smdhost holds one); opens the outbox in the history (its file at history_path), or
  // without one makes the queue in memory (HistoryError). Its events (the link to the broker,
  // drops, outbox errors) go to next under the device lock. devices: the configured ones.
  MqttPublisher(const MqttConfig& config, const std::vector<DeviceConfig>& devices,
                const std::string& config_file, History* history, const std::string& history_path,
                EventSink& next, DeviceMutex& device_lock);
  // Stops at once: what is not acknowledged stays in the outbox, and the broker publishes the
  // Last Will.
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // The sink for the devices and lines: events go on to next, and what goes to the broker is
  // stored (with history, by the history's writer).
  EventSink& sink();
  // For the history's writer: the outbox row an event makes, if any (MqttSink::row); and the
  // rows it has stored, with their ids, to hand out without reading them back.
  std::optional<OutboxRow> row(const Event& event, bool takes_seq) const;
  void stored(std::vector<OutboxRow> rows);
  // The alarms of a device that the history put back at the start, under the device lock: its
  // state shows them standing.
  void alarms_restored(std::uint32_t data_id,
                       const std::map<std::string, ActiveAlarmStatus>& alarms);

  // Starts the thread, which connects.
  void start();
  // After the last event: while connected, sends what is stored for up to two seconds, then the
  // retained "offline", and disconnects.
  void finish();

  // The files the configuration names, vetted as the constructor does; the password is returned.
  static std::string read_files(const MqttConfig& config, const std::string& config_file);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
