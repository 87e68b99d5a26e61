// One device's link as its polls show it: failed polls in a row, offline after enough of them or
// when its line is lost, online again at its first good poll, and the probe schedule that keeps
// an offline device from costing its line a timeout every cycle.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "runner/output/events.h"

struct LinkChange {
  DeviceLink link = DeviceLink::offline;  // what the device became
  // offline: the time of the first failed poll in a row, and the last cause
  std::string since;
  Fault cause;
  // online: from the first failed poll in a row to the good one
  long long down_ms = 0;
};

class LinkState {
 public:
  using Clock = std::chrono::steady_clock;

  LinkState(int offline_after, std::chrono::milliseconds probe_period);

  DeviceLink link() const { return offline_ ? DeviceLink::offline : DeviceLink::online; }
  bool offline() const { return offline_; }
  // Offline, or its last poll failed.
  bool failing() const { return offline_ || failures_ > 0; }
  // Whether the poll due now is made: every one while online; while offline, one a probe period
  // (the first at once after the line comes back).
  bool polls(Clock::time_point now) const { return !offline_ || now >= next_probe_; }

  // Each gives the change it makes, if any.
  std::optional<LinkChange> succeeded(Clock::time_point now);
  std::optional<LinkChange> failed(Clock::time_point now, const Fault& cause);
  // A lost line takes the device offline at once.
  std::optional<LinkChange> line_lost(Clock::time_point now, const Fault& cause);
  void line_recovered() { next_probe_ = Clock::time_point::min(); }

 private:
  std::optional<LinkChange> go_offline(Clock::time_point now);
  void note_failure(Clock::time_point now, const Fault& cause);

  const int offline_after_;
  const std::chrono::milliseconds probe_period_;
  int failures_ = 0;
  bool offline_ = false;
  Clock::time_point first_failure_{};
  std::string since_;
  Fault cause_;
  Clock::time_point next_probe_{};
};
