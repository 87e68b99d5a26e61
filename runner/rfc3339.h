// Times on the web API: RFC 3339 text ("2026-12-18T10:49:14Z", "...14.250+01:00") to and from
// milliseconds since the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// None unless text is a whole RFC 3339 date-time with a UTC offset ("Z" or +hh:mm / -hh:mm).
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

// UTC with milliseconds only when there are some: "2026-12-18T10:49:14Z", "...14.250Z".
std::string format_rfc3339_ms(std::int64_t unix_ms);

std::int64_t unix_ms(std::chrono::system_clock::time_point when);
