// One configured device as the runner drives it: the plug-in's device object, the controller it
// reports to, and the events its calls make (its record, alarm changes, errors), which go to the
// sink in order when the call ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/smd_controller.h"
#include "host/smd_sp_device.h"
#include "host/sp_modbus.h"
#include "runner/alarm_tracker.h"
#include "runner/config.h"
#include "runner/events.h"
#include "runner/history.h"
#include "runner/record_layout.h"

class DeviceSlot {
 public:
  // The device must be a Modbus device (modbus is the same object); history may be null.
  DeviceSlot(const DeviceConfig& config, std::unique_ptr<SMDSPDevice> device, SPModbus& modbus,
             EventSink& sink, History* history);
  ~DeviceSlot();
  DeviceSlot(const DeviceSlot&) = delete;
  DeviceSlot& operator=(const DeviceSlot&) = delete;

  const DeviceConfig& config() const { return config_; }
  SMDSPDevice& device() { return *device_; }
  SPModbus& modbus() { return modbus_; }
  const std::shared_ptr<SMDController>& controller() const { return controller_; }
  AlarmTracker& tracker() { return tracker_; }
  // The path of the device's line, for events; known once the line's port is.
  void set_port(const std::string& port) { port_ = port; }

  // Runs one call into the device, then hands the events it made to the sink. A device that
  // throws is reported and polled again; it never takes the runner down. The caller holds the
  // device lock.
  template <typename Call>
  void call(Call&& run) {
    try {
      run();
    } catch (const std::exception& e) {
      queue_error(std::string("the device failed: ") + e.what());
    }
    flush();
    transaction_time_ = std::chrono::microseconds{0};
  }

  // Hands a record from the history to the device's cache restore; whether it took it. The record
  // is not saved again.
  bool restore_record(const std::string& bytes);

  // After each poll's transaction: whether the unit answered, for the unit-down alarm.
  void on_poll(bool answered);

  Event error_event(const std::string& cause) const;
  // An error event that goes out with the events of the call under way.
  void queue_error(const std::string& cause) { queued_.push_back(error_event(cause)); }
  // Hands the events made so far to the sink.
  void flush();
  // How long the transaction of the poll being finished took, for its record or error event.
  void set_transaction_time(std::chrono::microseconds took) { transaction_time_ = took; }

 private:
  class Controller;

  Event device_event(Event::Kind kind) const;
  void set_device_fields(Event& e, Event::Kind kind) const;
  void on_publish(const unsigned char* data, unsigned int size);
  int on_save(const unsigned char* data, unsigned int size);
  int on_check(SMDVDevice& device, const std::string& key, const std::string& description,
               float value);
  // One check through the tracker: a change is an event and is saved, as is a changed count.
  void check(const std::string& key, const std::string& description, float value, int level,
             float threshold);
  // Runs one history write; a refused one is an error event of the call under way.
  template <typename Save>
  void save(Save&& write);

  const DeviceConfig& config_;
  std::unique_ptr<SMDSPDevice> device_;
  SPModbus& modbus_;
  EventSink& sink_;
  History* history_;
  const RecordLayout* layout_;
  std::shared_ptr<SMDController> controller_;
  std::string port_;
  AlarmTracker tracker_;
  bool restoring_ = false;
  std::chrono::microseconds transaction_time_{0};
  // The round under way: its record waits for the checks that follow it.
  bool in_round_ = false;
  Event record_;
  std::vector<Event> queued_;
};
