// Local times with their offset: the offset comes from the C library's zone data for that very
// time, so a summer and a winter stamp each show their own.
#include "runner/output/event_time.h"

#include <charconv>
#include <cstdlib>
#include <ctime>

namespace {

// value with at least width characters, zero-padded after any sign, as "%0*d" writes it
void append_padded(std::string& out, long value, int width) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const char* first = digits;
  if (value < 0) {
    out += '-';
    ++first;
    --width;
  }
  const auto count = static_cast<int>(end - first);
  if (count < width) out.append(static_cast<std::size_t>(width - count), '0');
  out.append(first, static_cast<std::size_t>(end - first));
}

std::string fields_text(const std::tm& t) {
  std::string out;
  out.reserve(25);
  append_padded(out, t.tm_year + 1900L, 4);
  out += '-';
  append_padded(out, t.tm_mon + 1L, 2);
  out += '-';
  append_padded(out, t.tm_mday, 2);
  out += 'T';
  append_padded(out, t.tm_hour, 2);
  out += ':';
  append_padded(out, t.tm_min, 2);
  out += ':';
  append_padded(out, t.tm_sec, 2);
  return out;
}

// millis < 0: none written
std::string with_offset(const std::tm& local, long offset_seconds, long millis = -1) {
  const long magnitude = std::labs(offset_seconds);
  std::string out = fields_text(local);
  if (millis >= 0) {
    out += '.';
    append_padded(out, millis, 3);
  }
  out += offset_seconds < 0 ? '-' : '+';
  append_padded(out, magnitude / 3600, 2);
  out += ':';
  append_padded(out, magnitude / 60 % 60, 2);
  return out;
}

}  // namespace

std::string event_time(WallClock::time_point when) {
  const std::time_t t = WallClock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  return with_offset(local, local.tm_gmtoff);
}

std::string event_time_ms(WallClock::time_point when) {
  const auto since = std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  return with_offset(local, local.tm_gmtoff, static_cast<long>((since - seconds).count()));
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
