// The history's retention on files filled through the history's own writer with stamps spread
// over 60 days: exactly the records past keep_days go, but each data id's last one, the alarm
// state and the outbox; the file stays flat across a second fill; an older file is brought up to
// date with every row and is told to grow until it is vacuumed.
#include "runner/history/history_retention.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner/history/history.h"
#include "runner/history/history_writer.h"
#include "runner/mqtt/mqtt_outbox.h"
#include "tests/support/history_peek.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::HistoryPeek;

constexpr std::int64_t kDay = 24 * 60 * 60;
constexpr int kKeepDays = 30;
// One record a device every this many seconds.
constexpr std::int64_t kEvery = 600;

// A record as a device saves it: its data id, words that differ from one record to the next,
// and a time stamp.
std::string record_of(std::uint32_t data_id, std::int64_t time) {
  std::string record(109, '\0');
  std::memcpy(&record[0], &data_id, sizeof data_id);
  for (std::size_t w = 0; w < 49; ++w) {
    const auto word =
        static_cast<std::uint16_t>(200 + (time / kEvery + static_cast<std::int64_t>(w)) % 100);
    std::memcpy(&record[4 + 2 * w], &word, sizeof word);
  }
  std::memcpy(&record[102], &time, 7);
  return record;
}

// What a fill wrote, by data id: the stamps of its records.
using Written = std::map<std::uint32_t, std::vector<std::int64_t>>;

// What a fill writes besides the records: the alarm state and messages for the broker, each
// made by a report of its own.
struct Extras {
  bool alarm = false;    // a raised alarm and a count toward the next one, of data id 1
  int outbox_every = 0;  // a message for the broker every so many records of data id 1
};

// Fills the history through its writer: data ids 1-3 over the 60 days before now, data id 4 only
// over its first 15 days (all of it past keep_days), data id 5 with one record 59 days back.
Written fill(History& history, std::int64_t now, Extras extras = {}) {
  Written written;
  HistoryWriter::Outbox outbox;
  outbox.row = [](const Event& e, bool) -> std::optional<OutboxRow> {
    const auto* record = std::get_if<RecordEvent>(&e);
    if (record == nullptr || record->time != "to the broker") return std::nullopt;
    OutboxRow row;
    row.topic = "smd/1/record";
    row.payload = "{\"data_id\":1}";
    return row;
  };
  HistoryWriter writer(
      history, [](CommittedReports) {}, outbox);
  const auto report = [&](std::uint32_t data_id, std::int64_t time, bool to_broker) {
    CallReport call;
    call.row = RecordRow{data_id, time, record_of(data_id, time)};
    RecordEvent e;
    e.device.data_id = data_id;
    if (to_broker) e.time = "to the broker";
    call.events.emplace_back(std::move(e));
    writer.queue(std::move(call));
    written[data_id].push_back(time);
  };
  const std::int64_t start = now - 60 * kDay;
  std::int64_t n = 0;
  for (std::int64_t t = start; t < now; t += kEvery, ++n) {
    for (std::uint32_t id = 1; id <= 3; ++id) {
      report(id, t, id == 1 && extras.outbox_every > 0 && n % extras.outbox_every == 0);
    }
    if (t < start + 15 * kDay) report(4, t, false);
  }
  report(5, now - 59 * kDay, false);
  if (extras.alarm) {
    CallReport raise;
    const AlarmChange change{"value_1", "温度", 315.0f, 300.0f, 2, true};
    raise.alarms.push_back(AlarmRow{1, now - 50 * kDay, change.key, change, 0});
    raise.alarms.push_back(AlarmRow{1, now - 50 * kDay, "value_2", std::nullopt, 2});
    writer.queue(std::move(raise));
  }
  return written;
}

// A file made by sql, as an earlier smdhost made it; SQLite's message, or "".
std::string make_file(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  char* error = nullptr;
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  return message;
}

std::int64_t file_size(const std::string& path) {
  return static_cast<std::int64_t>(std::filesystem::file_size(path));
}

class HistoryRetentionTest : public testing::Test {
 protected:
  HistoryRetention::Swept sweep(History& history, std::int64_t now) {
    HistoryRetention retention(history, db_, {kKeepDays, std::nullopt},
                               [this](HistoryNotice n) { notices_.push_back(n); });
    return retention.sweep(now);
  }

