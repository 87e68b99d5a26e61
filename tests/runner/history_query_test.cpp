// The history's range queries as the web API makes them: a range read in short reads gives each
// of its rows once, in order, whether a read ends inside the range, at its edges or beyond it.
#include "runner/history/history_query.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runner/history/history.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr std::uint32_t kDataId = 12;

// A record whose first channel is its number n, saved at second n.
RecordRow row(std::uint32_t data_id, std::uint32_t n) {
  std::string bytes(109, '\0');
  bytes[0] = static_cast<char>(data_id);
  bytes[4] = static_cast<char>(n & 0xff);
  bytes[5] = static_cast<char>((n >> 8) & 0xff);
  return {data_id, n, bytes};
}

TEST(HistoryQuery, ARangeReadInShortReadsGivesEachOfItsRowsOnceInOrder) {
  test_support::TempDir dir;
  const std::string db = dir.file("h.sqlite");
  // Three times as many rows as one read takes, and more, with another data id's rows between
  // them, so that reads end at every kind of place.
  constexpr std::uint32_t kRows = 3 * 4096 + 7;
  {
    History history(db);
    HistoryBatch batch;
    for (std::uint32_t n = 1; n <= kRows; ++n) {
      batch.records.push_back(row(kDataId, n));
      if (n % 3 == 0) batch.records.push_back(row(kDataId + 1, n));
    }
    ASSERT_TRUE(history.save_batch(batch).saved);
  }
  struct Range {
    std::uint32_t from, to;  // seconds, both included
  };
  for (const Range r : {Range{1, kRows}, Range{4000, 4200}, Range{4096, 8193}, Range{12000, 20000},
                        Range{kRows, kRows}, Range{kRows + 1, kRows + 100}}) {
    SCOPED_TRACE(std::to_string(r.from) + "-" + std::to_string(r.to));
    const HistoryRange range =
        HistoryReader(db).query(kDataId, r.from * 1000LL, r.to * 1000LL, 1, 10 * kRows);
    std::vector<float> expected;
    std::vector<std::int64_t> times;
    for (std::uint32_t n = r.from; n <= r.to && n <= kRows; ++n) {
      expected.push_back(static_cast<float>(n));
      times.push_back(n * 1000LL);
    }
    EXPECT_FALSE(range.downsampled);
    EXPECT_EQ(range.rows, expected.size());
    ASSERT_EQ(range.series.size(), 1u);
    EXPECT_EQ(range.series[0].values, expected);
    EXPECT_EQ(range.series[0].t_ms, times);
  }
}

}  // namespace
