// The time every event carries: RFC 3339 in the host's local time with its UTC offset,
// "2026-12-18T10:49:14+01:00".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

using WallClock = std::chrono::system_clock;

// The instant in local time with the offset in force then.
std::string event_time(WallClock::time_point when);
// The same with milliseconds, "2026-12-18T10:49:14.250+01:00".
std::string event_time_ms(WallClock::time_point when);
std::string event_time_now();
std::string event_time_of_unix(std::int64_t unix_seconds);

// A local date and time as a device stamps it (no offset of its own), with the offset in force at
// that local time.
std::string event_time_of_local(int year, int month, int day, int hour, int minute, int second);