  test_support::TempDir temp_;
  const std::string db_ = temp_.file("h.sqlite");
  const std::int64_t now_ = static_cast<std::int64_t>(std::time(nullptr));
  std::vector<HistoryNotice> notices_;
};

TEST_F(HistoryRetentionTest, RemovesExactlyTheRecordsPastKeepDaysButEachLastAndTheAlarmsAndOutbox) {
  const std::int64_t cutoff = now_ - kKeepDays * kDay;
  Written written;
  std::int64_t old_written = 0, young_written = 0;
  {
    History history(db_);
    const auto outbox = open_history_outbox(history, db_);
    written = fill(history, now_, {true, 500});
    HistoryPeek before(db_);
    const auto outbox_rows = before.integer("SELECT count(*) FROM mqtt_outbox");
    ASSERT_GT(outbox_rows.value_or(0), 10) << before.error();
    for (const auto& [id, times] : written) {
      for (const std::int64_t t : times) (t < cutoff ? old_written : young_written) += 1;
    }

    const HistoryRetention::Swept swept = sweep(history, now_);
    // data ids 4 and 5 keep their last records, which are past keep_days
    EXPECT_EQ(swept.old_records, old_written - 2);
    EXPECT_EQ(swept.capped_records, 0);

    HistoryPeek peek(db_);
    EXPECT_EQ(peek.integer("SELECT count(*) FROM records WHERE time >= " + std::to_string(cutoff)),
              young_written);
    EXPECT_EQ(peek.rows("SELECT data_id, time FROM records WHERE time < " + std::to_string(cutoff) +
                        " ORDER BY data_id"),
              (std::vector<std::vector<std::string>>{{"4", std::to_string(written[4].back())},
                                                     {"5", std::to_string(written[5].back())}}));
    for (std::uint32_t id = 1; id <= 5; ++id) {
      const auto last = history.last_saved_record(id);
      ASSERT_TRUE(last) << "data id " << id;
      EXPECT_EQ(last->unix_seconds, written[id].back()) << "data id " << id;
      EXPECT_TRUE(last->bytes == record_of(id, written[id].back())) << "data id " << id;
    }
    EXPECT_EQ(history.active_alarms(1).count("value_1"), 1u);
    EXPECT_EQ(history.pending_alarms(1), (std::map<std::string, int>{{"value_2", 2}}));
    EXPECT_EQ(history.alarm_events(1).size(), 1u);
    EXPECT_EQ(peek.integer("SELECT count(*) FROM mqtt_outbox"), outbox_rows);
    EXPECT_EQ(peek.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(peek.error(), "");
    // a second sweep finds nothing more
    EXPECT_EQ(sweep(history, now_).old_records, 0);
  }
  EXPECT_TRUE(notices_.empty()) << "a new file gives its pages back, and no cap is set";
}

// A cap below what is never removed: the cap takes every record but each data id's last one, and
// then says, once, that the file stays over it; a cap the records alone exceed says only that it
// takes young records.
TEST_F(HistoryRetentionTest, ACapThatWhatIsNeverRemovedExceedsIsToldOnce) {
  struct Case {
    std::int64_t max_bytes;
    std::vector<HistoryNotice> told;
  };
  for (const Case& c : {Case{4096, {HistoryNotice::capped, HistoryNotice::full}},
                        Case{1024 * 1024, {HistoryNotice::capped}}}) {
    SCOPED_TRACE(c.max_bytes);
    test_support::TempDir temp;
    const std::string db = temp.file("h.sqlite");
    History history(db);
    const Written written = fill(history, now_);
    std::vector<HistoryNotice> told;
    HistoryRetention retention(history, db, {kKeepDays, c.max_bytes},
                               [&](HistoryNotice n) { told.push_back(n); });
    retention.sweep(now_);
    retention.sweep(now_);
    EXPECT_EQ(told, c.told);
    HistoryPeek peek(db);
    const auto left = peek.integer("SELECT count(*) FROM records");
    if (c.told.size() == 2) {
      EXPECT_EQ(left, static_cast<std::int64_t>(written.size())) << "each data id's last";
    } else {
      EXPECT_GT(left.value_or(0), static_cast<std::int64_t>(written.size()) + 100);
    }
    EXPECT_EQ(peek.error(), "");
  }
}

TEST_F(HistoryRetentionTest, TheFileShrinksWithTheSweepAndStaysFlatAcrossASecondFill) {
  {
    History history(db_);
    fill(history, now_);
  }
  const std::int64_t filled = file_size(db_);
  {
    History history(db_);
    sweep(history, now_);
  }
  const std::int64_t swept = file_size(db_);
  // 30 of the 60 days are left, and nearly none of data id 4's 15
  EXPECT_LT(swept, filled * 6 / 10) << "filled " << filled << " bytes";
  {
    // the next 60 days, swept as they would be then
    History history(db_);
    fill(history, now_ + 60 * kDay);
    sweep(history, now_ + 60 * kDay);
  }
  EXPECT_LE(file_size(db_), swept + swept / 50) << "after the first sweep " << swept << " bytes";
  EXPECT_EQ(test_support::peek_text(db_, "PRAGMA integrity_check"), "ok");
}

// The tables of a version-2 history as the smdhost before retention made them, without
// incremental vacuum.
constexpr const char* kVersion2File = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE records(id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, time INTEGER NOT NULL,
  record BLOB NOT NULL);
CREATE INDEX records_by_data_id ON records(data_id, id);
CREATE TABLE alarm_events(id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,
  time INTEGER NOT NULL, key TEXT NOT NULL, description TEXT NOT NULL, value REAL,
  threshold REAL, level INTEGER NOT NULL, raised INTEGER NOT NULL);
CREATE INDEX alarm_events_by_data_id ON alarm_events(data_id, id);
CREATE TABLE active_alarms(data_id INTEGER NOT NULL, key TEXT NOT NULL,
  level INTEGER NOT NULL, threshold REAL, PRIMARY KEY(data_id, key));
CREATE TABLE pending_alarms(data_id INTEGER NOT NULL, key TEXT NOT NULL, count INTEGER NOT NULL,
  PRIMARY KEY(data_id, key));
PRAGMA user_version = 2;
)sql";

