// Modbus RTU framing as the simulated unit sees it: where a request ends on the line, and how a
// fault spoils a reply on its way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tq580_simulator.h"

namespace tq580sim {

// The length of the request at the start of the buffer, as far as its function code tells it;
// 0 while it cannot be told yet (too few bytes) or at all (a function whose requests only the
// silence after them delimits).
std::size_t request_length(const std::uint8_t* data, std::size_t size);

// The bytes a unit in the given fault puts on the line for a correct reply: bad_crc alters both
// CRC bytes, short_frame keeps the first half; every other fault leaves the reply as it is.
std::vector<std::uint8_t> spoil_reply(std::vector<std::uint8_t> reply, SimFault fault);

}  // namespace tq580sim
