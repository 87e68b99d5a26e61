// The tq580 device as the provider makes it, its register poll and its handling of a response.
#include <memory>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "tests/plugin/test_device.h"
#include "tq580/tq580_provider.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// Drives one device by hand, with no line or host loop between the steps. RefreshStatus sets
// current_request_ to 1 and leaves a read to be taken; the tests then copy words into reg_buffer_
// themselves and call process_payload, which answers 0 when it takes them and 1 when the tag is
// not 1. Accepted words land in bytes 4 to 101 of the 109-byte record and the time stamp in bytes
// 102 to 108. The recorder shows which host calls a response led to.
TEST(Tq580Device, StartsWithAZeroRecordAndTheDriversDefaults) {
  TestTQ580 device;
  EXPECT_EQ(device.record(), std::vector<unsigned char>(109, 0));
  EXPECT_EQ(device.b_mode_, 1);
  EXPECT_TRUE(device.alarm_info_map_.empty());
  EXPECT_TRUE(device.signal_name_map_.empty());
  EXPECT_EQ(device.number_, 4);
  EXPECT_EQ(device.DeviceType(), "tq580");
  // Compares addresses, so DeviceType must hand out the member itself; an equal string held
  // elsewhere would fail here.
  EXPECT_EQ(&device.DeviceType(), &device.device_type_);
  EXPECT_EQ(device.baud_rate_, 4800);
  EXPECT_EQ(device.serial_option_, 2);
  EXPECT_FALSE(device.data_ready_);
}

TEST(Tq580Device, TheProviderMakesANewDeviceOnEveryCall) {
  const TQ580Provider provider;
  // The caller owns what create() returns, so each raw pointer goes straight into a unique_ptr.
  const std::unique_ptr<SMDSPDevice> first(provider.create());
  const std::unique_ptr<SMDSPDevice> second(provider.create());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first.get(), second.get());
  for (const auto* device : {first.get(), second.get()}) {
    EXPECT_NE(dynamic_cast<const TQ580*>(device), nullptr);
    EXPECT_EQ(device->DeviceType(), "tq580");
    EXPECT_EQ(device->baud_rate_, 4800);
    EXPECT_EQ(device->serial_option_, 2);
  }
}

TEST(Tq580Poll, RefreshStatusAsksForOneReadOf49RegistersFrom0x4010) {
  TestTQ580 device;
  EXPECT_FALSE(device.IsProcessing());
  EXPECT_EQ(device.RefreshStatus(), 1);
  EXPECT_TRUE(device.IsProcessing());  // the host's serial part ran
  EXPECT_EQ(device.current_request_, 1);
  const auto request = device.take_request();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->address, 0x4010);
  // 49 registers from 0x4010 reach up to and including 0x4040.
  EXPECT_EQ(request->count, 49);
  // Taking the request also removes it, so one RefreshStatus cannot lead to two reads.
  EXPECT_FALSE(device.take_request().has_value());
}

TEST(Tq580Poll, AResponseToThePollFillsTheRegisterBlockAndCompletesOneCycle) {
  TestTQ580 device(31);
  // Has to come before process_payload: it sets the tag to 1, without which the response would be
  // refused.
  device.RefreshStatus();
  const auto words = sample_words(4);
  std::memcpy(device.reg_buffer_, words.data(), 49 * sizeof(std::uint16_t));
  device.reg_buffer_[49] = 0x5A5A;  // beyond the block: must not be copied
  CoutCapture out;

  // The table and the count are the host's business; the words are taken whatever they say.
  EXPECT_EQ(device.process_payload(SPModbus::COILS, 0), 0);
  // 49 words of two bytes are 98 bytes, which is offsets 4 to 101 with both ends counted.
  EXPECT_EQ(slice(device.record(), 4, 101), word_bytes(words));
  EXPECT_EQ(slice(device.record(), 102, 108), stamp_bytes(device.last_update_));
  EXPECT_EQ(device.recorder->named("round").size(), 1u);
  // The tag stays at 1 after a finished cycle, which is why the second response below is taken
  // without another RefreshStatus.
  EXPECT_EQ(device.current_request_, 1);

  // Another seed changes words 3 to 48, so words left over from the first response would show in
  // the comparison.
  const auto next = sample_words(9);
  std::memcpy(device.reg_buffer_, next.data(), 49 * sizeof(std::uint16_t));
  EXPECT_EQ(device.process_payload(SPModbus::INPUT_REGISTERS, 1000), 0);
  EXPECT_EQ(slice(device.record(), 4, 101), word_bytes(next));
  EXPECT_EQ(device.recorder->named("round").size(), 2u);
}

TEST(Tq580Poll, AResponseWhileTheTagIsNotThePollIsRefused) {
  const ptime earlier = time_from_string("2024-03-01 10:00:00");
  struct Case {
    int tag;
    bool after_a_cycle;
  };
  // The tags on both sides of 1 and a negative one, on a new device and on one that already holds
  // a record from a finished cycle.
  const Case cases[] = {{0, false}, {2, false}, {-1, false}, {0, true}, {2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("tag " + std::to_string(c.tag) + (c.after_a_cycle ? " after a cycle" : ""));
    TestTQ580 device;
    CoutCapture out;
    if (c.after_a_cycle) {
      device.poll(sample_words(1));
      // A fixed time in the past makes a new stamp visible; one taken within the same second as
      // the first cycle could compare equal.
      device.last_update_ = earlier;
    }
    // Drops the calls noted by the cycle above, so the empty list expected below speaks for the
    // refused response alone.
    device.recorder->clear();
    const auto record = device.record();
    const bool ready = device.data_ready_;
    const auto last_update = device.last_update_;

    device.current_request_ = c.tag;
    const auto other = sample_words(3);
    std::memcpy(device.reg_buffer_, other.data(), 49 * sizeof(std::uint16_t));
    // Table and count fit the poll here, which leaves the tag as the one reason for the answer 1.
    EXPECT_EQ(device.process_payload(SPModbus::HOLDING_REGISTERS, 49), 1);

    EXPECT_EQ(device.record(), record);
    EXPECT_EQ(device.data_ready_, ready);
    EXPECT_EQ(device.last_update_, last_update);
    EXPECT_TRUE(device.recorder->texts().empty());
    EXPECT_EQ(device.current_request_, c.tag);
  }
}

}  // namespace
