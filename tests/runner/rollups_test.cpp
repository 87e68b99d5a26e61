// The history's hourly rollups against a brute-force reference over the raw rows the file holds:
// each closed hour's count, lowest, highest and mean of each channel's scaled value, across an
// hour split by a restart, a stop that outlasts its hour, missing polls, a refused batch, a record
// stamped after its hour closed, and a file that had records before it kept rollups.
#include "runner/history/hourly_rollups.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "runner/history/history.h"
#include "tests/support/history_peek.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr std::int64_t kHour = 3600;
// An hour's start, as the rollups count hours.
constexpr std::int64_t kStart = 1797800400;
static_assert(kStart % kHour == 0);

const std::vector<ChannelSet> kSets = {
    {12, 4, 0.1, "°C", {"机房温度1", "", "", ""}},
    {13, 13, 1.0, "", std::vector<std::string>(13)},
};

// A record of the data id whose words follow from t, so that every channel moves differently.
RecordRow record_at(std::uint32_t data_id, std::int64_t t) {
  std::string bytes(109, '\0');
  std::memcpy(&bytes[0], &data_id, 4);
  for (int c = 0; c < 49; ++c) {
    const auto word = static_cast<std::uint16_t>((t * (c + 3) + data_id * 7) % 997 + 100 * c);
    std::memcpy(&bytes[4 + 2 * static_cast<std::size_t>(c)], &word, 2);
  }
  return {data_id, t, bytes};
}

struct Rollup {
  std::int64_t count = 0;
  double min = 0, max = 0, mean = 0;
};
using Key = std::tuple<std::uint32_t, std::int64_t, std::string>;  // data id, hour, channel

// Every hour the raw rows of each set hold, computed from them alone.
std::map<Key, Rollup> reference(const std::string& db) {
  std::map<Key, std::vector<double>> values;
  test_support::HistoryPeek peek(db);
  for (const auto& row : peek.rows("SELECT data_id, time, record FROM records")) {
    const auto data_id = static_cast<std::uint32_t>(std::stoul(row[0]));
    const std::int64_t t = std::stoll(row[1]);
    for (const ChannelSet& set : kSets) {
      if (set.data_id != data_id) continue;
      for (std::size_t c = 0; c < set.channels; ++c) {
        std::uint16_t word;
        std::memcpy(&word, row[2].data() + 4 + 2 * c, 2);
        const auto v = static_cast<double>(static_cast<float>(word * set.scale));
        const std::int64_t hour = t - ((t % kHour) + kHour) % kHour;
        values[{data_id, hour, "value_" + std::to_string(c + 1)}].push_back(v);
      }
    }
  }
  std::map<Key, Rollup> out;
  for (const auto& [key, vs] : values) {
    Rollup r{static_cast<std::int64_t>(vs.size()), vs[0], vs[0], 0};
    for (const double v : vs) {
      r.min = std::min(r.min, v);
      r.max = std::max(r.max, v);
      r.mean += v;
    }
    r.mean /= static_cast<double>(vs.size());
    out[key] = r;
  }
  return out;
}

std::map<Key, Rollup> stored(const std::string& db) {
  std::map<Key, Rollup> out;
  test_support::HistoryPeek peek(db);
  for (const auto& row :
       peek.rows("SELECT data_id, hour, key, count, min, max, mean FROM rollups")) {
    out[{static_cast<std::uint32_t>(std::stoul(row[0])), std::stoll(row[1]), row[2]}] =
        Rollup{std::stoll(row[3]), std::stod(row[4]), std::stod(row[5]), std::stod(row[6])};
  }
  return out;
}

// Saves the records of both devices from t to end (excluded), one every step seconds, in batches
// of the given size; skip(t) leaves a poll out, as a failed one gives no record.
template <typename Skip>
void poll(History& history, std::int64_t t, std::int64_t end, std::int64_t step,
          std::size_t batch_size, Skip skip) {
  HistoryBatch batch;
  for (; t < end; t += step) {
    for (const ChannelSet& set : kSets) {
      if (!skip(set.data_id, t)) batch.records.push_back(record_at(set.data_id, t));
    }
    if (batch.records.size() >= batch_size) {
      ASSERT_TRUE(history.save_batch(std::move(batch)).saved);
      batch = {};
    }
  }
  if (!batch.records.empty()) {
    ASSERT_TRUE(history.save_batch(std::move(batch)).saved);
  }
}

void expect_closed_hours_match(const std::string& db, std::int64_t newest) {
  const auto want = reference(db);
  const auto got = stored(db);
  std::size_t closed = 0;
  for (const auto& [key, r] : want) {
    const std::int64_t hour = std::get<1>(key);
    SCOPED_TRACE("data id " + std::to_string(std::get<0>(key)) + ", hour +" +
                 std::to_string((hour - kStart) / kHour) + ", " + std::get<2>(key));
    const auto found = got.find(key);
    if (hour + kHour + HourlyRollups::kCloseAfter > newest) {
      EXPECT_EQ(found, got.end()) << "an open hour is written";
      continue;
    }
    ++closed;
    ASSERT_NE(found, got.end()) << "a closed hour is missing";
    EXPECT_EQ(found->second.count, r.count);
    // the file's values are read back as 15 digits of text
    EXPECT_NEAR(found->second.min, r.min, 1e-9 * std::max(1.0, std::fabs(r.min)));
    EXPECT_NEAR(found->second.max, r.max, 1e-9 * std::max(1.0, std::fabs(r.max)));
    EXPECT_NEAR(found->second.mean, r.mean, 1e-9 * std::max(1.0, std::fabs(r.mean)));
  }
  EXPECT_GT(closed, 0u);
  for (const auto& [key, r] : got) {
    EXPECT_EQ(want.count(key), 1u) << "a row without records";
  }
}

