// A line's schedule against what its wire carries: the warning at start when its devices'
// intervals ask for more polls than the line's wire time allows, and the watch over how late its
// polls start, which tells once when the line falls behind and once when it catches up.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "runner/config/config.h"
#include "runner/line/rtu_line.h"

// The time one poll of `registers` holding registers takes on the line: the silence before the
// request, the request, the unit's silence before its reply and the reply. None for a line that
// keeps no wire's pace (an unpaced built-in simulator answers at once).
std::optional<std::chrono::microseconds> poll_wire_time(const LineConfig& line,
                                                        const RtuSettings& settings,
                                                        std::size_t registers);

// What one device asks of the line: a poll taking `wire` every interval.
struct ScheduleAsk {
  std::chrono::microseconds wire{0};
  std::chrono::milliseconds interval{1000};
};

// The warning's message when the asks need more than all of the line's time; empty when the line
// carries them. framing names the line's framing ("8E1 at 4800 baud").
std::string schedule_overload(const std::vector<ScheduleAsk>& asks, const std::string& framing);

// Watches the polls of a line's answering devices: a poll is late when it starts more than a
// quarter of its device's interval (and at least 100 ms) after the previous poll of that device
// and one interval. A poll after a failed transaction on the line since that previous poll is not
// judged: the failure and the quiet the line keeps after it are error events of their own, not a
// schedule the line cannot carry. The line falls behind once a whole round of polls in a row (one
// for each device, and at least three) has been late for two seconds, so that a stall of the
// machine is no lag of the line; it catches up once two whole rounds in a row are on time.
class LagWatch {
 public:
  explicit LagWatch(std::size_t devices) : round_(devices == 0 ? 1 : devices) {}

  // A poll starting `late` after its interval asked (zero when on time): behind or caught_up
  // when this poll changes the line's state, none otherwise.
  std::optional<LineState> observe(std::chrono::microseconds late,
                                   std::chrono::milliseconds interval,
                                   std::chrono::steady_clock::time_point now);
  // The most a poll was late in the run of late polls that put the line behind.
  std::chrono::microseconds worst() const { return worst_; }

 private:
  std::size_t round_;
  std::size_t late_in_row_ = 0;
  std::chrono::steady_clock::time_point late_since_{};  // the first late poll of the run
  std::size_t on_time_in_row_ = 0;
  bool behind_ = false;
  std::chrono::microseconds worst_{0};
};
