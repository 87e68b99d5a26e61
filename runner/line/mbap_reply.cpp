// An MBAP frame carries no CRC: its length field and unit id are all that tell a reply that
// belongs to the request from one that does not, so both are held to what was asked.
#include "runner/line/mbap_reply.h"

#include <modbus/modbus.h>

namespace mbap_reply {

namespace {

constexpr std::uint8_t kReadHoldingRegisters = 0x03;
constexpr std::uint8_t kExceptionBit = 0x80;

}  // namespace

void request(std::uint16_t transaction, int unit, int address, int count, std::uint8_t* out) {
  const std::uint8_t bytes[12] = {static_cast<std::uint8_t>(transaction >> 8),
                                  static_cast<std::uint8_t>(transaction & 0xFF),
                                  0,
                                  0,
                                  0,
                                  6,
                                  static_cast<std::uint8_t>(unit),
                                  kReadHoldingRegisters,
                                  static_cast<std::uint8_t>(address >> 8),
                                  static_cast<std::uint8_t>(address & 0xFF),
                                  static_cast<std::uint8_t>(count >> 8),
                                  static_cast<std::uint8_t>(count & 0xFF)};
  for (std::size_t i = 0; i < sizeof bytes; ++i) out[i] = bytes[i];
}

std::size_t frame_length(const std::uint8_t* frame) {
  if (frame[2] != 0 || frame[3] != 0) return 0;
  const std::size_t length = std::size_t{frame[4]} << 8 | frame[5];
  // unit id and function at least: an exception is three bytes with its code
  if (length < 3 || length > kMaxLength) return 0;
  return 6 + length;
}

std::uint16_t transaction(const std::uint8_t* frame) {
  return static_cast<std::uint16_t>(frame[0] << 8 | frame[1]);
}

int check(const std::uint8_t* frame, std::size_t size, int unit, int count, std::uint16_t* out) {
  if (frame[6] != unit) return EMBBADSLAVE;
  const std::uint8_t function = frame[7];
  if (function == (kReadHoldingRegisters | kExceptionBit)) {
    if (size != kHeader + 2) return EMBBADDATA;
    const int code = frame[8];
    return code >= 1 && code < MODBUS_EXCEPTION_MAX ? MODBUS_ENOBASE + code : EMBBADEXC;
  }
  const std::size_t data = 2 * static_cast<std::size_t>(count);
  if (function != kReadHoldingRegisters || size != kHeader + 2 + data || frame[8] != data) {
    return EMBBADDATA;
  }
  for (int i = 0; i < count; ++i) {
    out[i] = static_cast<std::uint16_t>(frame[9 + 2 * i] << 8 | frame[10 + 2 * i]);
  }
  return 0;
}

}  // namespace mbap_reply
