// The timing of a real serial line, which a pseudo-terminal does not have: how long characters
// take at the line's speed, and when each byte of a reply may be out.
#pragma once

#include <chrono>
#include <cstddef>

namespace tq580sim {

class Pacing {
 public:
  using Clock = std::chrono::steady_clock;

  // Throws std::invalid_argument unless both are positive.
  Pacing(int baud, int bits_per_char);

  // The silence that ends an RTU frame.
  Clock::duration frame_silence() const { return frame_silence_; }

  // When byte `index` of a reply has fully arrived on a real line, for a request of
  // `request_bytes` bytes whose first byte was seen at `request_seen`: the request's own wire
  // time, the silence after it, then one character per byte.
  Clock::time_point reply_byte_due(Clock::time_point request_seen, std::size_t request_bytes,
                                   std::size_t index) const;

 private:
  Clock::duration char_time_;
  Clock::duration frame_silence_;
};

}  // namespace tq580sim
