// The history writer's batches: the reports one commit takes are committed together, so a row
// refused once others of the batch are written leaves none of them stored, every report is told what of it was refused, in order, and a restart restores the last
// records really stored with their alarm state.
#include "runner/history/history_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runner/device/device_mutex.h"
#include "runner/device/release_order.h"
#include "runner/history/history.h"
#include "runner/output/events.h"
#include "tests/support/history_peek.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr const char* kRefusal = "refused by the test";
// A gathering window that no test outlasts: what a test reports in one go waits in the writer
// until the test waits for it, and is then one commit.
constexpr std::chrono::hours kGatherAll{1};

// A record of the data id, different for each seed.
std::string record_of(std::uint32_t data_id, std::uint32_t seed) {
  std::string record(109, '\x01');
  std::memcpy(&record[0], &data_id, sizeof data_id);
  std::memcpy(&record[4], &seed, sizeof seed);
  return record;
}

class Released : public EventSink {
 public:
  void on_event(const Event& event) override { events.push_back(event); }
  std::vector<Event> events;
};

// One device call's report: its record event and row, and with raise the alarm it raised.
CallReport call_of(std::uint32_t data_id, std::uint32_t seed, bool raise) {
  CallReport report;
  report.row = RecordRow{data_id, seed, record_of(data_id, seed)};
  RecordEvent record;
  record.device.data_id = data_id;
  report.events.emplace_back(record);
  if (raise) {
    const AlarmChange change{"value_1", "温度", 315.0f, 300.0f, 2, true};
    report.alarms.push_back(AlarmRow{data_id, seed, change.key, change, 0});
    AlarmEvent alarm;
    alarm.device.data_id = data_id;
    alarm.key = change.key;
    report.events.emplace_back(alarm);
  }
  report.error = [data_id](Fault cause) {
    ErrorEvent error;
    error.device.data_id = data_id;
    error.cause = std::move(cause);
    return error;
  };
  return report;
}

// "record 1", "alarm 1", "error 1: CAUSE": what went out, in order.
std::vector<std::string> told(const std::vector<Event>& events) {
  std::vector<std::string> lines;
  for (const Event& e : events) {
    if (const auto* r = std::get_if<RecordEvent>(&e)) {
      lines.push_back("record " + std::to_string(r->device.data_id));
    } else if (const auto* a = std::get_if<AlarmEvent>(&e)) {
      lines.push_back("alarm " + std::to_string(a->device.data_id));
    } else if (const auto* x = std::get_if<ErrorEvent>(&e)) {
      lines.push_back("error " + std::to_string(x->device.data_id) + ": " + fault_text(x->cause));
    }
  }
  return lines;
}

class HistoryWriterTest : public testing::Test {
 protected:
  // Reports the calls within one hold of the device lock, and waits until what they made is out:
  // with a kGatherAll order, one commit.
  void report(ReleaseOrder& order, std::vector<CallReport> calls) {
    ReleaseOrder::Number last = 0;
    {
      const DeviceLock lock(device_lock_);
      for (CallReport& call : calls) order.submit(std::move(call));
      last = order.last();
    }
    order.wait_released(last);
  }

  test_support::TempDir temp_;
  const std::string db_ = temp_.file("h.sqlite");
  DeviceMutex device_lock_{nullptr};
  Released released_;
};

// The gathering window is an hour, so that a report it held back would not be committed within
// the test's bound: a report that comes to an idle committer is committed at once, without a hurry.
TEST_F(HistoryWriterTest, AReportToAnIdleCommitterIsCommittedAtOnce) {
  History history(db_);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t committed = 0;
  HistoryWriter writer(
      history,
      [&](CommittedReports c) {
        const std::lock_guard<std::mutex> lock(mutex);
        committed += c.reports.size();
        changed.notify_all();
      },
      {}, kGatherAll);
  writer.queue(call_of(1, 0, false));
  std::unique_lock<std::mutex> lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return committed == 1; }))
      << "the report waited for the window";
}

TEST_F(HistoryWriterTest, ARecordRefusedAfterTheFirstOfItsBatchLeavesNoneOfTheBatchStored) {
  {
    History history(db_);
    ReleaseOrder order(history, device_lock_, released_, {}, kGatherAll);
    report(order, {call_of(1, 0, false), call_of(2, 0, false)});
    ASSERT_EQ(told(released_.events), (std::vector<std::string>{"record 1", "record 2"}));
    released_.events.clear();

    // the second record of the next batch is refused, once the first one and before its alarm
    // change are written
    ASSERT_EQ(test_support::change_file(db_, std::string("CREATE TRIGGER refuse BEFORE INSERT ON records WHEN"
                                           " NEW.data_id = 2 BEGIN SELECT RAISE(ABORT, '") +
                                   kRefusal + "'); END"),
              "");
    report(order, {call_of(1, 1, true), call_of(2, 1, false)});
    const std::string refused = "history: " + db_ + ": ";
    EXPECT_EQ(told(released_.events),
              (std::vector<std::string>{
                  "record 1", "alarm 1",
                  "error 1: " + refused + "cannot save a record of data id 1: " + kRefusal,
                  "error 1: " + refused + "cannot save the alarm change of value_1 of data id 1: " +
                      kRefusal,
                  "record 2",
                  "error 2: " + refused + "cannot save a record of data id 2: " + kRefusal}));
    test_support::HistoryPeek peek(db_);
    EXPECT_EQ(peek.integer("SELECT count(*) FROM records"), 2) << "the first batch's alone";
    EXPECT_EQ(peek.integer("SELECT count(*) FROM alarm_events"), 0);
    EXPECT_EQ(peek.integer("SELECT count(*) FROM active_alarms"), 0);
    EXPECT_EQ(peek.error(), "");
  }
  {
    // a restart restores the records of the first batch, and no alarm
    const History restarted(db_);
    const auto last = restarted.last_saved_record(1);
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->bytes == record_of(1, 0));
    EXPECT_TRUE(restarted.active_alarms(1).empty());
    EXPECT_TRUE(restarted.pending_alarms(1).empty());
  }

  // the trigger goes: the next batch is stored whole
  ASSERT_EQ(test_support::change_file(db_, "DROP TRIGGER refuse"), "");
  released_.events.clear();
  {
    History history(db_);
    ReleaseOrder order(history, device_lock_, released_, {}, kGatherAll);
    report(order, {call_of(1, 2, true), call_of(2, 2, false)});
  }
  EXPECT_EQ(told(released_.events),
            (std::vector<std::string>{"record 1", "alarm 1", "record 2"}));
  const History restarted(db_);
  for (const std::uint32_t id : {1u, 2u}) {
    const auto last = restarted.last_saved_record(id);
    ASSERT_TRUE(last) << id;
    EXPECT_TRUE(last->bytes == record_of(id, 2)) << id;
  }
  const std::map<std::string, ActiveAlarm> active = restarted.active_alarms(1);
  ASSERT_EQ(active.count("value_1"), 1u);
  EXPECT_EQ(active.at("value_1").level, 2);
  EXPECT_EQ(restarted.alarm_events(1).size(), 1u);
  EXPECT_EQ(test_support::peek_integer(db_, "SELECT count(*) FROM records"), 4);
}

}  // namespace
