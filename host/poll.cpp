// One poll of a Modbus device through a line.
#include "host/poll.h"

std::optional<ModbusRequest> begin_poll(SPModbus& device) {
  device.RefreshStatus();
  // Taking the request also clears it, so a refresh that queues no read yields none instead of
  // repeating an earlier one.
  return device.take_request();
}

int finish_poll(SPModbus& device, const LineResult& result, const std::uint16_t* words, int count) {
  if (!result.ok) return device.deliver_error();
  return device.deliver_registers(words, count);
}

LineResult poll_once(SPModbus& device, ModbusLine& line, int slave) {
  const auto request = begin_poll(device);
  if (!request) return LineResult{false, "no request"};
  std::uint16_t words[SPModbus::kMaxRegisters];
  auto result = line.read_holding_registers(slave, request->address, request->count, words);
  // After a failed read the words may be unset; finish_poll then takes the error path without
  // looking at them.
  finish_poll(device, result, words, request->count);
  return result;
}
