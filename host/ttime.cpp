// The host's 7-byte time stamp.
#include "host/ttime.h"

ttime_t get_ttime(boost::posix_time::ptime time) {
  ttime_t stamp{};
  // Special values such as not_a_date_time have no calendar fields to split, so they leave with
  // the zeroed stamp.
  if (time.is_special()) return stamp;
  const auto date = time.date();
  const auto clock = time.time_of_day();
  const auto year = static_cast<unsigned>(date.year());
  // Low byte first: 2024 is 0x07E8, so year_lo becomes 0xE8 and year_hi 0x07.
  stamp.year_lo = static_cast<std::uint8_t>(year & 0xFFu);
  stamp.year_hi = static_cast<std::uint8_t>(year >> 8);
  stamp.month = static_cast<std::uint8_t>(date.month().as_number());
  stamp.day = static_cast<std::uint8_t>(date.day().as_number());
  stamp.hour = static_cast<std::uint8_t>(clock.hours());
  stamp.minute = static_cast<std::uint8_t>(clock.minutes());
  stamp.second = static_cast<std::uint8_t>(clock.seconds());
  return stamp;
}
