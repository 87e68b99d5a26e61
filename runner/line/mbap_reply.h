// The reply to a Modbus TCP "read holding registers" request: its MBAP header (transaction id,
// protocol id 0, length, unit id) and what a whole one says.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mbap_reply {

// Transaction id, protocol id, length, unit id.
constexpr std::size_t kHeader = 7;
// The longest length field a reply may carry: unit id, function, byte count, 255 data bytes.
constexpr std::size_t kMaxLength = 1 + 2 + 255;
constexpr std::size_t kMaxFrame = 6 + kMaxLength;

// The request's seven header bytes and its PDU (function 3, address, count): 12 bytes.
void request(std::uint16_t transaction, int unit, int address, int count, std::uint8_t* out);

// The length of the frame whose header is in frame (kHeader bytes), or 0 when the header cannot
// be one of a reply (protocol id other than 0, a length too short or too long).
std::size_t frame_length(const std::uint8_t* frame);
std::uint16_t transaction(const std::uint8_t* frame);

// A whole frame of frame_length() bytes as the answer of unit to a read of count registers: 0,
// with the words in out, or the libmodbus error number that names what is wrong (EMBBADSLAVE,
// EMBBADDATA, an exception's, EMBBADEXC). The transaction id is the caller's to compare.
int check(const std::uint8_t* frame, std::size_t size, int unit, int count, std::uint16_t* out);

}  // namespace mbap_reply
