// The host's 7-byte time stamp and the function that makes one from a wall-clock time.
#pragma once

#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "host/host_api.h"

// Layout: year as two little-endian bytes, then month (1-12), day (1-31), hour, minute, second.
// A time that is not a date (not_a_date_time, infinities) gives seven zero bytes.
struct ttime_t {
  std::uint8_t year_lo;
  std::uint8_t year_hi;
  std::uint8_t month;
  std::uint8_t day;
  std::uint8_t hour;
  std::uint8_t minute;
  std::uint8_t second;
};
static_assert(sizeof(ttime_t) == 7, "ttime_t is the host's 7-byte stamp");

SMD_HOST_API ttime_t get_ttime(boost::posix_time::ptime time);