TEST_F(HistoryRetentionTest, AVersionTwoFileKeepsEveryRowAndIsToldOnceToGrowUntilVacuumed) {
  {
    // its rows as that smdhost wrote them
    const std::string rows =
        "INSERT INTO records(data_id, time, record) VALUES(12, 100, x'0c000000ff'), "
        "(12, 200, x'0c000000fe'), (13, 150, x'0d000000ff');"
        "INSERT INTO alarm_events(data_id, time, key, description, value, threshold, level, raised)"
        " VALUES(12, 100, 'value_1', '温度', 315, 300, 2, 1);"
        "INSERT INTO active_alarms VALUES(12, 'value_1', 2, 300);"
        "INSERT INTO pending_alarms VALUES(13, 'value_2', 1);";
    ASSERT_EQ(make_file(db_, kVersion2File + rows), "");
  }
  const auto all_rows = [this] {
    HistoryPeek peek(db_);
    auto rows = peek.rows("SELECT id, data_id, time, hex(record) FROM records ORDER BY id");
    for (const char* table : {"alarm_events", "active_alarms", "pending_alarms"}) {
      for (auto& row : peek.rows(std::string("SELECT * FROM ") + table)) rows.push_back(row);
    }
    return rows;
  };
  const auto before = all_rows();
  ASSERT_EQ(before.size(), 6u);
  {
    History history(db_);
    EXPECT_EQ(all_rows(), before);
    EXPECT_EQ(test_support::peek_text(db_, "PRAGMA user_version"), "3");
    EXPECT_EQ(test_support::peek_text(
                  db_, "SELECT group_concat(name) FROM pragma_index_info('records_by_time')"),
              "data_id,time");
    // a sweep long after those stamps leaves each data id's last record
    HistoryRetention retention(history, db_, {kKeepDays, std::nullopt},
                               [this](HistoryNotice n) { notices_.push_back(n); });
    EXPECT_EQ(retention.sweep(now_).old_records, 1);
    EXPECT_EQ(retention.sweep(now_).old_records, 0);
  }
  EXPECT_EQ(notices_, std::vector<HistoryNotice>{HistoryNotice::grows}) << "once, not per sweep";
  EXPECT_EQ(test_support::peek_text(db_, "PRAGMA integrity_check"), "ok");
}

}  // namespace
