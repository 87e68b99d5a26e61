// The runner's table of record layouts against the plug-in's own record type.
#include "runner/device/record_layout.h"

#include <gtest/gtest.h>

#include <cstddef>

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

}  // namespace
