// Modbus RTU frames for tests, built apart from the code under test (a bitwise CRC of their own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace test_support {

inline std::uint16_t crc16(const std::uint8_t* bytes, std::size_t size) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ bytes[i]);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                           : static_cast<std::uint16_t>(crc >> 1);
    }
  }
  return crc;
}

inline std::uint16_t crc16(const std::vector<std::uint8_t>& bytes) {
  return crc16(bytes.data(), bytes.size());
}

// The frame with its CRC appended, low byte first.
inline std::vector<std::uint8_t> with_crc(std::vector<std::uint8_t> frame) {
  const std::uint16_t crc = crc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

// A function-3 reply carrying the words.
inline std::vector<std::uint8_t> reply(int slave, const std::vector<std::uint16_t>& words) {
  std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(slave), 0x03,
                                  static_cast<std::uint8_t>(2 * words.size())};
  for (std::uint16_t w : words) {
    frame.push_back(static_cast<std::uint8_t>(w >> 8));
    frame.push_back(static_cast<std::uint8_t>(w & 0xFF));
  }
  return with_crc(std::move(frame));
}

// An exception reply to the function.
inline std::vector<std::uint8_t> exception_reply(int slave, int function, int code) {
  return with_crc({static_cast<std::uint8_t>(slave), static_cast<std::uint8_t>(function | 0x80),
                   static_cast<std::uint8_t>(code)});
}

// A read of count holding registers from address.
inline std::vector<std::uint8_t> read_request(int slave, int address, int count) {
  return with_crc({static_cast<std::uint8_t>(slave), 0x03, static_cast<std::uint8_t>(address >> 8),
                   static_cast<std::uint8_t>(address & 0xFF), static_cast<std::uint8_t>(count >> 8),
                   static_cast<std::uint8_t>(count & 0xFF)});
}

}  // namespace test_support
