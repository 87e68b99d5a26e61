// RFC 3339 date-times: a strict reader (every field in range, leap second 60 taken as 59, an
// offset required) and the UTC form the API writes.
#include "runner/web/rfc3339.h"

#include <cstdio>
#include <ctime>

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian), any year.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so the leap day falls at its very end; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 gives y = -1, hence era -1 and yoe 399,
  // where plain division would give era 0 and a negative yoe.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year from 1 March: that day gives 0, 1 April (153 + 2) / 5 = 31, and 1 January 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the days in 400 years, 719468 those from 0000-03-01 to 1970-01-01, for which era 4
  // and doe 135080 make exactly 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m has to be 1 to 12, since it indexes the table; the parser's range check tests the month before
// it calls this.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  // n digits as a number; false when they are not there.
  bool digits(std::size_t n, unsigned& out) {
    // The position moves on only after all n digits are read, so a failed call consumes nothing,
    // though out may hold a partial number.
    if (at_ + n > text_.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text_[at_ + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<unsigned>(c - '0');
    }
    at_ += n;
    return true;
  }
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool take_either(char a, char b) { return take(a) || take(b); }
  bool at_end() const { return at_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  Reader r(text);
  unsigned year, month, day, hour, minute, second;
  if (!r.digits(4, year) || !r.take('-') || !r.digits(2, month) || !r.take('-') ||
      !r.digits(2, day) || !r.take_either('T', 't') || !r.digits(2, hour) || !r.take(':') ||
      !r.digits(2, minute) || !r.take(':') || !r.digits(2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  if (second == 60) second = 59;
  std::int64_t ms = 0;
  if (r.take('.')) {
    unsigned digit = 0;
    int count = 0;
    // Digits past the third are read but dropped, not rounded: ".2509" gives 250. A shorter
    // fraction is filled up below, so ".5" gives 5, then 500; a point with no digit after it is
    // refused.
    while (r.digits(1, digit)) {
      if (count < 3) ms = ms * 10 + digit;
      ++count;
    }
    if (count == 0) return std::nullopt;
    for (int i = count; i < 3; ++i) ms *= 10;
  }
  std::int64_t offset_minutes = 0;
  if (!r.take_either('Z', 'z')) {
    const bool plus = r.take('+');
    if (!plus && !r.take('-')) return std::nullopt;
    unsigned oh, om;
    if (!r.digits(2, oh) || !r.take(':') || !r.digits(2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 10:49+01:00
    // gives 60 minutes and 09:49 UTC.
    offset_minutes = (plus ? 1 : -1) * static_cast<std::int64_t>(oh * 60 + om);
  }
  if (!r.at_end()) return std::nullopt;
  const std::int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 +
                               minute * 60 + second - offset_minutes * 60;
  const std::int64_t unix_ms = seconds * 1000 + ms;
  // an offset may carry a time out of the years 0000-9999, which RFC 3339 cannot write back
  if (unix_ms < kEarliestMs || unix_ms > kLatestMs) return std::nullopt;
  return unix_ms;
}

std::string format_rfc3339_ms(std::int64_t unix_ms) {
  std::int64_t seconds = unix_ms / 1000;
  std::int64_t ms = unix_ms % 1000;
  // Division truncates toward zero, so times before 1970 borrow a second: -1 ms becomes second -1
  // and 999 ms, written 1969-12-31T23:59:59.999Z.
  if (ms < 0) {
    ms += 1000;
    --seconds;
  }
  const auto t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[48];
  // the year always with four digits: strftime's %Y writes year 1 as "1"
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900,
                        utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (ms != 0) n += std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms));
  return std::string(buf, static_cast<std::size_t>(n)) + "Z";
}

std::int64_t unix_ms(std::chrono::system_clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}
