// Checked in the order that names the fault best: a frame spoilt on the wire fails its CRC
// before its address or contents are believed.
#include "runner/line/rtu_reply.h"

#include <modbus/modbus.h>

#include "host/modbus_crc.h"

namespace rtu_reply {

namespace {

constexpr std::uint8_t kReadHoldingRegisters = 0x03;
constexpr std::uint8_t kExceptionBit = 0x80;
constexpr std::size_t kExceptionFrame = 5;  // address, function | 0x80, code, CRC

}  // namespace

std::size_t frame_length(const std::uint8_t* frame, std::size_t size) {
  if (size < 2) return 2;
  const std::uint8_t function = frame[1];
  if ((function & kExceptionBit) != 0) return kExceptionFrame;
  if (function != kReadHoldingRegisters) return size;
  if (size < 3) return 3;
  return 3 + std::size_t{frame[2]} + 2;
}

int check(const std::uint8_t* frame, std::size_t size, int slave, int count, std::uint16_t* out) {
  if (!modbus_crc_ok(frame, size)) return size < 4 ? EMBBADDATA : EMBBADCRC;
  if (frame[0] != slave) return EMBBADSLAVE;
  const std::uint8_t function = frame[1];
  if (function == (kReadHoldingRegisters | kExceptionBit)) {
    const int code = frame[2];
    return code >= 1 && code < MODBUS_EXCEPTION_MAX ? MODBUS_ENOBASE + code : EMBBADEXC;
  }
  if (function != kReadHoldingRegisters || frame[2] != 2 * count ||
      size != 3 + std::size_t{frame[2]} + 2) {
    return EMBBADDATA;
  }
  for (int i = 0; i < count; ++i) {
    out[i] = static_cast<std::uint16_t>(frame[3 + 2 * i] << 8 | frame[4 + 2 * i]);
  }
  return 0;
}

}  // namespace rtu_reply
