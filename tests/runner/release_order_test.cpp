// The order in which what the device calls make goes out with a history: each record and alarm
// change is in the database when its event arrives, every device's events are the ones it makes
// without a history and in the same order, nothing committed is left unreported at the end, and a
// line's own events keep their place among its devices' reports.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runner/runner.h"
#include "runner_support.h"
#include "tests/support/history_peek.h"

namespace {

using runner_test::Recorder;
using runner_test::TempDir;
using runner_test::device_index;
using runner_test::is;
using runner_test::tq580_plugin;

constexpr long kCycles = 12;
const char* const kLines[] = {"a", "b", "c"};
constexpr int kSlaves = 3;

int data_id_of(int line, int slave) { return 10 * (line + 1) + slave; }

// Three built-in simulator lines of three units each, value_1 hovering about its threshold so that
// the alarm is raised and cleared every cycle; on line "c" the port goes at slave 2's cycle 8 and
// stays gone.
Config three_lines() {
  std::string lines;
  std::string devices;
  for (int l = 0; l < 3; ++l) {
    std::string script;
    for (int s = 1; s <= kSlaves; ++s) {
      for (long cycle = 1; cycle <= kCycles; ++cycle) {
        if (!script.empty()) script += ", ";
        script += R"({"slave": )" + std::to_string(s) + R"(, "index": 0, "value": )" +
                  std::to_string(cycle % 2 == 0 ? 301 : 299) + R"(, "from_cycle": )" +
                  std::to_string(cycle) + "}";
      }
      if (!devices.empty()) devices += ", ";
      devices +=
          R"({"type": "tq580", "line": ")" + std::string(kLines[l]) + R"(", "slave": )" +
          std::to_string(s) + R"(, "data_id": )" + std::to_string(data_id_of(l, s)) +
          R"(, "poll_interval_ms": 1, "thresholds": {"value_1": {"level": 2, "value": 300}}})";
    }
    const std::string faults =
        l == 2 ? R"(, "faults": [{"slave": 2, "fault": "port_gone", "from_cycle": 8}])" : "";
    if (!lines.empty()) lines += ", ";
    lines += "\"" + std::string(kLines[l]) +
             R"(": {"port": "sim", "timeout_ms": 1000, "reconnect_ms": 1, "reconnect_max_ms": 4,
                     "sim": {"drift": false, "registers": [)" +
             script + "]" + faults + "}}";
  }
  return parse_config(R"({"lines": {)" + lines + R"(}, "devices": [)" + devices + "]}",
                      "release.json");
}

// A device's event as what it says, without its times.
std::string said(const Event& e) {
  std::string text = std::to_string(e.index());
  if (const auto* link = std::get_if<DeviceLinkEvent>(&e)) {
    text += std::string(" ") + link_name(link->link);
  } else if (const auto* alarm = std::get_if<AlarmEvent>(&e)) {
    text += " " + alarm->key + (alarm->raised ? " raised" : " cleared");
  } else if (const auto* record = std::get_if<RecordEvent>(&e)) {
    for (std::uint16_t w : record->regs) text += " " + std::to_string(w);
  }
  return text;
}

std::map<int, std::vector<std::string>> said_by_device(const std::vector<Event>& events) {
  std::map<int, std::vector<std::string>> out;
  for (const Event& e : events) {
    if (device_index(e) >= 0) out[device_index(e)].push_back(said(e));
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Looks each record and alarm change up in the history as its event arrives (on a line thread or
// the release's, under the device lock), through a connection of its own: when the n-th event of
// the same content arrives, at least n rows of it are committed.
class CheckingRecorder : public Recorder {
 public:
  explicit CheckingRecorder(const std::string& path) : path_(path) {}
  ~CheckingRecorder() override { sqlite3_close(db_); }

  void on_event(const Event& event) override {
    Recorder::on_event(event);
    if (const auto* e = std::get_if<RecordEvent>(&event)) {
      if (e->restored) return;
      const std::uint32_t id = e->device.data_id;
      const std::string bytes = unhex(e->record_hex);
      const int n = ++seen_[std::to_string(id) + " " + e->record_hex];
      if (rows("SELECT count(*) FROM records WHERE data_id = ? AND record = ?", id, bytes, true) <
          n) {
        missing.push_back("record " + std::to_string(n) + " of data id " + std::to_string(id) +
                          ": " + e->record_hex);
      }
    } else if (const auto* a = std::get_if<AlarmEvent>(&event)) {
      const std::uint32_t id = a->device.data_id;
      const std::string what = a->key + (a->raised ? " raised" : " cleared");
      const int n = ++seen_[std::to_string(id) + " " + what];
      if (rows(a->raised
                   ? "SELECT count(*) FROM alarm_events WHERE data_id = ? AND key = ? AND raised"
                   : "SELECT count(*) FROM alarm_events WHERE data_id = ? AND key = ? AND NOT "
                     "raised",
               id, a->key, false) < n) {
        missing.push_back("alarm change " + std::to_string(n) + " of data id " +
                          std::to_string(id) + ": " + what);
      }
    }
  }

  std::vector<std::string> missing;

 private:
  int rows(const char* sql, std::uint32_t data_id, const std::string& value, bool blob) {
    if (db_ == nullptr &&
        sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      return -1;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) return -1;
    sqlite3_bind_int64(stmt, 1, data_id);
    if (blob) {
      sqlite3_bind_blob(stmt, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_text(stmt, 2, value.c_str(), -1, SQLITE_TRANSIENT);
    }
    const int n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return n;
  }

  const std::string path_;
  sqlite3* db_ = nullptr;
  std::map<std::string, int> seen_;
};

void run(const Config& config, EventSink& sink, const std::string& history) {
  RunnerOptions options;
  options.cycles = kCycles;
  options.history_path = history;
  Runner runner(config, tq580_plugin(), sink, options);
  runner.run();
}

class ReleaseOrderTest : public testing::Test {
 protected:
  void SetUp() override {
    run(config_, without_, "");
    run(config_, with_, history_);
  }

  TempDir dir_;
  const Config config_ = three_lines();
  const std::string history_ = dir_.file("h.sqlite");
  Recorder without_;
  CheckingRecorder with_{history_};
};

TEST_F(ReleaseOrderTest, EachRecordAndAlarmChangeIsInTheHistoryWhenItsEventArrives) {
  EXPECT_EQ(with_.missing, std::vector<std::string>{});
  EXPECT_GT(with_.count<RecordEvent>(), 0U);
  EXPECT_GT(with_.count<AlarmEvent>(), 0U);
}

TEST_F(ReleaseOrderTest, EveryDeviceMakesTheEventsItMakesWithoutAHistoryInTheirOrder) {
  const auto with = said_by_device(with_.events);
  const auto without = said_by_device(without_.events);
  // the lines whose port stays: their polls are the same in both runs
  for (int l = 0; l < 2; ++l) {
    for (int s = 1; s <= kSlaves; ++s) {
      const int device = l * kSlaves + s - 1;
      ASSERT_EQ(with.count(device), 1U) << device;
      EXPECT_EQ(with.at(device), without.at(device)) << "device " << device;
      EXPECT_EQ(with_.count<RecordEvent>(device), static_cast<std::size_t>(kCycles));
    }
  }
}

TEST_F(ReleaseOrderTest, WhatIsCommittedIsReportedOnceBeforeTheRunEnds) {
  EXPECT_EQ(test_support::peek_integer(history_, "SELECT count(*) FROM records"),
            std::optional<std::int64_t>(with_.count<RecordEvent>()));
  EXPECT_EQ(test_support::peek_integer(history_, "SELECT count(*) FROM alarm_events"),
            std::optional<std::int64_t>(with_.count<AlarmEvent>()));
  for (int l = 0; l < 3; ++l) {
    for (int s = 1; s <= kSlaves; ++s) {
      const int device = l * kSlaves + s - 1;
      EXPECT_EQ(test_support::peek_integer(history_, "SELECT count(*) FROM records WHERE data_id = " +
                                         std::to_string(data_id_of(l, s))),
                std::optional<std::int64_t>(with_.count<RecordEvent>(device)))
          << "device " << device;
    }
  }
}

TEST_F(ReleaseOrderTest, ALinesOwnEventKeepsItsPlaceAmongItsDevicesReports) {
  const Recorder* runs[] = {&without_, &with_};
  for (const Recorder* run : runs) {
    const std::vector<Event>& events = run->events;
    std::size_t lost = events.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
      const auto* line = std::get_if<LineEvent>(&events[i]);
      if (line != nullptr && line->line == "c" && line->state == LineState::lost) {
        lost = i;
        break;
      }
    }
    ASSERT_LT(lost, events.size()) << "line c is lost";
    std::size_t offline = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const Event& e = events[i];
      // its port never comes back: every record before the loss, every device offline after it
      if (const auto* line = std::get_if<LineEvent>(&e)) {
        if (line->line == "c" && line->state == LineState::open) {
          EXPECT_LT(i, lost);
        }
        continue;
      }
      if (device_index(e) < 2 * kSlaves) continue;  // the devices of line "c" come last
      if (is<RecordEvent>(e)) {
        EXPECT_LT(i, lost) << said(e);
      }
      const auto* link = std::get_if<DeviceLinkEvent>(&e);
      if (link != nullptr && link->link == DeviceLink::offline) {
        EXPECT_GT(i, lost) << said(e);
        ++offline;
      }
    }
    EXPECT_EQ(offline, static_cast<std::size_t>(kSlaves));
  }
}

}  // namespace
