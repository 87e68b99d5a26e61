// Event times: RFC 3339 with the offset in force at that time, summer and winter apart, for an
// instant and for a device's local stamp alike, and a stamp that is no time shown as written.
#include "runner/output/event_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Central European time, as a rule the C library reads without zone files.
class EventTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    had_ = tz != nullptr;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST_F(EventTime, InstantsShowTheirOwnOffset) {
  // 2026-12-18T09:49:14Z and 2026-07-01T08:00:00Z
  EXPECT_EQ(event_time_of_unix(1797587354), "2026-12-18T10:49:14+01:00");
  EXPECT_EQ(event_time_of_unix(1782892800), "2026-07-01T10:00:00+02:00");
}

TEST_F(EventTime, PollTimesHaveTheirMilliseconds) {
  const WallClock::time_point second = WallClock::from_time_t(1797587354);
  const struct {
    std::chrono::microseconds after;
    const char* shown;
  } cases[] = {
      {std::chrono::microseconds(0), "2026-12-18T10:49:14.000+01:00"},
      {std::chrono::microseconds(5999), "2026-12-18T10:49:14.005+01:00"},
      {std::chrono::microseconds(250000), "2026-12-18T10:49:14.250+01:00"},
      {std::chrono::microseconds(999999), "2026-12-18T10:49:14.999+01:00"},
      {std::chrono::microseconds(-1), "2026-12-18T10:49:13.999+01:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_time_ms(second + c.after), c.shown) << c.after.count();
  }
}

TEST_F(EventTime, LocalStampsTakeTheOffsetOfTheirDate) {
  // dates no other test stamps, so that each hour's offset is looked up under this zone
  EXPECT_EQ(event_time_of_local(2031, 12, 18, 10, 49, 14), "2031-12-18T10:49:14+01:00");
  EXPECT_EQ(event_time_of_local(2031, 7, 1, 10, 0, 0), "2031-07-01T10:00:00+02:00");
  // the hour after the switch to summer time, then the same hour of the day before it
  EXPECT_EQ(event_time_of_local(2031, 3, 30, 3, 30, 0), "2031-03-30T03:30:00+02:00");
  EXPECT_EQ(event_time_of_local(2031, 3, 29, 3, 30, 0), "2031-03-29T03:30:00+01:00");
  EXPECT_EQ(event_time_of_local(0, 0, 0, 0, 0, 0), "0000-00-00T00:00:00");
  EXPECT_EQ(event_time_of_local(7, 1, 2, 3, 4, 5), "0007-01-02T03:04:05+01:00");
  EXPECT_EQ(event_time_of_local(65535, 255, 255, 255, 255, 255), "65535-255-255T255:255:255");
}

TEST_F(EventTime, NegativeAndHalfHourOffsets) {
  setenv("TZ", "NST+3:30", 1);
  tzset();
  EXPECT_EQ(event_time_of_unix(1797587354), "2026-12-18T06:19:14-03:30");
}

}  // namespace
