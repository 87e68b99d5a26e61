// Restoring the record from the host's cache: only a copy of exactly the record's size is taken,
// and a taken copy completes a cycle with the time of the restore.
#include <climits>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "tests/plugin/test_device.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::second_clock;
using boost::posix_time::time_from_string;

// A cached record unlike anything the device holds: another data id, other words, and a stamp
// that is not the host's form of any time.
std::vector<unsigned char> cached_copy() {
  // Zeroed first, so that no byte of the copy is left undefined.
  TQ580_Data_t copy{};
  copy.data_id = 0xA1B2C3D4u;
  const auto words = sample_words(5);
  std::memcpy(copy.regs, words.data(), sizeof copy.regs);
  // The recognisable filler lets a test tell a stamp that was replaced from one that was kept.
  std::memset(&copy.ttime, 0xE7, sizeof copy.ttime);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&copy);
  // The raw 109 bytes of the struct: the data id at 0 to 3, the words at 4 to 101 and the time at
  // 102 to 108.
  return std::vector<unsigned char>(bytes, bytes + sizeof copy);
}

TEST(LoadFromCache, TakesOnlyACopyOfExactlyTheRecordsSize) {
  const ptime earlier = time_from_string("2024-03-01 10:00:00");
  struct Case {
    int size;
    bool taken;
  };
  // Besides empty and negative sizes, the cases miss the right size by one byte on either side.
  const Case cases[] = {{0, false},   {-1, false},  {-109, false}, {INT_MIN, false},
                        {108, false}, {110, false}, {109, true}};
  auto buffer = cached_copy();
  // The padding keeps the 110-byte case inside the buffer; the record's own 109 bytes stay as they
  // were.
  buffer.resize(256, 0xAB);
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    // A new device for each case, so that nothing carries over from the one before.
    TestTQ580 device(9);
    device.set_words(sample_words(1));
    device.last_update_ = earlier;
    const auto before = device.record();
    CoutCapture out;

    EXPECT_EQ(device.LoadFromCache(buffer.data(), c.size), c.taken ? 1 : 0);
    // A string cannot have a negative length, so those sizes go through the pointer form only.
    if (c.size >= 0) {
      const std::string as_string(buffer.begin(), buffer.begin() + c.size);
      EXPECT_EQ(device.LoadFromCache(as_string), c.taken ? 1 : 0);
    }

    if (c.taken) {
      // The comparison stops at byte 101 because the restore writes a new time after it.
      EXPECT_EQ(slice(device.record(), 0, 101), slice(buffer, 0, 101));
      EXPECT_TRUE(device.data_ready_);
      continue;
    }
    // A refused copy leaves no trace: record, flag and time stay, no call is recorded and nothing
    // is printed.
    EXPECT_EQ(device.record(), before);
    EXPECT_FALSE(device.data_ready_);
    EXPECT_EQ(device.last_update_, earlier);
    EXPECT_TRUE(device.recorder->texts().empty());
    EXPECT_TRUE(out.lines().empty());
    EXPECT_EQ(out.unterminated(), "");
  }
}

TEST(LoadFromCache, ATakenCopyKeepsItsDataAndGetsTheTimeOfTheRestore) {
  TestTQ580 device(9);
  const auto copy = cached_copy();
  CoutCapture out;
  // The clock counts whole seconds, so the restore may fall in the same second as either reading;
  // the comparisons below therefore allow equality.
  const auto before = second_clock::local_time();
  EXPECT_EQ(device.LoadFromCache(copy.data(), static_cast<int>(copy.size())), 1);
  const auto after = second_clock::local_time();

  const auto record = device.record();
  EXPECT_EQ(slice(record, 0, 101), slice(copy, 0, 101));  // data id of the copy included
  EXPECT_NE(slice(record, 102, 108), slice(copy, 102, 108));
  EXPECT_EQ(slice(record, 102, 108), stamp_bytes(device.last_update_));
  EXPECT_LE(before, device.last_update_);
  EXPECT_LE(device.last_update_, after);
  EXPECT_TRUE(device.data_ready_);
  EXPECT_EQ(device.round_state_, 1);

  const auto& recorder = *device.recorder;
  EXPECT_EQ(recorder.named("round").size(), 1u);
  EXPECT_EQ(recorder.named("checks").size(), 1u);
  EXPECT_EQ(recorder.named("batch").size(), 1u);
  // Fatal, unlike the checks above, because element 0 is read below.
  ASSERT_EQ(recorder.named("publish").size(), 1u);
  ASSERT_EQ(recorder.named("save").size(), 1u);
  // The published and saved bytes equal the finished record, so they carry the new time and not
  // the cached one.
  EXPECT_EQ(recorder.named("publish")[0].bytes, record);
  EXPECT_EQ(recorder.named("save")[0].bytes, record);
}

TEST(LoadFromCache, TheStringFormTakesEveryByteIncludingZeros) {
  // Nearly all bytes are zero, so a conversion that stops at the first zero would lose the two set
  // below, which both lie among the words.
  std::string cached(109, '\0');
  cached[5] = 'x';
  cached[100] = '\x7f';
  TestTQ580 device(9);
  device.set_words(sample_words(2));
  CoutCapture out;
  VDeviceInterface& host_view = device;
  EXPECT_EQ(host_view.LoadFromCache(cached), 1);
  // The end iterator is exclusive while slice includes its last index, so both cover 102 bytes.
  const std::vector<unsigned char> expected(cached.begin(), cached.begin() + 102);
  EXPECT_EQ(slice(device.record(), 0, 101), expected);
  EXPECT_EQ(device.recorder->named("publish").size(), 1u);
}

}  // namespace
