// A Modbus line as a device's poll sees it: one read of holding registers at a time. The program
// backs it with libmodbus; tests back it with a fake.
#pragma once

#include <cstdint>
#include <string>

struct LineResult {
  bool ok = false;
  std::string cause;  // why the read failed: "timeout", "bad CRC", ...
};

class ModbusLine {
 public:
  virtual ~ModbusLine() = default;
  // Reads count holding registers from address on unit slave into out (count words).
  virtual LineResult read_holding_registers(int slave, int address, int count,
                                            std::uint16_t* out) = 0;
};
