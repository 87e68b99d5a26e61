// The reply to a Modbus "read holding registers" request (function 3) as an RTU frame: how long
// it is, told from its first bytes as they come in, and what a whole one says.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rtu_reply {

// Address, function, byte count, at most 255 data bytes, CRC.
constexpr std::size_t kMaxFrame = 3 + 255 + 2;

// The length of the frame that starts with these size bytes, as far as they tell: more than size
// while the frame needs more to be told or to be whole. A function other than 3 or an exception
// ends the frame where its length can no longer be told.
std::size_t frame_length(const std::uint8_t* frame, std::size_t size);

// A whole frame of frame_length() bytes as the answer of slave to a read of count registers: 0,
// with the words in out (first register first), or the libmodbus error number that names what
// is wrong (EMBBADCRC, EMBBADSLAVE, EMBBADDATA, an exception's, EMBBADEXC).
int check(const std::uint8_t* frame, std::size_t size, int slave, int count, std::uint16_t* out);

}  // namespace rtu_reply
