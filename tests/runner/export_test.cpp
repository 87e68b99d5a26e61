// smdhost export run as a child on histories smdhost wrote: the CSV and JSON lines read back by
// Python to the values of the record events of the same run, an empty range as the header alone,
// each bad argument or file refused with its own message, and a history read while a running
// smdhost writes it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runner/history/history.h"
#include "tests/support/child_process.h"
#include "tests/support/history_peek.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::run;

// Runs smdhost and its export command as child processes, each test in a temporary directory of
// its own. The Export fixture first lets smdhost poll the simulator for a fixed number of cycles
// and keeps both the history and the JSON events, so that exports can be compared with what the
// run itself reported. The other two tests make their own history: one from a smdhost that goes on
// running, one through the History class. Python and the sqlite3 shell must be installed under
// /usr/bin, and the paths of smdhost, the README and the test data come in as macros.
const char* const kPython = "/usr/bin/python3";
const std::string kCheck = std::string(RUNNER_TEST_DATA) + "/export_check.py";

// Two units of the simulator, one with a scale, a unit and a signal name, polled fast.
std::string write_config(const test_support::TempDir& dir) {
  // The history is named relative, and the tests look for it in the same directory as the config.
  // The two devices differ on purpose in scale, unit and signal name: 12 has all three and 13 has
  // none, which gives the CSV headers their two forms and lets an export without a data id be
  // refused.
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
  // The run ends by itself after 20 cycles, which gives each device 20 records, the number the
  // Python check must report. A failed ASSERT in SetUp keeps the test body from running on a
  // missing history.
  void SetUp() override {
    const auto r =
        run({SMDHOST_PROGRAM, "--config", write_config(dir_), "--json", "--cycles", "20"});
    ASSERT_TRUE(r.exited(0)) << r.how() << r.err;
    events_ = dir_.write("events.jsonl", r.out);
  }

  // Must be declared before db_, whose initializer calls it; members are initialized in the order
  // of their declaration.
  test_support::TempDir dir_;
  std::string events_;
  const std::string db_ = dir_.file("h.sqlite");
};

TEST_F(Export, CsvAndJsonLinesReadBackToTheRecordEventsOfTheRun) {
  struct Case {
    std::vector<std::string> args;
    std::string data_id, format, first_column;
  };
  // Covers the default format, options written with a space and with '=', and JSON lines without a
  // data id, which work although the devices have different channels. In that case the records of
  // 12 are the ones checked.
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
    // Ties the result to --cycles 20 in SetUp: change one and the other must follow.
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
  // One newline in the whole output means the header and no row.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  // a closed hour of made rows: one row of its four columns a channel
  ASSERT_EQ(test_support::change_file(db_,
                                      "INSERT INTO rollups VALUES(13, 1700002800, 'value_1', 60, "
                                      "21.5, 30, 25.25)"),
            "");
  r = smdhost_export(
      {"--history", db_, "--data-id", "13", "--rollups", "--to", "2023-11-15T00:00:00Z"});
  ASSERT_TRUE(r.exited(0)) << r.how() << r.err;
  // The match stops before the day's last digit, because 23:00 UTC on the 14th is already the 15th
  // in time zones east of it.
  EXPECT_NE(r.out.find("\n2023-11-1"), std::string::npos) << r.out;
  // the channels without a row are empty
  EXPECT_NE(r.out.find(",13,60,21.5,30,25.25,,,,,,,,,,,,\n"), std::string::npos) << r.out;
}

