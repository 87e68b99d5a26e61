// Modbus RTU framing for the simulated unit: request delimiting and reply faults.
#include "rtu_frame.h"

namespace tq580sim {

std::size_t request_length(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  switch (data[1]) {
    case 1:  // read coils
    case 2:  // read discrete inputs
    case 3:  // read holding registers
    case 4:  // read input registers
    case 5:  // write single coil
    case 6:  // write single register
    case 8:  // diagnostics
      return 8;
    case 7:   // read exception status
    case 11:  // get comm event counter
    case 12:  // get comm event log
    case 17:  // report server id
      return 4;
    case 15:  // write multiple coils
    case 16:  // write multiple registers
      return size < 7 ? 0 : 9 + static_cast<std::size_t>(data[6]);
    case 22:  // mask write register
      return 10;
    case 23:  // read/write multiple registers
      return size < 11 ? 0 : 13 + static_cast<std::size_t>(data[10]);
    default:
      return 0;
  }
}

std::vector<std::uint8_t> spoil_reply(std::vector<std::uint8_t> reply, SimFault fault) {
  switch (fault) {
    case SimFault::bad_crc:
      if (reply.size() >= 2) {
        reply[reply.size() - 2] ^= 0xFF;
        reply[reply.size() - 1] ^= 0xFF;
      }
      break;
    case SimFault::short_frame:
      reply.resize(reply.size() / 2);
      break;
    default:
      break;
  }
  return reply;
}

}  // namespace tq580sim
