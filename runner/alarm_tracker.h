// Threshold alarms of one device: which keys are in alarm, and which checks change that.
#pragma once

#include <map>
#include <optional>
#include <string>

struct ActiveAlarm {
  int level = 0;
  float threshold = 0.0f;
};

struct AlarmChange {
  std::string key;
  std::string description;
  float value = 0.0f;
  float threshold = 0.0f;
  int level = 0;
  bool raised = false;  // false: cleared
};

class AlarmTracker {
 public:
  // The alarms that were active when the program last stopped.
  void restore(std::map<std::string, ActiveAlarm> active);

  // One check: a key with a level above 0 whose value is above its threshold is in alarm at that
  // level; a value at or below the threshold, or a key that no longer has a level above 0, is
  // not. Gives the change, if the check makes one.
  std::optional<AlarmChange> check(const std::string& key, const std::string& description,
                                   float value, const std::map<std::string, int>& levels,
                                   const std::map<std::string, float>& thresholds);

  const std::map<std::string, ActiveAlarm>& active() const { return active_; }

 private:
  std::map<std::string, ActiveAlarm> active_;
};
