// The tq580 record: data id, the 49 register words of one poll, and the host's time stamp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/ttime.h"
#include "tq580/tq580_registers.h"

#pragma pack(push, 1)
struct TQ580_Data_t {
  std::uint32_t data_id;
  std::uint16_t regs[kTq580RegisterCount];
  ttime_t ttime;
};
#pragma pack(pop)

static_assert(sizeof(TQ580_Data_t) == 109, "the record is 109 bytes, packed");
static_assert(offsetof(TQ580_Data_t, data_id) == 0, "data id at bytes 0-3");
static_assert(offsetof(TQ580_Data_t, regs) == 4, "register block at bytes 4-101");
static_assert(offsetof(TQ580_Data_t, ttime) == 102, "time stamp at bytes 102-108");
