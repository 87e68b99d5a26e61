// The CRC of a Modbus RTU frame (CRC-16/MODBUS: reflected polynomial 0xA001, initial 0xFFFF),
// sent low byte first. Table-driven: a line checks one on every reply.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace modbus_crc_detail {

constexpr std::array<std::uint16_t, 256> make_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xA001u : crc >> 1;
    table[i] = static_cast<std::uint16_t>(crc);
  }
  return table;
}

inline constexpr std::array<std::uint16_t, 256> kTable = make_table();

}  // namespace modbus_crc_detail

inline std::uint16_t modbus_crc16(const std::uint8_t* data, std::size_t size) {
  unsigned crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc = (crc >> 8) ^ modbus_crc_detail::kTable[(crc ^ data[i]) & 0xFFu];
  }
  return static_cast<std::uint16_t>(crc);
}

// True when the frame's last two bytes are the CRC of the bytes before them.
inline bool modbus_crc_ok(const std::uint8_t* frame, std::size_t size) {
  if (size < 4) return false;
  const std::uint16_t crc = modbus_crc16(frame, size - 2);
  return frame[size - 2] == (crc & 0xFFu) && frame[size - 1] == (crc >> 8);
}
