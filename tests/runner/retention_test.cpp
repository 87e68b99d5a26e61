// Retention while smdhost runs and the vacuum of a file it does not hold: a history at its cap
// stays there while three lines poll and save, with one history event; smdhost vacuum refuses a
// file a running smdhost holds and shrinks a free one made without incremental vacuum.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "runner/history/history.h"
#include "runner/history/history_retention.h"
#include "runner/history/history_writer.h"
#include "runner/runner.h"
#include "runner_support.h"
#include "tests/support/child_process.h"
#include "tests/support/history_peek.h"

namespace {

using runner_test::Recorder;
using runner_test::TempDir;
using runner_test::tq580_plugin;
using test_support::HistoryPeek;

constexpr std::int64_t kCapBytes = 1024 * 1024;
// What one batch of the retention may leave over the cap: its records, each with its index
// entries, at twice what a record takes.
constexpr std::int64_t kOneBatch = HistoryRetention::kBatch * 2 * 160;

std::string record_of(std::uint32_t data_id, std::int64_t n) {
  std::string record(109, '\0');
  std::memcpy(&record[0], &data_id, sizeof data_id);
  for (std::size_t i = 4; i < 102; ++i)
    record[i] = static_cast<char>((n * 7 + static_cast<std::int64_t>(i)) % 251);
  return record;
}

// The database's size as SQLite counts its pages (what the cap is held to); -1 when unread.
std::int64_t used_bytes(HistoryPeek& peek) {
  const auto pages = peek.integer("PRAGMA page_count");
  const auto free_pages = peek.integer("PRAGMA freelist_count");
  const auto size = peek.integer("PRAGMA page_size");
  if (!pages || !free_pages || !size) return -1;
  return (*pages - *free_pages) * *size;
}

// Fills the history through its writer with records of the last hours, younger than keep_days,
// until the database reaches the cap: of the configured devices, and of data id 99, which no
// device polls any more.
void fill_to_cap(const std::string& path) {
  History history(path);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::int64_t n = 0;
  for (;;) {
    {
      HistoryWriter writer(history, [](CommittedReports) {});
      for (int i = 0; i < 200; ++i, ++n) {
        const std::uint32_t id = n == 0 ? 99 : static_cast<std::uint32_t>(12 + n % 6);
        CallReport call;
        call.row = RecordRow{id, now - 3600 + n / 6, record_of(id, n)};
        writer.queue(std::move(call));
      }
    }
    HistoryPeek peek(path);
    if (used_bytes(peek) >= kCapBytes) return;
  }
}

TEST(HistoryCap, AFileAtItsCapStaysThereWhileThreeLinesPollAndSave) {
  TempDir dir;
  const std::string db = dir.file("h.sqlite");
  fill_to_cap(db);
  const auto before_records = test_support::peek_integer(db, "SELECT count(*) FROM records");

  std::string devices;
  for (int line = 0; line < 3; ++line) {
    for (int slave = 1; slave <= 2; ++slave) {
      devices += std::string(devices.empty() ? "" : ",") + R"({"type": "tq580", "line": "l)" +
                 std::to_string(line) + R"(", "slave": )" + std::to_string(slave) +
                 R"(, "data_id": )" + std::to_string(12 + line * 2 + slave - 1) +
                 R"(, "poll_interval_ms": 1})";
    }
  }
  const Config config = parse_config(
      R"({"history": {"file": "h.sqlite", "keep_days": 30, "max_mb": 1},
          "lines": {"l0": {"port": "sim", "timeout_ms": 5000}, "l1": {"port": "sim", "timeout_ms": 5000},
                    "l2": {"port": "sim", "timeout_ms": 5000}},
          "devices": [)" +
          devices + "]}",
      dir.file("c.json"));
  ASSERT_EQ(config.history_options.max_mb, 1);

  // the database's size, looked at while the lines poll: after every few records reported
  Recorder recorder;
  std::unique_ptr<HistoryPeek> sampling;
  std::int64_t largest = 0;
  recorder.script = [&](const Event& e) {
    if (!std::holds_alternative<RecordEvent>(e) || recorder.count<RecordEvent>() % 20 != 0) return;
    if (!sampling) sampling = std::make_unique<HistoryPeek>(db);
    largest = std::max(largest, used_bytes(*sampling));
  };
  constexpr long kCycles = 300;
  {
    RunnerOptions options;
    options.cycles = kCycles;
    options.history_path = db;
    Runner runner(config, tq580_plugin(), recorder, options);
    EXPECT_TRUE(runner.run());
  }
  sampling.reset();
  EXPECT_GT(largest, 0);
  EXPECT_LE(largest, kCapBytes + kOneBatch);
  HistoryPeek peek(db);
  EXPECT_LE(used_bytes(peek), kCapBytes + kOneBatch);
  EXPECT_LE(static_cast<std::int64_t>(std::filesystem::file_size(db)), kCapBytes + kOneBatch);
  // every poll gave its record, each saved, and the cap took the oldest first
  std::vector<RecordEvent> records;
  for (const RecordEvent& r : recorder.of<RecordEvent>()) {
    if (!r.restored) records.push_back(r);
  }
  // a poll that a loaded machine makes time out gives no record, but never a refused save
  EXPECT_GT(records.size(), 6u * kCycles / 2);
  std::map<std::uint32_t, std::int64_t> last_seq;
  for (const RecordEvent& r : records) {
    ASSERT_GT(r.seq, 0) << "a record not saved";
    last_seq[r.device.data_id] = r.seq;
  }
  for (const ErrorEvent& e : recorder.of<ErrorEvent>()) {
    EXPECT_NE(e.cause.kind, Fault::Kind::history) << format_text(e);
  }
  for (const auto& [id, seq] : last_seq) {
    EXPECT_EQ(peek.integer("SELECT max(id) FROM records WHERE data_id = " + std::to_string(id)),
              seq);
  }
  EXPECT_EQ(peek.integer("SELECT count(*) FROM records WHERE data_id = 99"), 1)
      << "the last record of a data id no device polls";
  EXPECT_LT(peek.integer("SELECT min(id) FROM records WHERE data_id <> 99"), records.front().seq)
      << "the newest of the file before remain";
  EXPECT_LT(peek.integer("SELECT count(*) FROM records"), *before_records + records.size());
  EXPECT_EQ(peek.text("PRAGMA integrity_check"), "ok");

  const auto told = recorder.of<HistoryEvent>();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].notice, HistoryNotice::capped);
  EXPECT_EQ(told[0].max_mb, 1);
  EXPECT_EQ(told[0].keep_days, 30);
  EXPECT_EQ(told[0].file, db);
}

