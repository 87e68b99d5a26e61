// One configured device as the runner drives it: the plug-in's device object, the controller it
// reports to, its link state, and the events its calls make (its record, alarm changes, errors,
// offline and online, warnings), which go to the sink in order when the call ends, or once its
// record is in the history.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/smd_controller.h"
#include "host/smd_sp_device.h"
#include "host/sp_modbus.h"
#include "runner/device/alarm_tracker.h"
#include "runner/config/config.h"
#include "runner/device/device_output.h"
#include "runner/output/events.h"
#include "runner/history/history.h"
#include "runner/device/link_state.h"
#include "runner/device/record_layout.h"
#include "runner/device/release_order.h"

class DeviceSlot {
 public:
  // The device must be a Modbus device (modbus is the same object); output may be null. Without
  // a history the release order is null; with one, it has the records and the alarm state saved
  // with what the calls made, and everything a call made goes out through it.
  DeviceSlot(const DeviceConfig& config, std::unique_ptr<SMDSPDevice> device, SPModbus& modbus,
             EventSink& sink, ReleaseOrder* order, DeviceOutput* output = nullptr);
  ~DeviceSlot();
  DeviceSlot(const DeviceSlot&) = delete;
  DeviceSlot& operator=(const DeviceSlot&) = delete;

  const DeviceConfig& config() const { return config_; }
  SMDSPDevice& device() { return *device_; }
  SPModbus& modbus() { return modbus_; }
  const std::shared_ptr<SMDController>& controller() const { return controller_; }
  AlarmTracker& tracker() { return tracker_; }

  // Runs one call into the device, then hands the events it made to the sink. A device that
  // throws is reported and polled again; it never takes the runner down. The caller holds the
  // device lock.
  template <typename Call>
  void call(Call&& run) {
    const DeviceOutput::Scope printing(output_, static_cast<int>(config_.index), config_.data_id);
    try {
      run();
    } catch (const std::exception& e) {
      queue_error(Fault::of(Fault::Kind::device_failed, e.what()));
    } catch (...) {
      queue_error(Fault::of(Fault::Kind::device_failed,
                            "it threw an exception that is not a std::exception"));
    }
    flush();
    transaction_time_ = std::chrono::microseconds{0};
    late_ = std::chrono::microseconds{0};
  }

  // Hands a record from the history, saved at saved_at, to the device's cache restore; whether it
  // took it. The record is not saved again, and its event is marked restored.
  bool restore_record(const std::string& bytes, const std::string& saved_at);

  // The outcome of each poll, and the state of the device's line, for its link state. A failed
  // poll of an online device is an error event naming the tries it made; an offline device's
  // failures are probe events, which are counted but not written. The caller holds the device
  // lock.
  void poll_succeeded();
  void poll_failed(const Fault& cause, int tries);
  void line_lost(const Fault& cause);
  void line_recovered() { link_.line_recovered(); }
  // Whether the poll due now is made (an offline device is only probed).
  bool polls_now() const { return link_.polls(LinkState::Clock::now()); }
  bool offline() const { return link_.offline(); }
  DeviceLink link() const { return link_.link(); }
  bool failing() const { return link_.failing(); }

  // Whether the device gave a record of its own (a restored one does not count), and the cause of
  // its last failed poll or line loss (none before the first).
  bool recorded() const { return recorded_; }
  const std::optional<Fault>& last_cause() const { return last_cause_; }

  ErrorEvent error_event(Fault cause) const;
  // An error event that goes out with the events of the call under way.
  void queue_error(Fault cause) { queued_.push_back(error_event(std::move(cause))); }
  // Hands the events made so far to the sink, or with a history to the release order as a
  // report. They then go out, with what the call printed, once the record is committed and after
  // the reports before it.
  void flush();
  // How long the transaction of the poll being finished took, for its record or error event.
  void set_transaction_time(std::chrono::microseconds took) { transaction_time_ = took; }
  // How much later than its interval asks that poll started.
  void set_late(std::chrono::microseconds late) { late_ = late; }

 private:
  class Controller;

  DeviceRef device_ref() const;
  Display display() const { return Display{config_.scale, config_.unit}; }
  // The one place where the device goes offline or comes online: its event goes out at once,
  // after what the call made before it.
  void link_changed(const LinkChange& change);
  // The queued events, to the sink or to the release order (flush).
  void report_queued();
  // After the first round of the device's own: a threshold key it did not check is a warning.
  void warn_unchecked_keys();
  void on_publish(const unsigned char* data, unsigned int size);
  int on_save(const unsigned char* data, unsigned int size);
  int on_check(SMDVDevice& device, const std::string& key, const std::string& description,
               float value);
  // The unit-down alarm's check: at each link change, and at a good poll while it stands.
  void unit_down(bool down);
  // One check through the tracker: a change is an event and is saved, as is a changed count.
  void check(const std::string& key, const std::string& description, float value, int level,
             float threshold);

  const DeviceConfig& config_;
  std::unique_ptr<SMDSPDevice> device_;
  SPModbus& modbus_;
  EventSink& sink_;
  ReleaseOrder* order_;
  DeviceOutput* output_;
  const RecordLayout* layout_;
  std::shared_ptr<SMDController> controller_;
  AlarmTracker tracker_;
  LinkState link_;
  bool recorded_ = false;
  std::optional<Fault> last_cause_;
  // The keys checked in the device's rounds until its first own record has been reviewed.
  std::set<std::string> checked_keys_;
  bool keys_reviewed_ = false;
  bool restoring_ = false;
  std::string restoring_saved_at_;
  std::chrono::microseconds transaction_time_{0};
  std::chrono::microseconds late_{0};
  // The poll time of the last record, which the next one's comes after.
  std::chrono::system_clock::time_point last_polled_{};
  // The round under way: its record waits for the checks that follow it.
  bool in_round_ = false;
  RecordEvent record_;
  std::size_t channels_per_round_ = 0;  // as many as the last round checked
  std::vector<Event> queued_;
  // The record the call under way saved, and the changes to its alarm state.
  std::optional<RecordRow> saving_;
  std::vector<AlarmRow> alarm_rows_;
};
