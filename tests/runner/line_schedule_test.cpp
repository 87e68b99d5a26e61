// A line's schedule: a poll's time on the wire at the line's framing, the warning when its
// devices ask for more than it carries, and the watch that tells once when its polls fall behind
// and once when they catch up.
#include "runner/line/line_schedule.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

RtuSettings framing(int baud, char parity, int stop_bits) {
  RtuSettings s;
  s.baud = baud;
  s.parity = parity;
  s.stop_bits = stop_bits;
  return s;
}

TEST(LineSchedule, APollsWireTimeIsItsFramesAndTwoSilences) {
  LineConfig serial;
  serial.port = "/dev/ttyUSB0";
  // 8 + 103 characters of 11 bits at 4800 baud, and two silences of 3.5 characters
  EXPECT_EQ(poll_wire_time(serial, framing(4800, 'E', 1), 49),
            microseconds(18334 + 236042 + 16042));
  // 10 bits a character; above 19200 baud the silence is a fixed 1.75 ms
  EXPECT_EQ(poll_wire_time(serial, framing(115200, 'N', 1), 1), microseconds(695 + 608 + 3500));
  LineConfig sim;
  sim.builtin_sim = true;
  EXPECT_EQ(poll_wire_time(sim, framing(4800, 'E', 1), 49), std::nullopt)
      << "an unpaced simulator keeps no wire's pace";
  sim.sim.paced = true;
  EXPECT_TRUE(poll_wire_time(sim, framing(4800, 'E', 1), 49).has_value());
}

TEST(LineSchedule, AWarningOnlyWhenTheDevicesAskMoreThanTheLineCarries) {
  const microseconds poll(270418);
  const std::vector<ScheduleAsk> ten(10, ScheduleAsk{poll, milliseconds(1000)});
  EXPECT_EQ(schedule_overload(ten, "8E1 at 4800 baud"),
            "its 10 devices ask for 10.00 polls a second, but a poll takes 270 ms on the wire (8E1 "
            "at 4800 baud), so the line carries 3.70: a round of its devices takes 2704 ms, and "
            "each device is polled 2.7 times further apart than its poll_interval_ms asks");
  const struct {
    std::vector<ScheduleAsk> asks;
    bool warned;
  } cases[] = {
      {{}, false},
      {std::vector<ScheduleAsk>(3, ScheduleAsk{poll, milliseconds(1000)}), false},
      // all of the line's time is still what it carries
      {std::vector<ScheduleAsk>(2, ScheduleAsk{microseconds(500000), milliseconds(1000)}), false},
      {std::vector<ScheduleAsk>(4, ScheduleAsk{poll, milliseconds(1000)}), true},
      // one fast device beside slow ones
      {{ScheduleAsk{poll, milliseconds(300)}, ScheduleAsk{poll, milliseconds(10000)},
        ScheduleAsk{poll, milliseconds(10000)}},
       false},
      {{ScheduleAsk{poll, milliseconds(250)}, ScheduleAsk{poll, milliseconds(10000)}}, true},
      {{ScheduleAsk{poll, milliseconds(1)}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!schedule_overload(c.asks, "8E1 at 4800 baud").empty(), c.warned) << c.asks.size();
  }
  EXPECT_EQ(
      schedule_overload({ScheduleAsk{poll, milliseconds(100)}}, "x").rfind("its device asks ", 0),
      0U);
}

TEST(LineSchedule, BehindOnceAfterALateRoundOfTwoSecondsAndCaughtUpOnceAfterTwoTimelyRounds) {
  const milliseconds interval(1000);
  const microseconds late(1700000), jitter(90000), quarter(250000);
  struct Step {
    microseconds late;
    std::optional<LineState> change;
  };
  // a poll every 900 ms of three units
  const std::vector<Step> steps = {
      // a late poll here and there is no lag of the line
      {late, std::nullopt},
      {late, std::nullopt},
      {jitter, std::nullopt},
      {quarter, std::nullopt},
      // a whole round of three late polls, and late on past two seconds
      {late, std::nullopt},
      {microseconds(2000000), std::nullopt},
      {late, std::nullopt},
      {late, LineState::behind},
      {late, std::nullopt},
      {late, std::nullopt},
      // on time for a while, broken by one late poll, then two whole rounds
      {microseconds(0), std::nullopt},
      {microseconds(0), std::nullopt},
      {late, std::nullopt},
      {microseconds(0), std::nullopt},
      {microseconds(0), std::nullopt},
      {microseconds(0), std::nullopt},
      {jitter, std::nullopt},
      {microseconds(0), std::nullopt},
      {microseconds(0), LineState::caught_up},
      {microseconds(0), std::nullopt},
  };
  LagWatch watch(3);
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  for (std::size_t i = 0; i < steps.size(); ++i, now += milliseconds(900)) {
    EXPECT_EQ(watch.observe(steps[i].late, interval, now), steps[i].change) << "poll " << i;
    if (steps[i].change == LineState::behind) {
      EXPECT_EQ(watch.worst(), microseconds(2000000)) << "the most of the late run";
    }
  }
  // a short interval still needs 100 ms of lateness, three polls and two seconds of them
  LagWatch fast(1);
  now += std::chrono::hours(1);
  EXPECT_EQ(fast.observe(microseconds(99000), milliseconds(20), now), std::nullopt);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(fast.observe(microseconds(101000), milliseconds(20), now + milliseconds(121 * i)),
              std::nullopt)
        << "a stall of less than two seconds, poll " << i;
  }
  EXPECT_EQ(fast.observe(microseconds(101000), milliseconds(20), now + milliseconds(2000)),
            LineState::behind);
}

}  // namespace
