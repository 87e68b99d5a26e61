// Reading a function-3 reply: how long a frame is from its first bytes, and what a whole one
// says, in the order that names a fault best.
#include "runner/line/rtu_reply.h"

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "runner_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using runner_test::reply;
using runner_test::with_crc;

TEST(RtuReply, LengthIsToldFromTheFirstBytes) {
  struct Case {
    const char* name;
    Bytes frame;
    // Entry n is the length expected when n bytes have been read, so a list may hold at most one
    // entry more than its frame has bytes; a longer one would let the call read past the buffer.
    std::vector<std::size_t> lengths;  // frame_length after 0, 1, 2, ... bytes
  };
  // Three words make 3 header bytes, 6 of data and 2 of CRC: 11, known once the byte count is in.
  // An exception is 5 from its second byte on. For another function the length is just the bytes
  // seen so far, and a byte count of 255 gives 3 + 255 + 2 = 260.
  const std::vector<Case> cases = {
      {"three words", reply(7, {1, 2, 3}), {2, 2, 3, 11, 11, 11, 11, 11, 11, 11, 11, 11}},
      {"exception", with_crc({7, 0x83, 0x02}), {2, 2, 5, 5, 5, 5}},
      {"another function ends where it is seen", with_crc({7, 0x04, 0x02, 0, 1}), {2, 2, 2, 3}},
      {"a byte count of 255", {7, 0x03, 0xFF}, {2, 2, 3, 260}},
  };
  for (const Case& c : cases) {
    for (std::size_t size = 0; size < c.lengths.size(); ++size) {
      EXPECT_EQ(rtu_reply::frame_length(c.frame.data(), size), c.lengths[size])
          << c.name << " after " << size << " bytes";
    }
  }
}

TEST(RtuReply, AWholeFrameIsTheAnswerOrNamesItsFault) {
  Bytes spoilt_crc = reply(7, {0x1234, 0xFFFF});
  // One flipped bit in the CRC itself leaves address, function and data as they were, so only the
  // CRC can give the fault.
  spoilt_crc.back() ^= 0x01;
  Bytes spoilt_address = reply(7, {0x1234, 0xFFFF});
  spoilt_address[0] = 8;  // the CRC no longer matches either: a wire fault first
  struct Case {
    const char* name;
    Bytes frame;
    // 0 for an answer, else the libmodbus errno that check returns.
    int error;
  };
  // Each frame is checked as a reply from unit 7 to a request for two words. Those built by reply
  // or with_crc carry a matching CRC, so the fault lies in their content. Five data bytes would
  // halve to two words in integer division, so the byte count itself must be compared. Two bytes
  // cannot even hold a CRC behind an address, and count as bad data, not a bad CRC.
  const std::vector<Case> cases = {
      {"the answer", reply(7, {0x1234, 0xFFFF}), 0},
      {"bad CRC", spoilt_crc, EMBBADCRC},
      {"a spoilt address is a bad CRC", spoilt_address, EMBBADCRC},
      {"another unit's answer", reply(8, {0x1234, 0xFFFF}), EMBBADSLAVE},
      {"an answer from address 0", reply(0, {0x1234, 0xFFFF}), EMBBADSLAVE},
      {"illegal data address", with_crc({7, 0x83, 0x02}), EMBXILADD},
      {"slave device busy", with_crc({7, 0x83, 0x06}), EMBXSBUSY},
      {"exception code 0", with_crc({7, 0x83, 0x00}), EMBBADEXC},
      {"exception code 99", with_crc({7, 0x83, 99}), EMBBADEXC},
      {"another function's exception", with_crc({7, 0x84, 0x02}), EMBBADDATA},
      {"another function", with_crc({7, 0x04, 0x04, 0x12, 0x34, 0xFF, 0xFF}), EMBBADDATA},
      {"one word where two were asked", reply(7, {0x1234}), EMBBADDATA},
      {"three words where two were asked", reply(7, {0x1234, 0xFFFF, 0}), EMBBADDATA},
      {"a byte count of five where two words were asked",
       with_crc({7, 0x03, 0x05, 0x12, 0x34, 0xFF, 0xFF, 0x00}), EMBBADDATA},
      {"a byte more than its byte count says",
       with_crc({7, 0x03, 0x04, 0x12, 0x34, 0xFF, 0xFF, 0x00}), EMBBADDATA},
      {"two bytes", {7, 0x04}, EMBBADDATA},
  };
  for (const Case& c : cases) {
    // The filler differs from both words of the good answer, so a write on a failed check shows
    // up.
    std::array<std::uint16_t, 2> words{0xDEAD, 0xDEAD};
    EXPECT_EQ(rtu_reply::check(c.frame.data(), c.frame.size(), 7, 2, words.data()), c.error)
        << c.name;
    const std::array<std::uint16_t, 2> expected =
        c.error == 0 ? std::array<std::uint16_t, 2>{0x1234, 0xFFFF}
                     : std::array<std::uint16_t, 2>{0xDEAD, 0xDEAD};
    EXPECT_EQ(words, expected) << c.name << ": only an answer writes the words";
  }
}

}  // namespace
