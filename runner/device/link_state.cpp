// The counting behind a device's offline and online events, and when an offline device is polled.
#include "runner/device/link_state.h"

#include "runner/output/event_time.h"

// Failed polls and lost lines both pass through note_failure, which keeps the start of the run of
// failures, and then go_offline, which reports a change only on the step from online; succeeded
// ends the run.
LinkState::LinkState(int offline_after, std::chrono::milliseconds probe_period)
    : offline_after_(offline_after), probe_period_(probe_period) {}

void LinkState::note_failure(Clock::time_point now, const Fault& cause) {
  if (failures_ == 0 && !offline_) {
    first_failure_ = now;
    since_ = event_time_now();
  }
  // Stops at the limit, so a long outage cannot overflow the count.
  if (failures_ < offline_after_) ++failures_;
  cause_ = cause;
}

std::optional<LinkChange> LinkState::go_offline(Clock::time_point now) {
  // Set before the early return, so a failure while already offline still puts the next probe a
  // full period later.
  next_probe_ = now + probe_period_;
  if (offline_) return std::nullopt;
  offline_ = true;
  LinkChange change;
  change.since = since_;
  change.cause = cause_;
  return change;
}

std::optional<LinkChange> LinkState::succeeded(Clock::time_point now) {
  const bool was_offline = offline_;
  failures_ = 0;
  offline_ = false;
  if (!was_offline) return std::nullopt;
  LinkChange change;
  change.link = DeviceLink::online;
  // Counted from the run's first failure: with a limit of 3, failures at 0, 1 and 2 s and a good
  // poll at 10 s give 10000, not 8000.
  change.down_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - first_failure_).count();
  return change;
}

std::optional<LinkChange> LinkState::failed(Clock::time_point now, const Fault& cause) {
  note_failure(now, cause);
  if (!offline_ && failures_ < offline_after_) return std::nullopt;
  return go_offline(now);
}

std::optional<LinkChange> LinkState::line_lost(Clock::time_point now, const Fault& cause) {
  note_failure(now, cause);
  return go_offline(now);
}
