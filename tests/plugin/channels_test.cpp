// The temperature channels of a tq580 device: how "number" sets their count, and the threshold
// check each completed cycle makes for each of them.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/plugin/test_device.h"

namespace {

// The checks a cycle over words should make for channels 1..count, in order.
std::vector<std::string> expected_checks(const std::vector<std::uint16_t>& words, int count) {
  std::vector<std::string> checks;
  for (int c = 1; c <= count; ++c) {
    checks.push_back("threshold value_" + std::to_string(c) + " [温度] " +
                     format_float(static_cast<float>(words[static_cast<std::size_t>(c - 1)])) +
                     " " + std::to_string(c));
  }
  return checks;
}

std::vector<std::string> threshold_texts(const RecordingController& recorder) {
  std::vector<std::string> out;
  for (const auto& call : recorder.named("threshold ")) out.push_back(call.text);
  return out;
}

TEST(Channels, NumberSetsThreeTimesItPlusOneChannelsWithinTheRegisterBlock) {
  const struct {
    const char* number;
    int channels;
  } cases[] = {
      {nullptr, 13},  // the default count 4
      {"-1", 0},
      {"0", 1},
      {"4", 13},
      {"16", 49},
      {"17", 49},
      {"2147483647", 49},
      {"-715827883", 0},   // 3N+1 is exactly the lowest int
      {"-715827884", 0},   // 3N+1 lies below the int range
      {"-2147483648", 0},
  };
  const auto words = sample_words(11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number ? c.number : "no number");
    TestTQ580 device(3);
    Json::Value settings(Json::objectValue);
    if (c.number) settings["appSetting"]["number"] = c.number;
    CoutCapture out;
    device.InitSetting(settings);

    ASSERT_EQ(device.poll(words), 0);

    EXPECT_EQ(threshold_texts(*device.recorder), expected_checks(words, c.channels));
    // The channel checks are the device's own, run between Reset and the batch rules.
    const auto texts = device.recorder->texts();
    const auto checks = static_cast<std::size_t>(
        std::find(texts.begin(), texts.end(), "checks") - texts.begin());
    const auto after_checks = checks + 1 + static_cast<std::size_t>(c.channels);
    ASSERT_LT(after_checks, texts.size());
    ASSERT_GT(checks, 0u);
    EXPECT_EQ(texts[checks - 1], "reset");
    EXPECT_EQ(texts[after_checks], "batch 0");
    EXPECT_EQ(slice(device.record(), 4, 101), word_bytes(words));  // the checks leave it as is
  }
}

TEST(Channels, ChannelValuesAreTheUnsignedWordsIncludingTheExtremes) {
  TestTQ580 device;
  const auto words = sample_words();
  CoutCapture out;
  device.poll(words);
  const auto checks = threshold_texts(*device.recorder);
  ASSERT_EQ(checks.size(), 13u);
  EXPECT_EQ(checks[0], "threshold value_1 [温度] 0 1");
  EXPECT_EQ(checks[1], "threshold value_2 [温度] 65535 2");
  EXPECT_EQ(checks[2], "threshold value_3 [温度] 32768 3");
}

TEST(Channels, ARecordRestoredFromTheCacheIsCheckedTheSameWay) {
  TestTQ580 device;
  device.number_ = 16;
  const auto words = sample_words(21);
  TQ580_Data_t copy{};
  std::memcpy(copy.regs, words.data(), sizeof copy.regs);
  CoutCapture out;
  ASSERT_EQ(device.LoadFromCache(reinterpret_cast<const unsigned char*>(&copy),
                                 static_cast<int>(sizeof copy)), 1);
  EXPECT_EQ(threshold_texts(*device.recorder), expected_checks(words, 49));
}

}  // namespace