TEST_F(Export, BadArgumentsAndFilesAreRefusedWithTheirCause) {
  const std::string text = dir_.write("notes.txt", "not a database, but text\n");
  const std::string older = dir_.file("older.sqlite");
  // A history with records but no table that describes their channels, made directly with the
  // shell.
  ASSERT_TRUE(run({"/usr/bin/sqlite3", older,
                   "CREATE TABLE records(id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, time"
                   " INTEGER NOT NULL, record BLOB NOT NULL); CREATE TABLE alarm_events(x);"
                   " CREATE TABLE active_alarms(x); CREATE TABLE pending_alarms(x);"
                   " PRAGMA user_version = 2;"})
                  .exited(0));
  struct Case {
    std::vector<std::string> args;
    // 2 for arguments that are wrong in themselves, 1 for a file or its contents that cannot be
    // exported.
    int status;
    std::string message;
  };
  // 4294967296 is one more than the largest data id. The last case has valid arguments and still
  // fails, because the default CSV has a single header and devices 12 and 13 do not share one.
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
    // A refusal leaves standard output empty, so a redirected export never holds an error message
    // or half a table.
    EXPECT_EQ(r.out, "");
  }
}

TEST(ExportBesideSmdhost, ReadsAHistoryThatARunningSmdhostWrites) {
  test_support::TempDir dir;
  const std::string config = write_config(dir);
  const std::string db = dir.file("h.sqlite");
  test_support::Child smdhost({SMDHOST_PROGRAM, "--config", config, "--json"});
  // Waits for a first record event, so that the exports below do not start before smdhost has
  // begun to poll.
  ASSERT_TRUE(smdhost.read_until(R"({"event":"record")", 20)) << smdhost.err();
  std::size_t last = 0;
  for (int i = 0; i < 5; ++i) {
    const auto r = smdhost_export({"--history", db, "--data-id", "12", "--format", "jsonl"});
    ASSERT_TRUE(r.exited(0)) << r.how() << r.err;
    // every line whole; the rows only grow while smdhost polls on
    std::size_t lines = 0;
    for (char c : r.out) lines += c == '\n';
    EXPECT_EQ(r.out.back(), '\n');
    // Rows already seen must not vanish from a later export; an equal count is allowed, as smdhost
    // may have saved nothing new in between.
    EXPECT_GE(lines, last);
    last = lines;
  }
  EXPECT_GT(last, 10u);
  // A further record after the exports shows that reading did not stop the writer.
  ASSERT_TRUE(smdhost.read_until(R"({"event":"record")", 20)) << "smdhost polls on";
  ASSERT_EQ(::kill(smdhost.pid(), SIGTERM), 0);
  EXPECT_EQ(smdhost.finish(), 0) << smdhost.err();
  EXPECT_EQ(test_support::peek_text(db, "PRAGMA integrity_check"), "ok");
  // a history no smdhost writes is read without anything made beside it
  std::vector<std::string> before;
  // SQLite can create journal or shared memory files beside a database, even for a reader.
  // Comparing the directory before and after the export shows that none is left behind.
  for (const auto& e : fs::directory_iterator(dir.path())) before.push_back(e.path().string());
  ASSERT_TRUE(smdhost_export({"--history", db, "--data-id", "12"}).exited(0));
  std::vector<std::string> after;
  for (const auto& e : fs::directory_iterator(dir.path())) after.push_back(e.path().string());
  // directory_iterator gives the entries in no specified order, so the lists are sorted before
  // they are compared.
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
}

