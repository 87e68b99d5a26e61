// The stand-in host's Modbus layer: a poll records its read; the program performs it and hands
// the words, or the failure, back here.
#include "host/sp_modbus.h"

#include <algorithm>
#include <cstdio>

SPModbus::SPModbus() = default;

SPModbus::~SPModbus() = default;

int SPModbus::InitSetting(const Json::Value&) {
  ++settings_applied_;
  return 0;
}

int SPModbus::process(unsigned char* frame, unsigned int size) {
  // function 0x03, byte count, then the words, high byte first
  if (frame == nullptr || size < 2 || frame[0] != 0x03) return deliver_error();
  const unsigned int byte_count = frame[1];
  if (byte_count % 2 != 0 || byte_count / 2 > kMaxRegisters || size < 2 + byte_count) {
    return deliver_error();
  }
  std::uint16_t words[kMaxRegisters];
  const int count = static_cast<int>(byte_count / 2);
  for (int k = 0; k < count; ++k) {
    words[k] = static_cast<std::uint16_t>((frame[2 + 2 * k] << 8) | frame[3 + 2 * k]);
  }
  return deliver_registers(words, count);
}

int SPModbus::modbus_read_registers(int address, int count) {
  if (count < 1 || count > kMaxRegisters || address < 0 || address > 0xFFFF) return -1;
  pending_ = ModbusRequest{address, count};
  return 0;
}

std::optional<ModbusRequest> SPModbus::take_request() {
  in_flight_ = pending_;
  pending_.reset();
  return in_flight_;
}

int SPModbus::deliver_registers(const std::uint16_t* words, int count) {
  const auto request = in_flight_;
  in_flight_.reset();
  if (count < 0 || count > kMaxRegisters || (request && request->count != count)) {
    processing_ = false;
    return on_error();
  }
  processing_ = false;
  const int n = count;
  std::copy(words, words + n, reg_buffer_);
  return process_payload(HOLDING_REGISTERS, static_cast<unsigned int>(n));
}

int SPModbus::deliver_error() {
  in_flight_.reset();
  processing_ = false;
  return on_error();
}
