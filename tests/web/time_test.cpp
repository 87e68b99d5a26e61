// The API's times: RFC 3339 date-times with an offset are read to the millisecond, anything else
// is refused, and the API writes UTC.
#include <gtest/gtest.h>

#include "runner/web/rfc3339.h"

namespace {

struct TimeCase {
  const char* text;
  // Milliseconds since 1970 in UTC, negative before it; no value when the text has to be refused.
  std::optional<std::int64_t> ms;
};

class Rfc3339 : public ::testing::TestWithParam<TimeCase> {};

// Compares the optionals themselves, so a refused text and one read as 0 stay apart:
// 1970-01-01T00:00:00Z must give 0, and the empty text no value.
TEST_P(Rfc3339, ReadsOnlyWholeDateTimesWithAnOffset) {
  EXPECT_EQ(parse_rfc3339_ms(GetParam().text), GetParam().ms) << GetParam().text;
}

// A whole second, so a case can add its milliseconds directly.
constexpr std::int64_t kStart = 1700000000000;  // 2023-11-14T22:13:20Z

// An offset is taken off to get UTC: 23:43:20+01:30 is 22:13:20Z. Digits past the millisecond are
// cut, so .123456 gives 123. A fraction counts forward before 1970 too: one second before it plus
// 250 ms is -750. Second 60 is read as second 59. The range is checked after the offset: midnight
// of the first day at +00:01 is a minute before kEarliestMs and is refused, as is the last second
// at -00:01, a minute too late.
INSTANTIATE_TEST_SUITE_P(Cases, Rfc3339,
                         ::testing::Values(TimeCase{"2023-11-14T22:13:20Z", kStart},
                                           TimeCase{"2023-11-14t22:13:20z", kStart},
                                           TimeCase{"2023-11-14T23:43:20+01:30", kStart},
                                           TimeCase{"2023-11-14T17:13:20-05:00", kStart},
                                           TimeCase{"2023-11-14T22:13:20.5Z", kStart + 500},
                                           TimeCase{"2023-11-14T22:13:20.123456Z", kStart + 123},
                                           TimeCase{"1970-01-01T00:00:00Z", 0},
                                           TimeCase{"1969-12-31T23:59:59.250Z", -750},
                                           TimeCase{"2024-02-29T00:00:00Z", 1709164800000},
                                           TimeCase{"2016-12-31T23:59:60Z", 1483228799000},
                                           TimeCase{"0000-01-01T00:00:00Z", kEarliestMs},
                                           TimeCase{"9999-12-31T23:59:59.999Z", kLatestMs},
                                           TimeCase{"0000-01-01T00:00:00+00:01", std::nullopt},
                                           TimeCase{"9999-12-31T23:59:59-00:01", std::nullopt},
                                           TimeCase{"2023-02-29T00:00:00Z", std::nullopt},
                                           TimeCase{"2023-11-14T22:13:20", std::nullopt},
                                           TimeCase{"2023-11-14 22:13:20Z", std::nullopt},
                                           TimeCase{"2023-11-14T24:00:00Z", std::nullopt},
                                           TimeCase{"2023-13-01T00:00:00Z", std::nullopt},
                                           TimeCase{"2023-11-14T22:13:20.Z", std::nullopt},
                                           TimeCase{"2023-11-14T22:13:20+0100", std::nullopt},
                                           TimeCase{"2023-11-14T22:13:20Z ", std::nullopt},
                                           TimeCase{"2023-11-14", std::nullopt},
                                           TimeCase{"", std::nullopt},
                                           TimeCase{"1700000000", std::nullopt}));

struct FormatCase {
  std::int64_t ms;
  const char* text;
};

class Rfc3339Format : public ::testing::TestWithParam<FormatCase> {};

// Checks both directions, so the texts must be exactly as the API writes them: in UTC with Z, and
// with a fraction only when it is not zero.
TEST_P(Rfc3339Format, WritesFourDigitYearsThatReadBack) {
  EXPECT_EQ(format_rfc3339_ms(GetParam().ms), GetParam().text);
  EXPECT_EQ(parse_rfc3339_ms(GetParam().text), GetParam().ms);
}

// The ends of the range and the years that need leading zeros. -30610224000001 is one millisecond
// before the year 1000, so it has to round down into 0999 and end in .999.
INSTANTIATE_TEST_SUITE_P(Years, Rfc3339Format,
                         ::testing::Values(FormatCase{kEarliestMs, "0000-01-01T00:00:00Z"},
                                           FormatCase{-62135596800000, "0001-01-01T00:00:00Z"},
                                           FormatCase{-30610224000001, "0999-12-31T23:59:59.999Z"},
                                           FormatCase{kLatestMs, "9999-12-31T23:59:59.999Z"}));

TEST(Rfc3339Format, WritesUtcWithMillisecondsOnlyWhenThereAreSome) {
  EXPECT_EQ(format_rfc3339_ms(kStart), "2023-11-14T22:13:20Z");
  // The fraction has three digits with leading zeros; 7 ms written as .7 would read back as 700.
  EXPECT_EQ(format_rfc3339_ms(kStart + 7), "2023-11-14T22:13:20.007Z");
  // Before 1970 the second is rounded down, not towards zero: -750 is second -1 plus 250 ms, hence
  // 23:59:59.250.
  EXPECT_EQ(format_rfc3339_ms(-750), "1969-12-31T23:59:59.250Z");
  EXPECT_EQ(parse_rfc3339_ms(format_rfc3339_ms(kStart + 999)), kStart + 999);
}

}  // namespace