TEST(HourlyRollups, EachClosedHourIsItsRawRecordsAcrossRestartsGapsAndRefusals) {
  test_support::TempDir dir;
  const std::string db = dir.file("h.sqlite");
  const auto every_eleventh = [](std::uint32_t, std::int64_t t) { return t % 11 == 0; };
  // A file that held records before it kept rollups: its closed hours are written from them.
  {
    History history(db);
    poll(history, kStart - 1800, kStart + 600, 7, 50, every_eleventh);
  }
  {
    History history(db);
    history.roll_up(kSets);
    // device 13 is silent for 20 minutes of the second hour
    poll(history, kStart + 600, kStart + kHour + 1500, 5, 37, [](std::uint32_t id, std::int64_t t) {
      return (id == 13 && t > kStart + kHour + 300 && t < kStart + kHour + 1500) || t % 13 == 0;
    });
    // a batch the file refuses (at its alarm change, after its records) leaves nothing of it in
    // the rollups
    ASSERT_EQ(test_support::change_file(db,
                                        "CREATE TRIGGER refuse BEFORE INSERT ON alarm_events"
                                        " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"),
              "");
    HistoryBatch refused;
    for (std::int64_t t = kStart + kHour + 1500; t < kStart + kHour + 1600; t += 5) {
      refused.records.push_back(record_at(12, t));
    }
    refused.alarms.push_back(AlarmRow{12, kStart + kHour + 1595, "value_1",
                                      AlarmChange{"value_1", "温度", 315.0f, 300.0f, 2, true}, 0});
    ASSERT_FALSE(history.save_batch(std::move(refused)).saved);
    ASSERT_EQ(test_support::change_file(db, "DROP TRIGGER refuse"), "");
    poll(history, kStart + kHour + 1600, kStart + 2 * kHour + 1200, 3, 64,
         [](std::uint32_t, std::int64_t) { return false; });
  }
  // a restart inside the hour: the hour goes on from the records before the stop
  {
    History history(db);
    history.roll_up(kSets);
    poll(history, kStart + 2 * kHour + 1300, kStart + 2 * kHour + 2400, 3, 64,
         [](std::uint32_t, std::int64_t) { return false; });
  }
  // a stop that outlasts its hour: that hour is written when the records go on two hours later
  const std::int64_t newest = kStart + 4 * kHour + 2000;
  {
    History history(db);
    history.roll_up(kSets);
    poll(history, kStart + 4 * kHour + 100, newest + 1, 9, 20, every_eleventh);
    // a record stamped after its hour closed (the clock set back) goes into its hour's rows
    HistoryBatch late;
    late.records.push_back(record_at(12, kStart + kHour + 1234));
    ASSERT_TRUE(history.save_batch(std::move(late)).saved);
  }
  expect_closed_hours_match(db, newest);
  // the hour before the first, the three after it, and not the one still open
  EXPECT_EQ(test_support::peek_integer(db, "SELECT count(DISTINCT hour) FROM rollups"), 4);
}

TEST(HourlyRollups, RollupsTheFileRefusesLoseNoRecordAndAreMadeFromThemLater) {
  test_support::TempDir dir;
  const std::string db = dir.file("h.sqlite");
  const auto none = [](std::uint32_t, std::int64_t) { return false; };
  {
    History history(db);
    history.roll_up(kSets);
    poll(history, kStart, kStart + 1800, 60, 10, none);
    ASSERT_EQ(test_support::change_file(db,
                                        "CREATE TRIGGER refuse BEFORE INSERT ON rollups"
                                        " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"),
              "");
    HistoryBatch closing;
    closing.records.push_back(record_at(12, kStart + kHour + 60));
    const SavedBatch saved = history.save_batch(std::move(closing));
    EXPECT_TRUE(saved.saved);
    EXPECT_NE(
        saved.rollups_refused.find(db + ": cannot keep the hourly rollups: refused by the test"),
        std::string::npos)
        << saved.rollups_refused;
    ASSERT_EQ(test_support::change_file(db, "DROP TRIGGER refuse"), "");
    poll(history, kStart + kHour + 120, kStart + kHour + 600, 60, 10, none);
  }
  EXPECT_EQ(test_support::peek_integer(db, "SELECT count(*) FROM rollups"), 0);
  {
    History history(db);
    history.roll_up(kSets);
    poll(history, kStart + 2 * kHour + 60, kStart + 2 * kHour + 120, 60, 10, none);
  }
  expect_closed_hours_match(db, kStart + 2 * kHour + 60);
}

TEST(HourlyRollups, RowsOlderThanTheKeepGoAndTheChannelsAreDescribed) {
  test_support::TempDir dir;
  const std::string db = dir.file("h.sqlite");
  {
    History history(db);
    history.roll_up(kSets, 2);
    poll(history, kStart, kStart + 4 * 24 * kHour, 600, 100,
         [](std::uint32_t, std::int64_t) { return false; });
  }
  const std::int64_t newest_hour = kStart + 4 * 24 * kHour - kHour;
  EXPECT_EQ(test_support::peek_integer(db, "SELECT min(hour) FROM rollups"),
            newest_hour - 2 * 24 * kHour);
  EXPECT_EQ(test_support::peek_text(
                db,
                "SELECT group_concat(key || ' ' || scale || ' ' || unit || ' ' || signal_name,"
                " '; ') FROM (SELECT * FROM channels WHERE data_id = 12 ORDER BY word)"),
            "value_1 0.1 °C 机房温度1; value_2 0.1 °C ; value_3 0.1 °C ; value_4 0.1 °C ");
  EXPECT_EQ(test_support::peek_integer(db, "SELECT count(*) FROM channels WHERE data_id = 13"), 13);
}

}  // namespace
