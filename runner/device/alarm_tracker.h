// Threshold alarms of one device: which keys are in alarm, how many cycles count toward each
// key's next raise or clear, and which checks change that.
#pragma once

#include <map>
#include <optional>
#include <string>

// The key of the unit-down alarm: its value is 1 while the unit is down, no measurement. No
// threshold may take it.
inline const char kOfflineKey[] = "offline";

struct ActiveAlarm {
  int level = 0;
  float threshold = 0.0f;
};

// How a key's alarm is raised and cleared, beside its level and threshold. The defaults raise at
// the first check above the threshold and clear at the first one at or below it.
struct AlarmRule {
  float hysteresis = 0.0f;  // once raised, it clears only at or below threshold - hysteresis
  int raise_after = 1;      // consecutive checks above the threshold that raise it
  int clear_after = 1;      // consecutive checks at or below the clear point that clear it
};

// What a device's alarms are at a moment: what the history keeps and a restart takes back.
struct AlarmState {
  std::map<std::string, ActiveAlarm> active;
  // Consecutive checks counted so far toward the key's next change: a raise while the key is not
  // active, a clear while it is. Keys with no count are left out.
  std::map<std::string, int> pending;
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
