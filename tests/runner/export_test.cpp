// smdhost export run as a child on histories smdhost wrote: the CSV and JSON lines read back by
// Python to the values of the record events of the same run, an empty range as the header alone,
// each bad argument or file refused with its own message, and a history read while a running
// smdhost writes it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "runner/history/history.h"
#include "tests/support/child_process.h"
#include "tests/support/history_peek.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::run;

const char* const kPython = "/usr/bin/python3";
const std::string kCheck = std::string(RUNNER_TEST_DATA) + "/export_check.py";

// Two units of the simulator, one with a scale, a unit and a signal name, polled fast.
std::string write_config(const test_support::TempDir& dir) {
  return dir.write("c.json", R"({
    "history": "h.sqlite",
    "lines": {"sim": {"port": "sim", "timeout_ms": 100}},
    "devices": [
      {"type": "tq580", "line": "sim", "slave": 1, "data_id": 12, "poll_interval_ms": 20,
       "scale": 0.1, "unit": "°C",
       "settings": {"appSetting": {"number": "4", "b_mode": "3"},
                    "thresholdSetting": {"value_1": {"SignalName": "机房温度1"}}}},
      {"type": "tq580", "line": "sim", "slave": 2, "data_id": 13, "poll_interval_ms": 20,
       "settings": {"appSetting": {"number": "1"}}}
    ]
  })");
}

test_support::Result smdhost_export(const std::vector<std::string>& args) {
  std::vector<std::string> argv{SMDHOST_PROGRAM, "export"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto r =
        run({SMDHOST_PROGRAM, "--config", write_config(dir_), "--json", "--cycles", "20"});
    ASSERT_TRUE(r.exited(0)) << r.how() << r.err;
    events_ = dir_.write("events.jsonl", r.out);
  }

  test_support::TempDir dir_;
  std::string events_;
  const std::string db_ = dir_.file("h.sqlite");
};

TEST_F(Export, CsvAndJsonLinesReadBackToTheRecordEventsOfTheRun) {
  struct Case {
    std::vector<std::string> args;
    std::string data_id, format, first_column;
  };
  for (const Case& c : {Case{{"--data-id", "12"}, "12", "csv", "value_1 机房温度1 (°C)"},
                        Case{{"--data-id", "13", "--format", "csv"}, "13", "csv", "value_1"},
                        Case{{"--format", "jsonl"}, "12", "jsonl", "机房温度1"},
                        Case{{"--data-id=13", "--format=jsonl"}, "13", "jsonl", ""}}) {
    std::vector<std::string> args{"--history", db_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = smdhost_export(args);
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    ASSERT_TRUE(r.exited(0)) << r.how() << r.err;
    EXPECT_EQ(r.err, "");
    const std::string out = dir_.write("export", r.out);
    const auto check = run({kPython, kCheck, events_, out, c.format, c.data_id, c.first_column});
    EXPECT_TRUE(check.exited(0)) << check.out << check.err;
    EXPECT_EQ(check.out, "ok 20\n");
  }
}

TEST_F(Export, RollupsAndEmptyRangesGiveTheirHeaderAndRows) {
  // an empty range: the header alone, exit 0
  auto r = smdhost_export({"--history", db_, "--data-id", "13", "--from", "2000-01-01T00:00:00Z",
                           "--to", "2000-01-02T00:00:00+02:00"});
  ASSERT_TRUE(r.exited(0)) << r.how() << r.err;
  EXPECT_EQ(r.out, "time,data_id,value_1,value_2,value_3,value_4\n");
  // the hour of the run is still open: the rollups' header alone
  r = smdhost_export({"--history", db_, "--data-id", "13", "--rollups"});
  ASSERT_TRUE(r.exited(0)) << r.how() << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find(",value_2")),
            "time,data_id,value_1 count,value_1 min,value_1 max,value_1 mean");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  // a closed hour of made rows: one row of its four columns a channel
  ASSERT_EQ(test_support::change_file(db_,
                                      "INSERT INTO rollups VALUES(13, 1700002800, 'value_1', 60, "
                                      "21.5, 30, 25.25)"),
            "");
  r = smdhost_export(
      {"--history", db_, "--data-id", "13", "--rollups", "--to", "2023-11-15T00:00:00Z"});
  ASSERT_TRUE(r.exited(0)) << r.how() << r.err;
  EXPECT_NE(r.out.find("\n2023-11-1"), std::string::npos) << r.out;
  // the channels without a row are empty
  EXPECT_NE(r.out.find(",13,60,21.5,30,25.25,,,,,,,,,,,,\n"), std::string::npos) << r.out;
}

