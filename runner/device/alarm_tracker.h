// Threshold alarms of one device: which keys are in alarm, how many cycles count toward each
// key's next raise or clear, and which checks change that.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "runner/output/alarm_state.h"

class AlarmTracker {
 public:
  // Keys without a rule take the default one.
  explicit AlarmTracker(std::map<std::string, AlarmRule> rules = {});

  // The state the history kept when the program last stopped.
  void restore(AlarmState state);

  // One check of one completed cycle. A key with a level above 0 whose value is above its
  // threshold in raise_after consecutive checks is raised at that level; an active one whose
  // value is at or below threshold - hysteresis in clear_after consecutive checks is cleared, and
  // so is one whose key no longer has a level above 0. Gives the change, if the check makes one.
  std::optional<AlarmChange> check(const std::string& key, const std::string& description,
                                   float value, int level, float threshold);

  const AlarmState& state() const { return state_; }
  bool active(const std::string& key) const { return state_.active.count(key) != 0; }
  int pending(const std::string& key) const;

 private:
  const AlarmRule& rule(const std::string& key) const;

  std::map<std::string, AlarmRule> rules_;
  AlarmState state_;
};
