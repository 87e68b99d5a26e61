// The notifications smdhost sends its service manager through libsystemd, and the thread that
// pings the watchdog only while every line thread of the runner keeps its deadline.
#include "runner/service_notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "runner/runner.h"

namespace {

// Only exactly one is singular: 0 gives "0 lines", 1 gives "1 line".
std::string count_of(std::size_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// Between status updates when there is no watchdog to ping.
constexpr std::chrono::seconds kStatusTick{1};

}  // namespace

// The set counts each line name once, and only lines that a device names: devices on a, a and b
// give "3 devices on 2 lines".
std::string describe_devices(const Config& config) {
  std::set<std::string> lines;
  for (const DeviceConfig& device : config.devices) lines.insert(device.line);
  return count_of(config.devices.size(), "device") + " on " + count_of(lines.size(), "line");
}

// The 0 keeps NOTIFY_SOCKET in the environment, so that later notifications still find the socket.
void notify_stopping() { sd_notify(0, "STOPPING=1"); }

// Keeps a reference to config, which must outlive the notifier. An unset or empty NOTIFY_SOCKET
// leaves it inactive.
ServiceNotifier::ServiceNotifier(const Config& config, EventSink& sink)
    : config_(config), status_sink_(*this, sink), plain_sink_(sink) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  active_ = socket != nullptr && *socket != '\0';
  if (!active_) return;
  std::uint64_t usec = 0;
  // Zero or an error leaves watchdog_ at 0, which means no pings.
  if (sd_watchdog_enabled(0, &usec) > 0) watchdog_ = std::chrono::microseconds(usec);
  // Every device counts as online until an event says otherwise.
  links_.assign(config.devices.size(), DeviceLink::online);
}

EventSink& ServiceNotifier::sink() { return active_ ? status_sink_ : plain_sink_; }

void ServiceNotifier::ready() {
  if (!active_) return;
  std::string message;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ready_ = true;
    // This message carries the current status, so the watchdog thread need not send it again.
    changed_ = false;
    message = "READY=1\nSTATUS=" + status_locked();
  }
  sd_notify(0, message.c_str());
}

std::string ServiceNotifier::status_locked() const {
  const auto offline = std::count(links_.begin(), links_.end(), DeviceLink::offline);
  return describe_devices(config_) + ", " + std::to_string(offline) + " offline";
}

void ServiceNotifier::StatusSink::on_event(const Event& event) {
  // Forwarded before the lock is taken, so a slow sink does not hold up ready() or the watchdog
  // thread.
  next_.on_event(event);
  ServiceNotifier& n = notifier_;
  const std::lock_guard<std::mutex> lock(n.mutex_);
  const auto* link = std::get_if<DeviceLinkEvent>(&event);
  if (link == nullptr || link->device.index < 0) return;
  const auto index = static_cast<std::size_t>(link->device.index);
  // A repeated state is no change and causes no new status.
  if (index >= n.links_.size() || n.links_[index] == link->link) return;
  n.links_[index] = link->link;
  n.changed_ = true;
}

ServiceNotifier::Watchdog::Watchdog(ServiceNotifier& notifier, const Runner& runner)
    : notifier_(notifier), runner_(runner) {
  if (notifier_.active_) thread_ = std::thread([this] { main(); });
}

ServiceNotifier::Watchdog::~Watchdog() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so the thread cannot miss it between testing stop_ and going to sleep.
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ServiceNotifier::Watchdog::main() {
  const auto period = notifier_.watchdog_;
  // Four pings a period: one missed wake-up still leaves one within every half period.
  const auto tick = period.count() > 0 ? std::chrono::microseconds(period / 4)
                                       : std::chrono::microseconds(kStatusTick);
  std::unique_lock<std::mutex> lock(mutex_);
  // wait_for returns false on a timeout, so the body runs once a tick and the loop ends when stop_
  // is set.
  while (!wake_.wait_for(lock, tick, [this] { return stop_; })) {
    std::string message;
    // A line behind its deadline withholds the ping, but a changed status still goes out.
    if (period.count() > 0 && runner_.lines_progressing()) message = "WATCHDOG=1";
    {
      const std::lock_guard<std::mutex> status_lock(notifier_.mutex_);
      if (notifier_.ready_ && notifier_.changed_) {
        notifier_.changed_ = false;
        // The newline lets a ping and a status share one message.
        message += (message.empty() ? "" : "\n") + ("STATUS=" + notifier_.status_locked());
      }
    }
    if (!message.empty()) sd_notify(0, message.c_str());
  }
}
