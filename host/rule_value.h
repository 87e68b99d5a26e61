// One pending batch rule that the host queues on a device for the next completed poll cycle.
#pragma once

#include <string>

struct rule_value {
  std::string rule_id;
  std::string key;
  std::string condition;
  std::string action;
  int level = 0;
  float threshold = 0.0f;
};
