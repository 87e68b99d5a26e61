// smdhost under a service manager: readiness, a one-line status, watchdog pings while every line
// thread keeps its deadline, and stopping, sent to the socket named by NOTIFY_SOCKET; without
// that variable nothing is sent and nothing runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runner/config/config.h"
#include "runner/output/events.h"

class Runner;

// "3 devices on 2 lines": the devices and the lines they are on.
std::string describe_devices(const Config& config);

// STOPPING=1.
void notify_stopping();

class ServiceNotifier {
 public:
  // Reads NOTIFY_SOCKET and WATCHDOG_USEC. The events go on to sink.
  ServiceNotifier(const Config& config, EventSink& sink);
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // The sink to give the runner: sink itself, or one that also follows which devices are offline.
  EventSink& sink();
  // READY=1 with the status. Once, from any thread.
  void ready();

  // For as long as it lives: pings the watchdog while the runner's lines progress, and sends the
  // status when it changes. Made after the runner and gone before it.
  class Watchdog {
   public:
    Watchdog(ServiceNotifier& notifier, const Runner& runner);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

   private:
    void main();

    ServiceNotifier& notifier_;
    const Runner& runner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
  };

 private:
  // Forwards each event and follows which devices are offline, as their device events say.
  class StatusSink : public EventSink {
   public:
    StatusSink(ServiceNotifier& notifier, EventSink& next) : notifier_(notifier), next_(next) {}
    void on_event(const Event& event) override;

   private:
    ServiceNotifier& notifier_;
    EventSink& next_;
  };

  // "3 devices on 2 lines, 1 offline"; the caller holds mutex_.
  std::string status_locked() const;

  const Config& config_;
  bool active_ = false;
  std::chrono::microseconds watchdog_{0};  // the watchdog's period; 0: none
  StatusSink status_sink_;
  EventSink& plain_sink_;

  std::mutex mutex_;
  bool ready_ = false;
  bool changed_ = false;       // the status changed since it was last sent
  std::vector<DeviceLink> links_;  // by device index, as their device link events say
};
