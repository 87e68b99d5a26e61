// The runner reads records as the plug-in writes them: its table of record layouts against the
// plug-in's own record type, and the channels it reads from the history against those a tq580
// checks.
#include "runner/device/record_layout.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <cstddef>
#include <memory>

#include "runner/history/history_query.h"
#include "tq580/tq580_data.h"

namespace {

TEST(RecordLayout, Tq580MatchesThePluginsRecord) {
  const RecordLayout* layout = record_layout("tq580");
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(layout->size, sizeof(TQ580_Data_t));
  EXPECT_EQ(layout->data_id_offset, offsetof(TQ580_Data_t, data_id));
  EXPECT_EQ(layout->words_offset, offsetof(TQ580_Data_t, regs));
  EXPECT_EQ(layout->word_count, sizeof(TQ580_Data_t::regs) / sizeof(TQ580_Data_t::regs[0]));
  EXPECT_EQ(layout->stamp_offset, offsetof(TQ580_Data_t, ttime));
  EXPECT_EQ(layout->stamp_offset + sizeof(ttime_t), layout->size);
}

TEST(RecordLayout, AnUnknownTypeHasNone) { EXPECT_EQ(record_layout("tq990"), nullptr); }

// The same settings give as many channels as the driver's own checks make
// (tests/plugin/channels_test.cpp): 3N+1, within the register block.
TEST(HistoryChannels, AreTheChannelsATq580Checks) {
  const struct {
    const char* settings;
    std::size_t channels;
  } cases[] = {
      {"{}", 13},
      {R"({"appSetting": {}})", 13},
      {R"({"appSetting": {"number": null}})", 13},
      {R"({"appSetting": "4"})", 13},
      {R"({"appSetting": {"number": "2"}})", 7},
      {R"({"appSetting": {"number": 2}})", 7},
      {R"({"appSetting": {"number": "0"}})", 1},
      {R"({"appSetting": {"number": "-1"}})", 0},
      {R"({"appSetting": {"number": "16"}})", 49},
      {R"({"appSetting": {"number": "17"}})", 49},
      {R"({"appSetting": {"number": "2147483647"}})", 49},
      {R"({"appSetting": {"number": "-2147483648"}})", 0},
  };
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    DeviceConfig device;
    device.type = "tq580";
    const std::string text = c.settings;
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &device.settings, nullptr));
    EXPECT_EQ(checked_channel_count(device), c.channels);
    device.type = "tq990";
    EXPECT_EQ(checked_channel_count(device), 0U) << "a type this runner does not know";
  }
}

}  // namespace
