// What a device's alarms are: the unit-down key, the rule of a key's raise and clear, the alarms
// that stand with the counts toward their next change, and one change. Shared by the
// configuration, the history that keeps them and the tracker that makes them.
#pragma once

#include <map>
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
