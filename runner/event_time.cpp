// Local times with their offset: the offset comes from the C library's zone data for that very
// time, so a summer and a winter stamp each show their own.
#include "runner/event_time.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

std::string fields_text(const std::tm& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

std::string with_offset(const std::tm& local, long offset_seconds) {
  const long magnitude = std::labs(offset_seconds);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset_seconds < 0 ? '-' : '+', magnitude / 3600,
                magnitude / 60 % 60);
  return fields_text(local) + buf;
}

}  // namespace

std::string event_time(WallClock::time_point when) {
  const std::time_t t = WallClock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  return with_offset(local, local.tm_gmtoff);
}

std::string event_time_now() { return event_time(WallClock::now()); }

std::string event_time_of_unix(std::int64_t unix_seconds) {
  return event_time(WallClock::from_time_t(static_cast<std::time_t>(unix_seconds)));
}

std::string event_time_of_local(int year, int month, int day, int hour, int minute, int second) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  // A stamp that is no time at all is shown as written, without an offset it does not have.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return fields_text(local);
  }
  // Offsets change on the hour: one zone lookup an hour, not one a record.
  thread_local long cached_hour = -1;
  thread_local long cached_offset = 0;
  const long hour_key = ((static_cast<long>(year) * 13 + month) * 32 + day) * 24 + hour;
  if (hour_key != cached_hour) {
    std::tm probe = local;
    if (std::mktime(&probe) == static_cast<std::time_t>(-1)) return fields_text(local);
    cached_hour = hour_key;
    cached_offset = probe.tm_gmtoff;
  }
  return with_offset(local, cached_offset);
}
