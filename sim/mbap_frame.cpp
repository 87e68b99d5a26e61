// Modbus TCP framing for the simulated gateway.
#include "mbap_frame.h"

#include <cstdint>

#include "host/modbus_crc.h"

namespace tq580sim {

namespace {

// Converts between Modbus TCP and RTU so that a reply built as RTU can answer a TCP request. The
// end of a request is found from its header, its first six bytes are swapped for a CRC, and the
// reply goes back the other way under the request's transaction id.
constexpr std::size_t kMaxLength = 254;  // unit id and the longest PDU

}  // namespace

std::size_t mbap_request_length(const std::uint8_t* data, std::size_t size) {
  if (size < kMbapHeader) return 0;
  const std::size_t length = std::size_t{data[4]} << 8 | data[5];
  // The length field counts from the unit id, so 2 is the least: unit id and function code.
  if (data[2] != 0 || data[3] != 0 || length < 2 || length > kMaxLength) return SIZE_MAX;
  return 6 + length;
}

std::vector<std::uint8_t> mbap_to_rtu(const std::uint8_t* request, std::size_t size) {
  std::vector<std::uint8_t> rtu(request + 6, request + size);
  const std::uint16_t crc = modbus_crc16(rtu.data(), rtu.size());
  rtu.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  rtu.push_back(static_cast<std::uint8_t>(crc >> 8));
  return rtu;
}

std::vector<std::uint8_t> rtu_to_mbap(const std::vector<std::uint8_t>& reply,
                                      const std::uint8_t* request, SimFault fault) {
  if (reply.size() < 3) return {};
  const std::size_t pdu = reply.size() - 2;  // unit id and PDU, without the CRC
  std::uint16_t transaction = static_cast<std::uint16_t>(request[0] << 8 | request[1]);
  if (fault == SimFault::wrong_transaction) ++transaction;
  const std::size_t length = pdu;
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(transaction >> 8),
                                   static_cast<std::uint8_t>(transaction & 0xFF),
                                   0,
                                   0,
                                   static_cast<std::uint8_t>(length >> 8),
                                   static_cast<std::uint8_t>(length & 0xFF)};
  out.insert(out.end(), reply.begin(), reply.begin() + static_cast<long>(pdu));
  // Index 8 follows the 7 header bytes and the function code.
  if (fault == SimFault::bad_crc && out.size() > 8) out[8] ^= 0x02;  // the byte count
  // The length field keeps its full value, so it announces more bytes than follow.
  if (fault == SimFault::short_frame) out.resize(out.size() / 2);
  return out;
}

}  // namespace tq580sim