TEST_F(Export, BadArgumentsAndFilesAreRefusedWithTheirCause) {
  const std::string text = dir_.write("notes.txt", "not a database, but text\n");
  const std::string older = dir_.file("older.sqlite");
  ASSERT_TRUE(run({"/usr/bin/sqlite3", older,
                   "CREATE TABLE records(id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, time"
                   " INTEGER NOT NULL, record BLOB NOT NULL); CREATE TABLE alarm_events(x);"
                   " CREATE TABLE active_alarms(x); CREATE TABLE pending_alarms(x);"
                   " PRAGMA user_version = 2;"})
                  .exited(0));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, 2, "smdhost: export: --history: missing; the history file to export"},
      {{"--history"}, 2, "smdhost: export: --history: missing its value"},
      {{"--history", ""}, 2, "smdhost: export: --history: an empty file name"},
      {{"--history", db_, "--history", db_}, 2, "--history: given more than once"},
      {{"--history", db_, "--data-id", "x"},
       2,
       "--data-id: expected an integer 0-4294967295, got \"x\""},
      {{"--history", db_, "--data-id", "4294967296"}, 2, "--data-id: expected an integer"},
      {{"--history", db_, "--format", "xml"}, 2, "--format: expected csv or jsonl, got \"xml\""},
      {{"--history", db_, "--from", "yesterday"},
       2,
       "--from: expected an RFC 3339 time, got \"yesterday\""},
      {{"--history", db_, "--from", "2026-01-02T00:00:00Z", "--to", "2026-01-01T00:00:00Z"},
       2,
       "--from is after --to"},
      {{"--history", db_, "--rollups=yes"}, 2, "unknown option \"--rollups=yes\""},
      {{"--history", db_, "--bogus"}, 2, "unknown option \"--bogus\""},
      {{"--history", dir_.file("none.sqlite")},
       1,
       dir_.file("none.sqlite") + ": cannot open the history: No such file or directory"},
      {{"--history", text}, 1, text + ": cannot open the history: file is not a database"},
      {{"--history", dir_.path().string()}, 1, "it is a directory"},
      {{"--history", older},
       1,
       older + ": the history does not describe its channels (an older smdhost wrote it)"},
      {{"--history", db_, "--data-id", "99"},
       1,
       db_ + ": no device with data id 99 is described in the history (it describes data ids "
             "12, 13)"},
      {{"--history", db_}, 1, "data ids 12, 13 have different channels"},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    const auto r = smdhost_export(c.args);
    EXPECT_TRUE(r.exited(c.status)) << r.how() << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(ExportBesideSmdhost, ReadsAHistoryThatARunningSmdhostWrites) {
  test_support::TempDir dir;
  const std::string config = write_config(dir);
  const std::string db = dir.file("h.sqlite");
  test_support::Child smdhost({SMDHOST_PROGRAM, "--config", config, "--json"});
  ASSERT_TRUE(smdhost.read_until(R"({"event":"record")", 20)) << smdhost.err();
  std::size_t last = 0;
  for (int i = 0; i < 5; ++i) {
    const auto r = smdhost_export({"--history", db, "--data-id", "12", "--format", "jsonl"});
    ASSERT_TRUE(r.exited(0)) << r.how() << r.err;
    // every line whole; the rows only grow while smdhost polls on
    std::size_t lines = 0;
    for (char c : r.out) lines += c == '\n';
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_GE(lines, last);
    last = lines;
  }
  EXPECT_GT(last, 10u);
  ASSERT_TRUE(smdhost.read_until(R"({"event":"record")", 20)) << "smdhost polls on";
  ASSERT_EQ(::kill(smdhost.pid(), SIGTERM), 0);
  EXPECT_EQ(smdhost.finish(), 0) << smdhost.err();
  EXPECT_EQ(test_support::peek_text(db, "PRAGMA integrity_check"), "ok");
  // a history no smdhost writes is read without anything made beside it
  std::vector<std::string> before;
  for (const auto& e : fs::directory_iterator(dir.path())) before.push_back(e.path().string());
  ASSERT_TRUE(smdhost_export({"--history", db, "--data-id", "12"}).exited(0));
  std::vector<std::string> after;
  for (const auto& e : fs::directory_iterator(dir.path())) after.push_back(e.path().string());
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
}

}  // namespace
