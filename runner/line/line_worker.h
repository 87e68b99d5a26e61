// One line's thread: opens its port or connection, and again after a loss with a doubling
// back-off, and polls its devices in turn, each at its own interval (an offline one only at its
// probes), with every call into a device under the device lock and the wire outside it.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runner/line/builtin_sim.h"
#include "runner/line/line_schedule.h"
#include "runner/config/config.h"
#include "runner/device/device_mutex.h"
#include "runner/device/device_slot.h"
#include "runner/device/release_order.h"
#include "runner/output/events.h"
#include "runner/line/line_factory.h"
#include "runner/line/stop_signal.h"

class LineWorker {
 public:
  struct Shared {
    EventSink& sink;
    DeviceMutex& device_lock;
    StopSignal& stop;
    // Poll cycles of every device before the thread ends; none: until the stop.
    std::optional<long> cycles;
    // Set up only: no simulator is started, and the thread must not be started.
    bool check_only = false;
    // Called on the thread once it has made its first try to open its port.
    std::function<void()> on_started;
    // The order the calls' reports go out in, with history on.
    ReleaseOrder* release_order = nullptr;
  };

  // Starts the line's built-in simulator when its port is "sim" (unless check_only); throws what
  // the simulator throws.
  LineWorker(const LineConfig& config, LineSettings settings, std::vector<DeviceSlot*> slots,
             Shared shared);
  // Joins the thread, closes the port, then stops the simulator.
  ~LineWorker();
  LineWorker(const LineWorker&) = delete;
  LineWorker& operator=(const LineWorker&) = delete;

  const std::string& name() const { return config_.name; }
  const std::string& port() const { return port_; }
  // "8E1 at 4800 baud", "RTU over TCP to 192.0.2.10:4001"
  const std::string& framing() const { return framing_; }

  // Starts the thread; every device is due at once. Throws std::system_error when no thread can
  // be made.
  void start();
  void join();
  // After join: the line smdhost prints when the thread could not open its port at start for
  // want of descriptors or memory (it then asked every line to stop); empty otherwise.
  const std::string& start_failure() const { return start_failure_; }

  // Whether the thread is within its deadline: back from its wait soon after the time it waited
  // for, and through each poll within the line's longest transaction and a margin. Any thread.
  bool progressing(std::chrono::steady_clock::time_point now) const;

 private:
  struct Scheduled {
    DeviceSlot* slot;
    long cycles = 0;
    std::chrono::steady_clock::time_point due{};
    // When its last poll started while it answered; none after a loss of the line or its link.
    std::optional<std::chrono::steady_clock::time_point> last_start{};
    std::chrono::steady_clock::duration failed_before{};  // failed_time_ at that start
  };

  void main();
  void expect_back(std::chrono::steady_clock::time_point from);
  void open_port(bool first);
  void schedule_retry(std::chrono::steady_clock::time_point now);
  void line_event(LineState state, const std::optional<Fault>& cause);
  // The line is lost: its event, and every device on it offline.
  void line_lost(const Fault& cause);
  Scheduled* next_due();
  void apply_script(DeviceSlot& slot, long cycle);
  // How late the poll of s starting now is, and the line's behind or caught_up event it makes.
  std::chrono::microseconds watch_lag(Scheduled& s, std::chrono::steady_clock::time_point now);
  void poll(DeviceSlot& slot, std::chrono::microseconds late);
  // Runs work under the device lock; with history, the line's reports made meanwhile are noted,
  // and what is committed by then goes out at the end of the hold.
  template <typename Work>
  void under_device_lock(Work&& work);
  // The line's own events: to the sink, or behind the reports that wait, so that they keep their
  // order. The caller holds the device lock.
  void emit(const Event& e);
  // Before the device call that may save a record: waits while the line has as many reports
  // unreleased as it may, so that its polls go on while the records commit but the queue stays
  // bounded.
  void make_room();
  bool finished(const Scheduled& s) const { return shared_.cycles && s.cycles >= *shared_.cycles; }

  const LineConfig& config_;
  Shared shared_;
  std::unique_ptr<BuiltinSim> sim_;
  std::string port_;
  std::string framing_;
  std::unique_ptr<Line> line_;
  std::vector<Scheduled> scheduled_;
  std::string schedule_warning_;  // empty: the line carries what its devices ask
  LagWatch lag_;
  // The time the line's failed transactions took, which the error events have told: no lag of
  // its schedule.
  std::chrono::steady_clock::duration failed_time_{};
  ReleaseOrder::Number last_report_ = 0;          // of the line's last report
  std::deque<ReleaseOrder::Number> unreleased_;  // its reports that may still wait
  bool lost_ = false;
  std::string start_failure_;
  std::chrono::steady_clock::time_point next_try_{};
  std::chrono::milliseconds backoff_;
  // steady clock; past it the thread is stuck
  std::atomic<std::chrono::steady_clock::rep> deadline_;
  std::thread thread_;
};
