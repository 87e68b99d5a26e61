// The host's poll helper around a tq580 device: a read that succeeds is published, a failed or
// malformed one goes to on_error and publishes nothing; a transaction left open stalls.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/poll.h"
#include "tests/plugin/test_device.h"

namespace {

// Runs whole polls through poll_once, and single halves through begin_poll and finish_poll,
// against a line that answers from a table or fails on demand. begin_poll opens a transaction and
// yields the device's request; finish_poll passes the words on to the device or, on a failure,
// goes to on_error. Both ways close the transaction, which the tests read from IsProcessing. What
// reached the host is read from the recorder.
TEST(HostPoll, ASuccessfulReadDeliversTheWordsAndPublishes) {
  TestTQ580 device(44);
  FakeLine line;
  line.words = sample_words(6);
  CoutCapture out;

  const LineResult result = poll_once(device, line, 5);

  EXPECT_TRUE(result.ok);
  ASSERT_EQ(line.reads.size(), 1u);
  // The slave number comes from the caller of poll_once, the address and count from the device's
  // own request.
  EXPECT_EQ(line.reads[0].slave, 5);
  EXPECT_EQ(line.reads[0].address, 0x4010);
  EXPECT_EQ(line.reads[0].count, 49);
  const auto published = device.recorder->named("publish");
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(slice(published[0].bytes, 4, 101), word_bytes(line.words));
  EXPECT_FALSE(device.IsProcessing());
}

TEST(HostPoll, AFailedReadGoesToOnErrorAndPublishesNothing) {
  TestTQ580 device(44);
  // Gives the record some content first, so that finding it unchanged after the failure means more
  // than finding it still zero.
  device.set_words(sample_words(2));
  const auto record = device.record();
  FakeLine line;
  line.answer = {false, "timeout"};

  // gtest captures the stdout descriptor, so text written through C stdio is caught as well;
  // CoutCapture sees std::cout alone.
  testing::internal::CaptureStdout();
  const LineResult result = poll_once(device, line, 5);
  const std::string printed = testing::internal::GetCapturedStdout();

  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.cause, "timeout");
  EXPECT_EQ(printed, "SPModbus get error\n");
  EXPECT_TRUE(device.recorder->texts().empty());
  EXPECT_EQ(device.record(), record);
  EXPECT_FALSE(device.data_ready_);
  EXPECT_FALSE(device.IsProcessing());
}

TEST(HostPoll, AResponseWithAnotherWordCountThanTheReadIsAFailedTransaction) {
  const auto words = sample_words(8);
  // Empty, one word, one too few, one too many and far too many; 49 would be accepted.
  for (const int count : {0, 1, 48, 50, 125}) {
    SCOPED_TRACE("count " + std::to_string(count));
    TestTQ580 device;
    const auto record = device.record();
    ASSERT_TRUE(begin_poll(device).has_value());
    std::vector<std::uint16_t> response(words);
    // Cuts or pads the 49 words: 48 drops the last one, 50 adds a single 0x1234 and 125 adds 76 of
    // them.
    response.resize(static_cast<std::size_t>(count), 0x1234);

    testing::internal::CaptureStdout();
    // The line itself reports success, so the count is the only thing wrong with this response.
    const int handled = finish_poll(device, LineResult{true, ""}, response.data(), count);
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(handled, 0);  // on_error's answer
    EXPECT_EQ(printed, "SPModbus get error\n");
    EXPECT_TRUE(device.recorder->texts().empty());
    EXPECT_EQ(device.record(), record);
    EXPECT_FALSE(device.IsProcessing());
  }
}

// The transaction's age runs on the monotonic clock from RefreshStatus; Reset ends it.
TEST(HostPoll, ATransactionIsStalledOnceOpenForThirtySeconds) {
  class Aged : public TestTQ580 {
   public:
    // Moves the start of the transaction back, which makes it older without the test having to
    // wait.
    void age(std::chrono::seconds by) { request_started_ -= by; }
  };
  Aged device;
  CoutCapture out;
  EXPECT_FALSE(device.IsStalled()) << "no transaction yet";
  ASSERT_TRUE(begin_poll(device).has_value());
  EXPECT_TRUE(device.IsProcessing());
  // An age of 29 seconds is still in time; the one second added next reaches the limit, and the
  // limit itself already counts as stalled.
  device.age(std::chrono::seconds(SMDSPDevice::kStallSeconds - 1));
  EXPECT_FALSE(device.IsStalled());
  device.age(std::chrono::seconds(1));
  EXPECT_TRUE(device.IsStalled());
  device.Reset();
  EXPECT_FALSE(device.IsProcessing());
  EXPECT_FALSE(device.IsStalled());
}

}  // namespace
