// A host device that speaks Modbus: the register buffer a response lands in, the request a poll
// asks for, and the hand-over of a response (or its failure) to the device.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

#include <json/value.h>

#include "host/host_api.h"
#include "host/smd_sp_device.h"

// One read the device asked for; the program's line performs it.
struct ModbusRequest {
  int address = 0;
  int count = 0;
};

class SMD_HOST_API SPModbus : public SMDSPDevice {
 public:
  enum tab_type { COILS = 0, DISCRETE_INPUTS = 1, HOLDING_REGISTERS = 2, INPUT_REGISTERS = 3 };

  // The most registers one Modbus read returns.
  static constexpr int kMaxRegisters = 125;

  SPModbus();
  ~SPModbus() override;

  int InitSetting(const Json::Value& settings) override;
  // Takes a read-holding-registers response PDU (function, byte count, big-endian words).
  int process(unsigned char* frame, unsigned int size) override;

  virtual int process_payload(tab_type table, unsigned int count) = 0;
  virtual int on_error() {
    puts("SPModbus get error");
    return 0;
  }

  // Records a read of count holding registers from address; 0, or -1 when count does not fit
  // the register buffer (1 to kMaxRegisters).
  int modbus_read_registers(int address, int count);

  // For the program that drives the device: the request the last poll recorded, once.
  std::optional<ModbusRequest> take_request();
  // Hands a response to the device: the words into reg_buffer_, then process_payload. A response
  // whose word count differs from the read under way is a failed transaction (deliver_error).
  int deliver_registers(const std::uint16_t* words, int count);
  // Hands a failed transaction to the device: on_error.
  int deliver_error();

  int current_request_ = 0;
  std::uint16_t reg_buffer_[kMaxRegisters] = {};
  // How many settings documents the host's own settings step has taken for this device; a
  // program can tell from it that a device's settings chain reached the host.
  int settings_applied_ = 0;

 private:
  std::optional<ModbusRequest> pending_;
  std::optional<ModbusRequest> in_flight_;
};