// --- smdhost vacuum ------------------------------------------------------------------------------

test_support::Result vacuum(const std::string& path) {
  return test_support::run({SMDHOST_PROGRAM, "vacuum", "--history", path});
}

// A history as a smdhost before incremental vacuum made it, holding many records of which most
// were then removed: its pages stay in the file.
void make_grown_file(const std::string& path) {
  { const History made(path); }
  ASSERT_EQ(test_support::change_file(path, "PRAGMA auto_vacuum=NONE; VACUUM"), "");
  ASSERT_EQ(test_support::peek_text(path, "PRAGMA auto_vacuum"), "0");
  {
    History history(path);
    HistoryWriter writer(history, [](CommittedReports) {});
    for (std::int64_t n = 0; n < 20000; ++n) {
      CallReport call;
      call.row = RecordRow{12, 1000 + n, record_of(12, n)};
      writer.queue(std::move(call));
    }
  }
  ASSERT_EQ(test_support::change_file(path, "DELETE FROM records WHERE id <= 19000"), "");
  ASSERT_EQ(test_support::change_file(path, "PRAGMA wal_checkpoint(TRUNCATE)"), "");
}

TEST(HistoryVacuum, RefusesAFileARunningSmdhostHoldsAndLeavesItAsItIs) {
  TempDir dir;
  const std::string db = dir.file("h.sqlite");
  make_grown_file(db);
  const History held(db);
  const auto size = std::filesystem::file_size(db);
  const test_support::Result r = vacuum(db);
  EXPECT_TRUE(r.exited(2)) << r.how() << r.err;
  EXPECT_EQ(r.err, "smdhost: history " + db + " is in use by another smdhost (pid " +
                       std::to_string(::getpid()) + "); stop it first\n");
  EXPECT_EQ(std::filesystem::file_size(db), size);
  EXPECT_EQ(test_support::peek_integer(db, "SELECT count(*) FROM records"), 1000);
  EXPECT_EQ(test_support::peek_text(db, "PRAGMA auto_vacuum"), "0");
}

