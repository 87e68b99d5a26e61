// The record layouts of the device types this runner knows, each taken from its driver's record
// type, so that the runner reads a record where the driver wrote it.
#include "runner/device/record_layout.h"

#include <cstddef>
#include <cstdint>
#include <map>

#include "tq580/tq580_data.h"

namespace {

// The runner reads the words as 2-byte values, the data id as 4 bytes and the stamp as the
// host's 7-byte ttime_t at the record's end.
static_assert(sizeof(TQ580_Data_t::regs) == kTq580RegisterCount * sizeof(std::uint16_t),
              "the register words are the driver's register block, 2 bytes each");
static_assert(sizeof(TQ580_Data_t::data_id) == 4, "the data id is 4 bytes");
static_assert(offsetof(TQ580_Data_t, ttime) + sizeof(ttime_t) == sizeof(TQ580_Data_t),
              "the time stamp ends the record");

constexpr RecordLayout kTq580Layout{sizeof(TQ580_Data_t), offsetof(TQ580_Data_t, data_id),
                                    offsetof(TQ580_Data_t, regs), kTq580RegisterCount,
                                    offsetof(TQ580_Data_t, ttime)};

}  // namespace

const RecordLayout* record_layout(const std::string& device_type) {
  static const std::map<std::string, RecordLayout> kLayouts = {{"tq580", kTq580Layout}};
  const auto found = kLayouts.find(device_type);
  return found == kLayouts.end() ? nullptr : &found->second;
}
