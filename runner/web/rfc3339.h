// Times on the web API: RFC 3339 text ("2026-12-18T10:49:14Z", "...14.250+01:00") to and from
// milliseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The times RFC 3339 can write in UTC: 0000-01-01T00:00:00Z to 9999-12-31T23:59:59.999Z.
inline constexpr std::int64_t kEarliestMs = -62167219200000;
inline constexpr std::int64_t kLatestMs = 253402300799999;

// None unless text is a whole RFC 3339 date-time with a UTC offset ("Z" or +hh:mm / -hh:mm), in
// the years 0000-9999 once taken to UTC.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// UTC with milliseconds only when there are some: "2026-12-18T10:49:14Z", "...14.250Z"; the year
// with four digits. unix_ms is from kEarliestMs to kLatestMs.
std::string format_rfc3339_ms(std::int64_t unix_ms);

std::int64_t unix_ms(std::chrono::system_clock::time_point when);
