// The order in which what the device calls make goes out with a history: each record and alarm
// change is in the database when its event arrives, every device's events are the ones it makes
// without a history and in the same order, nothing committed is left unreported at the end, and a
// line's own events keep their place among its devices' reports.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "runner/runner.h"
#include "runner_support.h"

namespace {

using runner_test::Recorder;
using runner_test::TempDir;
using runner_test::tq580_plugin;
using Kind = Event::Kind;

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
             R"(": {"port": "sim", "timeout_ms": 50, "reconnect_ms": 1, "reconnect_max_ms": 4,
                     "sim": {"drift": false, "registers": [)" +
             script + "]" + faults + "}}";
  }
  return parse_config(R"({"lines": {)" + lines + R"(}, "devices": [)" + devices + "]}",
                      "release.json");
}

// A device's event as what it says, without its times.
std::string said(const Event& e) {
  std::string text = std::to_string(static_cast<int>(e.kind)) + " " + e.state + " " + e.key;
  if (e.kind == Kind::alarm) text += e.raised ? " raised" : " cleared";
  for (std::uint16_t w : e.regs) text += " " + std::to_string(w);
  return text;
}

std::map<int, std::vector<std::string>> said_by_device(const std::vector<Event>& events) {
  std::map<int, std::vector<std::string>> out;
  for (const Event& e : events) {
    if (e.device >= 0 && e.kind != Kind::line) out[e.device].push_back(said(e));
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

  void on_event(const Event& e) override {
    Recorder::on_event(e);
    if (e.restored) return;
    if (e.kind == Kind::record) {
      const std::string bytes = unhex(e.record_hex);
      const int n = ++seen_[std::to_string(e.data_id) + " " + e.record_hex];
      if (rows("SELECT count(*) FROM records WHERE data_id = ? AND record = ?", e.data_id, bytes,
               true) < n) {
        missing.push_back("record " + std::to_string(n) + " of data id " +
                          std::to_string(e.data_id) + ": " + e.record_hex);
      }
    } else if (e.kind == Kind::alarm) {
      const std::string what = e.key + (e.raised ? " raised" : " cleared");
      const int n = ++seen_[std::to_string(e.data_id) + " " + what];
      if (rows(e.raised
                   ? "SELECT count(*) FROM alarm_events WHERE data_id = ? AND key = ? AND raised"
                   : "SELECT count(*) FROM alarm_events WHERE data_id = ? AND key = ? AND NOT "
                     "raised",
               e.data_id, e.key, false) < n) {
        missing.push_back("alarm change " + std::to_string(n) + " of data id " +
                          std::to_string(e.data_id) + ": " + what);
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

std::int64_t count_rows(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  std::int64_t n = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    n = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return n;
}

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
  EXPECT_GT(with_.count(Kind::record), 0U);
  EXPECT_GT(with_.count(Kind::alarm), 0U);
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
      EXPECT_EQ(with_.count(Kind::record, device), static_cast<std::size_t>(kCycles));
    }
  }
}

TEST_F(ReleaseOrderTest, WhatIsCommittedIsReportedOnceBeforeTheRunEnds) {
  EXPECT_EQ(count_rows(history_, "SELECT count(*) FROM records"),
            static_cast<std::int64_t>(with_.count(Kind::record)));
  EXPECT_EQ(count_rows(history_, "SELECT count(*) FROM alarm_events"),
            static_cast<std::int64_t>(with_.count(Kind::alarm)));
  for (int l = 0; l < 3; ++l) {
    for (int s = 1; s <= kSlaves; ++s) {
      const int device = l * kSlaves + s - 1;
      EXPECT_EQ(count_rows(history_, "SELECT count(*) FROM records WHERE data_id = " +
                                         std::to_string(data_id_of(l, s))),
                static_cast<std::int64_t>(with_.count(Kind::record, device)))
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
      if (events[i].kind == Kind::line && events[i].line == "c" && events[i].state == "lost") {
        lost = i;
        break;
      }
    }
    ASSERT_LT(lost, events.size()) << "line c is lost";
    std::size_t offline = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const Event& e = events[i];
      if (e.line != "c") continue;
      // its port never comes back: every record before the loss, every device offline after it
      if (e.kind == Kind::record) {
        EXPECT_LT(i, lost) << said(e);
      }
      if (e.kind == Kind::device && e.state == "offline") {
        EXPECT_GT(i, lost) << said(e);
        ++offline;
      }
      if (e.kind == Kind::line && e.state == "open") {
        EXPECT_LT(i, lost);
      }
    }
    EXPECT_EQ(offline, static_cast<std::size_t>(kSlaves));
  }
}

}  // namespace
