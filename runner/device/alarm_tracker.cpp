// Threshold alarms of one device: the raise and clear counts of each key, and a change told only
// when the alarm state of the key actually changes.
#include "runner/device/alarm_tracker.h"

#include <utility>

AlarmTracker::AlarmTracker(std::map<std::string, AlarmRule> rules) : rules_(std::move(rules)) {}

void AlarmTracker::restore(AlarmState state) { state_ = std::move(state); }

int AlarmTracker::pending(const std::string& key) const {
  const auto found = state_.pending.find(key);
  return found == state_.pending.end() ? 0 : found->second;
}

const AlarmRule& AlarmTracker::rule(const std::string& key) const {
  static const AlarmRule kDefault;
  const auto found = rules_.find(key);
  return found == rules_.end() ? kDefault : found->second;
}

std::optional<AlarmChange> AlarmTracker::check(const std::string& key,
                                               const std::string& description, float value,
                                               int level, float threshold) {
  const bool checked = level > 0;
  const auto active_it = state_.active.find(key);

  if (active_it == state_.active.end()) {
    // Written as "above" so that a value that compares false (NaN) never raises nor counts.
    if (!checked || !(value > threshold)) {
      state_.pending.erase(key);
      return std::nullopt;
    }
    int& count = state_.pending[key];
    if (++count < rule(key).raise_after) return std::nullopt;
    state_.pending.erase(key);
    state_.active[key] = ActiveAlarm{level, threshold};
    return AlarmChange{key, description, value, threshold, level, true};
  }

  const ActiveAlarm ended = active_it->second;
  if (checked) {
    // "Not above" the clear point, so that NaN counts toward a clear as it clears at once today.
    const bool holds = value > threshold - rule(key).hysteresis;
    if (holds) {
      state_.pending.erase(key);
      if (ended.level == level) return std::nullopt;
      // The level of a running alarm was changed at run time: report it anew.
      active_it->second = ActiveAlarm{level, threshold};
      return AlarmChange{key, description, value, threshold, level, true};
    }
    int& count = state_.pending[key];
    if (++count < rule(key).clear_after) return std::nullopt;
  }
  // A key that is no longer checked clears at once: nothing is measured against it any more. The
  // clear names the alarm that ends; its threshold is the one the value was compared with, or the
  // alarm's own when the key is no longer checked.
  state_.pending.erase(key);
  state_.active.erase(active_it);
  return AlarmChange{key,         description, value, checked ? threshold : ended.threshold,
                     ended.level, false};
}
