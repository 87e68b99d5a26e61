// The Modbus RTU silence that ends a frame, the one rule the line and the simulator both keep:
// 3.5 characters, and a fixed 1.75 ms above 19200 baud.
#pragma once

#include <chrono>

inline std::chrono::microseconds rtu_frame_silence(int baud, int bits_per_char) {
  if (baud > 19200) return std::chrono::microseconds(1750);
  const long long bits_x2 = 7LL * bits_per_char;  // 3.5 characters, doubled to stay integral
  return std::chrono::microseconds((bits_x2 * 1000000LL + 2LL * baud - 1) / (2LL * baud));
}
