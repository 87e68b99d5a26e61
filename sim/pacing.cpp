// Serial line timing for paced replies.
#include "pacing.h"

#include <stdexcept>
#include <string>

#include "host/modbus_timing.h"

namespace tq580sim {

// Turns line speed into durations once, at construction, so that each reply byte's due time is a
// plain sum.
Pacing::Pacing(int baud, int bits_per_char) : char_time_{}, frame_silence_{} {
  if (baud <= 0 || bits_per_char <= 0) {
    throw std::invalid_argument("line speed must be positive, got " + std::to_string(baud) +
                                " baud and " + std::to_string(bits_per_char) + " bits a character");
  }
  // At 4800 baud and 11 bits, about 2.29 ms a character.
  char_time_ = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bits_per_char) / baud));
  frame_silence_ = rtu_frame_silence(baud, bits_per_char);
}

Pacing::Clock::time_point Pacing::reply_byte_due(Clock::time_point request_seen,
                                                 std::size_t request_bytes,
                                                 std::size_t index) const {
  // The + 1 counts the byte itself: for an 8-byte request, byte 0 is due after 9 characters plus
  // the silence.
  const auto chars = static_cast<Clock::rep>(request_bytes + index + 1);
  return request_seen + char_time_ * chars + frame_silence();
}

}  // namespace tq580sim