// The README's two queries for the sqlite3 shell, run as a user runs them, give the rollups of
// the last day and the last records' first channel, scaled.
TEST(HistoryFileReadme, ItsQueriesGiveTheRollupsAndTheRecordsWords) {
  const std::string readme = [] {
    std::ifstream in(README_FILE);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  std::vector<std::string> queries;
  // The 7 is the length of the opening fence with its newline, and the query runs up to the
  // closing fence. If the heading is gone, the inner find gives npos, the outer one then finds
  // nothing, and the size check below fails.
  for (auto at = readme.find("```sql\n", readme.find("## The history file"));
       at != std::string::npos && queries.size() < 2; at = readme.find("```sql\n", at + 1)) {
    queries.push_back(readme.substr(at + 7, readme.find("```", at + 7) - at - 7));
  }
  ASSERT_EQ(queries.size(), 2u);

  test_support::TempDir dir;
  const std::string db = dir.file("h.sqlite");
  const std::int64_t now = std::time(nullptr);
  const std::int64_t first = now - 3 * 3600;
  // Gives 200 to 296, changing with each minute, so a wrong row, minimum or mean shows up as a
  // different number.
  const auto word = [](std::int64_t t) { return static_cast<std::uint16_t>(200 + t / 60 % 97); };
  {
    // The inner block destroys the History before the shell opens the file.
    History history(db);
    history.roll_up({{12, 4, 0.1, "°C", {"机房温度1", "", "", ""}}});
    HistoryBatch batch;
    for (std::int64_t t = first; t <= now; t += 60) {
      std::string bytes(109, '\0');
      // The first byte is the data id and the word of the first channel sits at offset 4, where
      // the README's second query has to find it. The other bytes stay zero.
      bytes[0] = 12;
      const std::uint16_t w = word(t);
      std::memcpy(&bytes[4], &w, 2);
      batch.records.push_back({12, t, bytes});
    }
    ASSERT_TRUE(history.save_batch(std::move(batch)).saved);
  }
  const auto rows = [&](const std::string& sql) {
    const auto r = run({"/usr/bin/sqlite3", "-readonly", "-separator", "|", db, sql});
    EXPECT_TRUE(r.exited(0)) << r.how() << r.err;
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream in(line);
      // getline gives no field after a trailing separator, so a row with an empty last column
      // comes out one field short and fails the size checks below.
      for (std::string f; std::getline(in, f, '|');) fields.push_back(f);
      out.push_back(fields);
    }
    return out;
  };

  // each closed hour since a day ago: its count, extremes and mean of the scaled words
  std::map<std::int64_t, std::vector<double>> hours;
  for (std::int64_t t = first; t <= now; t += 60) {
    // The key is the start of the hour that holds t. A float near 25 can be off by almost 1e-6, as
    // much as the tolerance below, so the expected values are narrowed to float as well.
    hours[t - t % 3600].push_back(static_cast<float>(word(t) * 0.1));
  }
  const auto hourly = rows(queries[0]);
  std::size_t closed = 0;
  for (const auto& [hour, values] : hours) {
    // An hour counts once it has been over for ten seconds: at 12:00:05 the hour from 11:00 is
    // still left out, at 12:00:10 it is in.
    if (hour + 3600 + 10 <= now && hour >= now - 86400) ++closed;
  }
  ASSERT_EQ(hourly.size(), closed) << queries[0];
  // Rows and hours are paired by position, so the query must give the oldest hour first, as the
  // map does. The hours still open are at the end of the map and are not reached.
  auto h = hours.begin();
  for (const auto& row : hourly) {
    ASSERT_EQ(row.size(), 6u);
    const std::vector<double>& v = h->second;
    double sum = 0;
    for (const double x : v) sum += x;
    EXPECT_EQ(std::stoul(row[1]), v.size());
    EXPECT_NEAR(std::stod(row[2]), *std::min_element(v.begin(), v.end()), 1e-6);
    EXPECT_NEAR(std::stod(row[3]), *std::max_element(v.begin(), v.end()), 1e-6);
    // Wider than the tolerance of the extremes, which leaves room for a mean rounded to two
    // decimals.
    EXPECT_NEAR(std::stod(row[4]), sum / static_cast<double>(v.size()), 0.005);
    EXPECT_EQ(row[5], "°C");
    ++h;
  }

  // the last five records, newest first, value_1 read from the blob
  const auto last = rows(queries[1]);
  ASSERT_EQ(last.size(), 5u) << queries[1];
  // The time of the newest record, the last whole minute step from first that is not after now.
  // With 10800 seconds between them this is now itself; each row then goes back 60 seconds.
  std::int64_t t = first + (now - first) / 60 * 60;
  for (const auto& row : last) {
    ASSERT_EQ(row.size(), 3u);
    // Close to exact, because this query scales the stored word itself and no float comes in
    // between.
    EXPECT_NEAR(std::stod(row[1]), word(t) * 0.1, 1e-9) << row[0];
    EXPECT_EQ(row[2], "°C");
    t -= 60;
  }
}

}  // namespace
