// The schedule's arithmetic: a poll's frames and silences at the line's framing, the load its
// devices' intervals make of it, and the runs of late and timely polls that change its state.
#include "runner/line/line_schedule.h"

#include <algorithm>
#include <cstdio>


namespace {

// A read request: address, function, start, count, CRC.
constexpr std::size_t kRequestBytes = 8;
// A reply: address, function, byte count, the words, CRC.
constexpr std::size_t kReplyBytes = 5;

constexpr std::chrono::milliseconds kLeastLate{100};
constexpr std::size_t kLeastLatePolls = 3;
constexpr std::chrono::seconds kLeastLateFor{2};

std::string fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

std::optional<std::chrono::microseconds> poll_wire_time(const LineConfig& line,
                                                        const RtuSettings& settings,
                                                        std::size_t registers) {
  if (line.builtin_sim && !line.sim.paced) return std::nullopt;
  // Each register is two bytes of the reply: 10 registers make it 5 + 20 = 25 bytes, after a
  // request of 8.
  return 2 * settings.silence() + settings.wire_time(kRequestBytes) +
         settings.wire_time(kReplyBytes + 2 * registers);
}

std::string schedule_overload(const std::vector<ScheduleAsk>& asks, const std::string& framing) {
  double load = 0;  // of the line's time, 1 being all of it
  double asked_per_second = 0;
  std::chrono::microseconds round{0};
  for (const ScheduleAsk& a : asks) {
    const double interval_us = static_cast<double>(
        std::chrono::duration_cast<std::chrono::microseconds>(a.interval).count());
    // Each ask adds the share of the line's time it needs: a 50 ms poll every 200 ms adds 0.25
    // here and 5 polls to asked_per_second.
    load += static_cast<double>(a.wire.count()) / interval_us;
    asked_per_second += 1e6 / interval_us;
    round += a.wire;
  }
  // A load of exactly 1 still fits, with no time to spare.
  if (load <= 1.0 || asks.empty()) return {};
  const double round_ms = static_cast<double>(round.count()) / 1000.0;
  const std::string devices =
      asks.size() == 1 ? "its device asks" : "its " + std::to_string(asks.size()) + " devices ask";
  // Three devices with 100 ms polls every 200 ms give a load of 1.5: 15.00 polls asked a second,
  // 10.00 carried, a round of 300 ms. The time of one poll is the mean over the devices.
  return devices + " for " + fixed(asked_per_second, 2) + " polls a second, but a poll takes " +
         fixed(round_ms / static_cast<double>(asks.size()), 0) + " ms on the wire (" + framing +
         "), so the line carries " +
         fixed(1000.0 * static_cast<double>(asks.size()) / round_ms, 2) +
         ": a round of its devices takes " + fixed(round_ms, 0) +
         " ms, and each device is polled " + fixed(load, 1) +
         " times further apart than its poll_interval_ms asks";
}

std::optional<LineState> LagWatch::observe(std::chrono::microseconds late,
                                           std::chrono::milliseconds interval,
                                           std::chrono::steady_clock::time_point now) {
  // The larger limit counts: 250 ms for an interval of 1 s, but 100 ms for one of 200 ms, whose
  // quarter is only 50 ms.
  const bool is_late = late > std::max<std::chrono::microseconds>(interval / 4, kLeastLate);
  if (is_late) {
    on_time_in_row_ = 0;
    // A new run drops the worst of the one before, so that worst() at a behind event covers just
    // the run that led to it.
    if (late_in_row_ == 0) {
      worst_ = late;
      late_since_ = now;
    }
    worst_ = std::max(worst_, late);
    ++late_in_row_;
    // Both the count and the time must be reached. One device whose late polls start 700 ms apart
    // has its third at 1.4 s, so the fourth, at 2.1 s, reports behind. behind_ keeps later ones
    // from reporting again.
    if (!behind_ && late_in_row_ >= std::max(round_, kLeastLatePolls) &&
        now - late_since_ >= kLeastLateFor) {
      behind_ = true;
      return LineState::behind;
    }
    return std::nullopt;
  }
  late_in_row_ = 0;
  // The count goes up even while the line is not behind, and one late poll resets it. With three
  // devices the sixth timely poll in a row reports caught_up.
  if (++on_time_in_row_ >= 2 * round_ && behind_) {
    behind_ = false;
    return LineState::caught_up;
  }
  return std::nullopt;
}
