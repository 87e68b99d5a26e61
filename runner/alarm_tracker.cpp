// Threshold alarms of one device: turns each check into a raise or a clear, and only when the
// alarm state of the key actually changes.
#include "runner/alarm_tracker.h"

#include <utility>

void AlarmTracker::restore(std::map<std::string, ActiveAlarm> active) {
  active_ = std::move(active);
}

std::optional<AlarmChange> AlarmTracker::check(const std::string& key,
                                               const std::string& description, float value,
                                               const std::map<std::string, int>& levels,
                                               const std::map<std::string, float>& thresholds) {
  const auto level_it = levels.find(key);
  const int level = level_it == levels.end() ? 0 : level_it->second;
  const bool checked = level > 0;
  float threshold = 0.0f;
  if (checked) {
    const auto threshold_it = thresholds.find(key);
    if (threshold_it != thresholds.end()) threshold = threshold_it->second;
  }
  // Written as "above" so that a value that compares false (NaN) is never in alarm.
  const bool in_alarm = checked && value > threshold;

  const auto active_it = active_.find(key);
  if (in_alarm) {
    if (active_it != active_.end() && active_it->second.level == level) return std::nullopt;
    // New alarm, or the level of a running one was changed at run time: report it anew.
    active_[key] = ActiveAlarm{level, threshold};
    return AlarmChange{key, description, value, threshold, level, true};
  }
  if (active_it == active_.end()) return std::nullopt;

  // The clear names the alarm that ends; its threshold is the one the value was compared with,
  // or the alarm's own when the key is no longer checked.
  const ActiveAlarm ended = active_it->second;
  active_.erase(active_it);
  const float compared_with = checked ? threshold : ended.threshold;
  return AlarmChange{key, description, value, compared_with, ended.level, false};
}
