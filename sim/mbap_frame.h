// Modbus TCP framing as the simulated gateway sees it: where a request ends in a connection's
// bytes, and a unit's RTU reply carried under the request's MBAP header, spoilt by a fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim_fault.h"

namespace tq580sim {

constexpr std::size_t kMbapHeader = 7;  // transaction id, protocol id, length, unit id

// The length of the request at the start of the buffer: 0 while its header is not in yet, and
// SIZE_MAX when the header is none (protocol id other than 0, a length no request has): the
// connection is out of step.
std::size_t mbap_request_length(const std::uint8_t* data, std::size_t size);

// The request as an RTU frame (unit id, PDU, CRC), for the unit's RTU reply to be made from.
std::vector<std::uint8_t> mbap_to_rtu(const std::uint8_t* request, std::size_t size);

// The RTU reply (with its CRC) under the request's header: the transaction id the same (another
// with wrong_transaction), the byte count spoilt with bad_crc (a frame without a CRC shows damage
// that way), the whole cut in half with short_frame.
std::vector<std::uint8_t> rtu_to_mbap(const std::vector<std::uint8_t>& reply,
                                      const std::uint8_t* request, SimFault fault);

}  // namespace tq580sim
