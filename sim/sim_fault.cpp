// Fault names, both ways, from the one table.
#include "sim_fault.h"

// Both directions scan the same table, so a fault added there can be printed and parsed without a
// change here.
const char* sim_fault_name(SimFault fault) {
  for (const auto& [value, name] : kSimFaultNames) {
    if (value == fault) return name;
  }
  return "unknown";
}

bool parse_sim_fault(const std::string& name, SimFault& fault) {
  std::string underscored = name;
  for (char& c : underscored) {
    if (c == '-') c = '_';
  }
  for (const auto& [value, known] : kSimFaultNames) {
    if (underscored == known) {
      fault = value;
      return true;
    }
  }
  // No match leaves the caller's fault untouched.
  return false;
}