TEST(HistoryVacuum, ShrinksAFreeFileAndTurnsIncrementalVacuumOn) {
  TempDir dir;
  const std::string db = dir.file("h.sqlite");
  make_grown_file(db);
  const auto before = static_cast<std::int64_t>(std::filesystem::file_size(db));
  const auto kept =
      test_support::peek_text(db, "SELECT group_concat(id || ':' || hex(record)) FROM records");
  const test_support::Result r = vacuum(db);
  ASSERT_TRUE(r.exited(0)) << r.how() << r.err;
  const auto after = static_cast<std::int64_t>(std::filesystem::file_size(db));
  EXPECT_EQ(r.out, "smdhost: " + db + ": vacuumed: " + std::to_string(before) + " bytes before, " +
                       std::to_string(after) + " after\n");
  EXPECT_LT(after, before / 5);
  EXPECT_EQ(
      test_support::peek_text(db, "SELECT group_concat(id || ':' || hex(record)) FROM records"),
      kept);
  EXPECT_EQ(test_support::peek_text(db, "PRAGMA auto_vacuum"), "2");
  EXPECT_EQ(test_support::peek_text(db, "PRAGMA integrity_check"), "ok");
  EXPECT_FALSE(std::filesystem::exists(db + ".lock"));
  // and smdhost opens it as its own again, with nothing to tell about its growth
  const History again(db);
  EXPECT_EQ(again.last_saved_record(12)->unix_seconds, 1000 + 19999);
}

// What is no history, or not there, is refused with the file named, and left as it was.
TEST(HistoryVacuum, RefusesWhatIsNoHistory) {
  TempDir dir;
  const std::string junk = dir.write("junk.db", std::string(8192, 'x'));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--history", junk},
       "smdhost: " + junk + ": cannot open the history: file is not a database\n"},
      {{"--history", dir.file("none.db")},
       "smdhost: " + dir.file("none.db") +
           ": cannot vacuum the history: No such file or directory\n"},
      {{"--history", dir.path().string()},
       "smdhost: " + dir.path().string() + ": cannot open the history: it is a directory\n"},
      {{}, "smdhost: vacuum: --history FILE is required\nTry 'smdhost vacuum --help'.\n"},
      {{"--history"}, "smdhost: vacuum: --history needs a value\nTry 'smdhost vacuum --help'.\n"},
      {{"--history="},
       "smdhost: vacuum: --history: expected a file name, got an empty one\n"
       "Try 'smdhost vacuum --help'.\n"},
      {{"--history", junk, "--history", junk},
       "smdhost: vacuum: --history is given twice\nTry 'smdhost vacuum --help'.\n"},
      {{"--hist", junk},
       "smdhost: vacuum: unknown argument \"--hist\"\nTry 'smdhost vacuum --help'.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{SMDHOST_PROGRAM, "vacuum"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const test_support::Result r = test_support::run(argv);
    EXPECT_TRUE(r.exited(2)) << r.how();
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(std::filesystem::file_size(junk), 8192u);
  EXPECT_EQ(std::vector<std::string>{}, [&] {
    std::vector<std::string> beside;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename() != "junk.db") beside.push_back(e.path().filename().string());
    }
    return beside;
  }()) << "nothing is made beside the files";
}

}  // namespace
