// The record layouts of the device types this runner knows.
#include "runner/device/record_layout.h"

#include <map>

const RecordLayout* record_layout(const std::string& device_type) {
  static const std::map<std::string, RecordLayout> kLayouts = {
      {"tq580", RecordLayout{109, 0, 4, 49, 102}},
  };
  const auto found = kLayouts.find(device_type);
  return found == kLayouts.end() ? nullptr : &found->second;
}
