// The SQLite history: records and alarm state round-trip, bad files are refused untouched, a
// locked or full database gives a clear error, a killed writer loses nothing it reported, one
// process at a time has a history, and a file removed or replaced under it is opened again.
#include "runner/history/history.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "runner/device/alarm_tracker.h"
#include "runner/mqtt/mqtt_outbox.h"
#include "tests/support/child_process.h"
#include "tests/support/history_peek.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test_support::write_all;

constexpr std::size_t kRecordSize = 109;

// A record as the device saves it: data id, 49 register words with zero bytes among them, and a
// 7-byte time stamp; the seed makes each one different.
std::string make_record(std::uint32_t data_id, std::uint32_t seed) {
  std::string record(kRecordSize, '\0');
  std::memcpy(&record[0], &data_id, sizeof data_id);
  std::memcpy(&record[4], &seed, sizeof seed);
  for (std::size_t i = 8; i < 102; i += 3) record[i] = static_cast<char>(0x80 + (seed + i) % 0x7f);
  const unsigned char stamp[7] = {0xea, 0x07, 3, 14, 0, 59, 1};
  std::memcpy(&record[102], stamp, sizeof stamp);
  return record;
}

std::uint32_t seed_of(const std::string& record) {
  std::uint32_t seed = 0;
  std::memcpy(&seed, &record[4], sizeof seed);
  return seed;
}

// One record saved as the writer saves it, in a batch; a refusal is thrown with its message.
void save(History& history, std::uint32_t data_id, std::int64_t time, const std::string& record) {
  HistoryBatch batch;
  batch.records.push_back({data_id, time, record});
  const SavedBatch saved = history.save_batch(batch);
  if (!saved.saved) throw HistoryError(saved.refused_records.at(0));
}

// One alarm change, or one count toward a key's next change, saved in a batch of its own; a
// refusal is thrown with its message.
void save_alarm_row(History& history, const AlarmRow& row) {
  HistoryBatch batch;
  batch.alarms.push_back(row);
  const SavedBatch saved = history.save_batch(batch);
  if (!saved.saved) throw HistoryError(saved.refused_alarms.at(0));
}

void save_alarm(History& history, std::uint32_t data_id, const AlarmChange& change,
                std::int64_t time) {
  save_alarm_row(history, AlarmRow{data_id, time, change.key, change, 0});
}

void save_pending(History& history, std::uint32_t data_id, const std::string& key, int count) {
  save_alarm_row(history, AlarmRow{data_id, 0, key, std::nullopt, count});
}

// The last record of the data id as the restore at start reads it.
std::optional<std::string> last_record(const History& history, std::uint32_t data_id) {
  std::optional<SavedRecord> saved = history.last_saved_record(data_id);
  if (!saved) return std::nullopt;
  return saved->bytes;
}

// The records of the data id the file holds; -1 when it cannot be read.
std::int64_t record_count(const fs::path& db, std::uint32_t data_id) {
  return test_support::peek_integer(
             db.string(), "SELECT count(*) FROM records WHERE data_id = " + std::to_string(data_id))
      .value_or(-1);
}

std::string peek(const fs::path& db, const std::string& sql) {
  return test_support::peek_text(db.string(), sql);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A plain second connection, for what a test writes beside History: foreign files, locks.
class RawDb {
 public:
  explicit RawDb(const fs::path& path) {
    rc_ = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Empty on success, else SQLite's message.
  std::string exec(const std::string& sql) {
    if (rc_ != SQLITE_OK) return sqlite3_errstr(rc_);
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return {};
    std::string message = error != nullptr ? error : "error";
    sqlite3_free(error);
    return message;
  }

 private:
  sqlite3* db_ = nullptr;
  int rc_ = SQLITE_OK;
};

// A forked child's exit status and everything it wrote to its pipe.
struct ChildResult {
  int status = 0;
  std::string output;
  bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Exit code of a child that could not give up root, so the test cannot run as meant.
constexpr int kCannotDropRoot = 77;

bool drop_root() {
  if (geteuid() != 0) return true;
  const gid_t nogroup = 65534;
  const uid_t nobody = 65534;
  return setgroups(0, nullptr) == 0 && setgid(nogroup) == 0 && setuid(nobody) == 0;
}

// Runs body in a child process that tells the parent through a pipe; the child never returns
// into the test framework.
ChildResult run_child(const std::function<int(int fd)>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, "pipe failed"};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int code = 2;
    try {
      code = body(fds[1]);
    } catch (const std::exception& e) {
      write_all(fds[1], std::string("unexpected exception: ") + e.what() + "\n");
    }
    _exit(code);
  }
  close(fds[1]);
  ChildResult result;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  waitpid(pid, &result.status, 0);
  return result;
}

class HistoryTest : public testing::Test {
 protected:
  // Open for the tests that look at the files as an unprivileged user.
  void SetUp() override { temp_.open_to_others(); }

  test_support::TempDir temp_;
  const fs::path dir_ = temp_.path();
  const fs::path db_ = dir_ / "history.db";
};

// --- Records ---------------------------------------------------------------------------------

TEST_F(HistoryTest, RecordsComeBackByteForBytePerDataIdAcrossReopen) {
  struct Saved {
    std::uint32_t data_id;
    std::string record;
  };
  const std::vector<Saved> saved = {
      {1, make_record(1, 10)},
      {2, make_record(2, 20)},
      {1, make_record(1, 11)},
      {0xffffffffu, make_record(0xffffffffu, 30)},
      {1, make_record(1, 12)},
      // Sizes other than the device's come back as they are; refusing them is the device's job.
      {3, make_record(3, 40)},
      {3, std::string("\x00\x01\x00\x02\x00", 5)},
      {4, std::string()},
  };
  struct Expected {
    std::uint32_t data_id;
    std::int64_t count;
    std::optional<std::string> last;
  };
  const std::vector<Expected> expected = {
      {1, 3, make_record(1, 12)},
      {2, 1, make_record(2, 20)},
      {0xffffffffu, 1, make_record(0xffffffffu, 30)},
      {3, 2, std::string("\x00\x01\x00\x02\x00", 5)},
      {4, 1, std::string()},
      {99, 0, std::nullopt},
  };
  const auto check = [&](const History& history) {
    for (const Expected& e : expected) {
      SCOPED_TRACE("data id " + std::to_string(e.data_id));
      EXPECT_EQ(record_count(db_, e.data_id), e.count);
      EXPECT_EQ(last_record(history, e.data_id), e.last);
    }
  };
  {
    History history(db_.string());
    std::int64_t time = 1700000000;
    for (const Saved& s : saved) save(history, s.data_id, time++, s.record);
    check(history);
  }
  const History reopened(db_.string());
  check(reopened);
}

TEST_F(HistoryTest, ConcurrentSavesFromSeveralThreadsAllLand) {
  History history(db_.string());
  constexpr std::uint32_t kThreads = 4;
  constexpr std::uint32_t kEach = 100;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (std::uint32_t t = 1; t <= kThreads; ++t) {
    threads.emplace_back([this, &history, &failures, t] {
      try {
        for (std::uint32_t i = 0; i < kEach; ++i) {
          save(history, t, i, make_record(t, i));
          if (record_count(db_, t) != i + 1) ++failures;
          if (last_record(history, t) != make_record(t, i)) ++failures;
        }
      } catch (const HistoryError&) {
        ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (std::uint32_t t = 1; t <= kThreads; ++t) {
    EXPECT_EQ(record_count(db_, t), kEach);
    EXPECT_EQ(last_record(history, t), make_record(t, kEach - 1));
  }
}

// --- Alarms ----------------------------------------------------------------------------------

TEST_F(HistoryTest, AlarmEventsAndActiveStateSurviveAReopenAndRestoreTheTracker) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Event {
    std::uint32_t data_id;
    AlarmChange change;
  };
  const std::vector<Event> events = {
      {5, {"value_1", "温度", 31.5f, 30.0f, 1, true}},
      {5, {"value_2", "温度", 55.0f, 50.0f, 2, true}},
      {6, {"value_1", "温度", 80.0f, 70.0f, 1, true}},
      {5, {"value_1", "温度", nan, 30.0f, 1, false}},
      {5, {"value_2", "温度", 56.0f, 50.0f, 3, true}},  // its level was changed at run time
  };
  {
    History history(db_.string());
    std::int64_t time = 100;
    for (const Event& e : events) save_alarm(history, e.data_id, e.change, time++);
  }
  const History history(db_.string());

  const auto active5 = history.active_alarms(5);
  ASSERT_EQ(active5.size(), 1u);
  ASSERT_EQ(active5.count("value_2"), 1u);
  EXPECT_EQ(active5.at("value_2").level, 3);
  EXPECT_EQ(active5.at("value_2").threshold, 50.0f);
  const auto active6 = history.active_alarms(6);
  ASSERT_EQ(active6.count("value_1"), 1u);
  EXPECT_EQ(active6.at("value_1").threshold, 70.0f);
  EXPECT_TRUE(history.active_alarms(7).empty());

  const std::vector<SavedAlarmEvent> logged = history.alarm_events(5);
  std::vector<Event> expected5;
  for (const Event& e : events) {
    if (e.data_id == 5) expected5.push_back(e);
  }
  ASSERT_EQ(logged.size(), expected5.size());
  for (std::size_t i = 0; i < logged.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    const AlarmChange& want = expected5[i].change;
    const AlarmChange& got = logged[i].change;
    EXPECT_EQ(got.key, want.key);
    EXPECT_EQ(got.description, want.description);
    if (std::isnan(want.value)) {
      EXPECT_TRUE(std::isnan(got.value));
    } else {
      EXPECT_EQ(got.value, want.value);
    }
    EXPECT_EQ(got.threshold, want.threshold);
    EXPECT_EQ(got.level, want.level);
    EXPECT_EQ(got.raised, want.raised);
  }
  EXPECT_EQ(logged.front().unix_seconds, 100);
  EXPECT_EQ(logged.back().unix_seconds, 104);

  // A restart: an alarm still above tells nothing new, one back below is cleared.
  AlarmTracker tracker;
  tracker.restore({history.active_alarms(5), history.pending_alarms(5)});
  EXPECT_FALSE(tracker.check("value_2", "温度", 57.0f, 3, 50.0f));
  const auto change = tracker.check("value_2", "温度", 40.0f, 3, 50.0f);
  ASSERT_TRUE(change);
  EXPECT_FALSE(change->raised);
  EXPECT_EQ(change->level, 3);
}

TEST_F(HistoryTest, PendingCountsSurviveAReopenUntilTheirKeyChanges) {
  {
    History history(db_.string());
    save_pending(history, 5, "value_1", 1);
    save_pending(history, 5, "value_1", 2);  // replaces the count
    save_pending(history, 5, "value_2", 4);
    save_pending(history, 5, "value_3", 1);
    save_pending(history, 5, "value_3", 0);  // a broken count is gone
    save_pending(history, 6, "value_1", 7);
  }
  History history(db_.string());
  EXPECT_EQ(history.pending_alarms(5),
            (std::map<std::string, int>{{"value_1", 2}, {"value_2", 4}}));
  EXPECT_EQ(history.pending_alarms(6), (std::map<std::string, int>{{"value_1", 7}}));
  EXPECT_TRUE(history.pending_alarms(7).empty());

  // The change a count leads to ends it in the same transaction; other keys keep theirs.
  save_alarm(history, 5, {"value_1", "温度", 320.0f, 300.0f, 1, true}, 10);
  EXPECT_EQ(history.pending_alarms(5), (std::map<std::string, int>{{"value_2", 4}}));
  EXPECT_EQ(history.active_alarms(5).count("value_1"), 1u);
  save_pending(history, 5, "value_1", 1);  // now counting toward its clear
  save_alarm(history, 5, {"value_1", "温度", 250.0f, 300.0f, 1, false}, 11);
  EXPECT_EQ(history.pending_alarms(5).count("value_1"), 0u);
  EXPECT_TRUE(history.active_alarms(5).empty());
}

// The tables and a row of each as the first smdhost with a history wrote them (schema version 1).
constexpr const char* kVersion1File = R"sql(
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
INSERT INTO records(data_id, time, record) VALUES(12, 100, x'0c000000ff');
INSERT INTO alarm_events(data_id, time, key, description, value, threshold, level, raised)
  VALUES(12, 100, 'value_1', '温度', 315, 300, 2, 1);
INSERT INTO active_alarms VALUES(12, 'value_1', 2, 300);
PRAGMA user_version = 1;
)sql";

TEST_F(HistoryTest, AVersionOneFileIsUpgradedAndKeepsItsData) {
  {
    RawDb raw(db_);
    ASSERT_EQ(raw.exec(kVersion1File), "");
  }
  {
    History history(db_.string());
    EXPECT_EQ(last_record(history, 12), std::string("\x0c\0\0\0\xff", 5));
    EXPECT_EQ(record_count(db_, 12), 1);
    const auto active = history.active_alarms(12);
    ASSERT_EQ(active.count("value_1"), 1u);
    EXPECT_EQ(active.at("value_1").level, 2);
    const auto logged = history.alarm_events(12);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].change.value, 315.0f);
    EXPECT_TRUE(history.pending_alarms(12).empty());
    save_pending(history, 12, "value_2", 2);
  }
  EXPECT_EQ(peek(db_, "PRAGMA user_version"), "3");
  EXPECT_EQ(peek(db_, "PRAGMA integrity_check"), "ok");
  // and it opens again as it now is
  EXPECT_EQ(History(db_.string()).pending_alarms(12), (std::map<std::string, int>{{"value_2", 2}}));
}

// --- Files that must be refused --------------------------------------------------------------

struct BadFile {
  const char* name;
  // Prepares the file (or its absence) in dir and gives the path to open.
  std::function<fs::path(const fs::path& dir)> make;
  std::vector<std::string> causes;
  // Opened by an unprivileged user, since root may write anywhere.
  bool unprivileged = false;
};

void PrintTo(const BadFile& bad, std::ostream* out) { *out << bad.name; }

void make_raw_db(const fs::path& path, const std::string& sql) {
  RawDb raw(path);
  ASSERT_EQ(raw.exec(sql), "");
}

const BadFile kBadFiles[] = {
    {"NotADatabase",
     [](const fs::path& dir) {
       std::string junk;
       for (int i = 0; i < 300; ++i) junk += "junk bytes, not a database\n";
       write_file(dir / "junk.db", junk);
       return dir / "junk.db";
     },
     {"file is not a database"}},
    {"NotADatabaseWithAnOddName",
     [](const fs::path& dir) {
       // the characters that a file name shares with a URI's syntax
       write_file(dir / "a b?c#d%41.db", std::string(4096, 'x'));
       return dir / "a b?c#d%41.db";
     },
     {"file is not a database"}},
    {"Directory",
     [](const fs::path& dir) {
       fs::create_directory(dir / "adir");
       return dir / "adir";
     },
     {"it is a directory"}},
    {"MissingDirectory",
     [](const fs::path& dir) { return dir / "no" / "such" / "h.db"; },
     {"/no/such cannot be reached (No such file or directory)"}},
    {"ForeignTables",
     [](const fs::path& dir) {
       make_raw_db(dir / "other.db", "CREATE TABLE readings(x); INSERT INTO readings VALUES(1);");
       return dir / "other.db";
     },
     {"not a smdhost history (it holds other tables)", "left as it is"}},
    {"NewerSchema",
     [](const fs::path& dir) {
       make_raw_db(dir / "newer.db", "CREATE TABLE records(x); PRAGMA user_version = 4;");
       return dir / "newer.db";
     },
     {"newer smdhost (schema version 4", "left as it is"}},
    {"VersionOneThatCannotBeUpgraded",
     [](const fs::path& dir) {
       // the upgrade's table is there already: the whole upgrade is rolled back
       make_raw_db(dir / "v1.db", std::string(kVersion1File) + "CREATE TABLE pending_alarms(x);");
       return dir / "v1.db";
     },
     {"table pending_alarms already exists"}},
    {"VersionWithoutTables",
     [](const fs::path& dir) {
       make_raw_db(dir / "bare.db", "CREATE TABLE other(x); PRAGMA user_version = 1;");
       return dir / "bare.db";
     },
     {"has no table records"}},
    {"ReadOnlyFile",
     [](const fs::path& dir) {
       { History history((dir / "ro.db").string()); }
       fs::permissions(dir / "ro.db",
                       fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       return dir / "ro.db";
     },
     {"read-only"},
     true},
    {"UnderProc",
     [](const fs::path&) { return fs::path("/proc/version"); },
     {"it is on the kernel's proc file system, which cannot hold a database"}},
    {"CharacterDevice",
     [](const fs::path&) { return fs::path("/dev/null"); },
     {"it is not a regular file"}},
    // In WAL mode a first read makes the log and its index beside the file.
    {"ForeignTablesInWalMode",
     [](const fs::path& dir) {
       make_raw_db(dir / "otherwal.db", "PRAGMA journal_mode=WAL; CREATE TABLE readings(x);");
       return dir / "otherwal.db";
     },
     {"not a smdhost history (it holds other tables)", "left as it is"}},
    {"NewerSchemaInWalMode",
     [](const fs::path& dir) {
       make_raw_db(dir / "newerwal.db",
                   "PRAGMA journal_mode=WAL; CREATE TABLE records(x); PRAGMA user_version = 4;");
       return dir / "newerwal.db";
     },
     {"newer smdhost (schema version 4", "left as it is"}},
    {"DamagedHistory",
     [](const fs::path& dir) {
       { History history((dir / "damaged.db").string()); }
       // the schema's page overwritten behind the file's header
       std::string bytes = read_file(dir / "damaged.db");
       for (std::size_t i = 100; i < 4096 && i < bytes.size(); ++i) bytes[i] = '\x5a';
       write_file(dir / "damaged.db", bytes);
       return dir / "damaged.db";
     },
     {"database disk image is malformed"}},
    {"ForeignWithItsOwnLog",
     [](const fs::path& dir) {
       // another program's database with what it committed still in its log, as a killed one
       // leaves it: the log is that program's, to be neither taken in nor removed
       RawDb raw(dir / "busy.db");
       EXPECT_EQ(raw.exec("PRAGMA journal_mode=WAL; CREATE TABLE readings(x);"
                          " INSERT INTO readings VALUES(1);"),
                 "");
       for (const char* suffix : {"", "-wal", "-shm"}) {
         fs::copy_file(dir.string() + "/busy.db" + suffix, dir.string() + "/logged.db" + suffix);
       }
       return dir / "logged.db";
     },
     {"not a smdhost history (it holds other tables)", "left as it is"}},
    {"UnwritableDirectory",
     [](const fs::path& dir) {
       fs::create_directory(dir / "locked");
       fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
       return dir / "locked" / "h.db";
     },
     {"cannot be created in", "/locked (Permission denied)"},
     true},
};

// The files beside path that are its own (log, log index, journal, lock), by name, with their
// size and a hash of their bytes; the log index's bytes are left out, since any reader may
// rebuild it.
std::map<std::string, std::string> beside(const fs::path& path) {
  std::map<std::string, std::string> found;
  const std::string name = path.filename().string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
    const std::string n = entry.path().filename().string();
    if (n == name || n.rfind(name, 0) != 0) continue;
    const bool index = n.size() > 4 && n.compare(n.size() - 4, 4, "-shm") == 0;
    std::string bytes = entry.is_regular_file() && !index ? read_file(entry.path()) : "";
    found[n] = std::to_string(bytes.size()) + " bytes, hash " +
               std::to_string(std::hash<std::string>{}(bytes));
  }
  return found;
}

// The message of a refusal, "" when there was none.
std::string refusal_of(const std::function<void()>& open) {
  try {
    open();
  } catch (const HistoryError& e) {
    return e.what();
  }
  return {};
}

class BadFileTest : public HistoryTest, public testing::WithParamInterface<BadFile> {};

TEST_P(BadFileTest, IsRefusedWithTheFileAndCauseAndLeftUntouched) {
  const BadFile& bad = GetParam();
  const fs::path path = bad.make(dir_);
  ASSERT_FALSE(HasFatalFailure());
  const bool existed = fs::exists(path);
  const std::string before = fs::is_regular_file(path) ? read_file(path) : std::string();
  const auto beside_before = beside(path);

  // vetted as the configuration check does, then opened as smdhost opens it: neither leaves
  // anything made beside the file, nor takes away or changes what was there
  std::string vetted, message;
  for (const bool open : {false, true}) {
    std::string& told = open ? message : vetted;
    const std::function<void()> use = [&path, open] {
      if (open) {
        History history(path.string());
      } else {
        History::check_existing(path.string());
      }
    };
    if (bad.unprivileged) {
      const ChildResult child = run_child([&use](int fd) {
        if (!drop_root()) return kCannotDropRoot;
        write_all(fd, refusal_of(use));
        return 0;
      });
      if (child.exited(kCannotDropRoot)) GTEST_SKIP() << "cannot switch to an unprivileged user";
      ASSERT_TRUE(child.exited(0)) << child.output;
      told = child.output;
    } else {
      told = refusal_of(use);
    }
    EXPECT_EQ(beside(path), beside_before) << (open ? "opened" : "vetted");
  }
  ASSERT_FALSE(message.empty()) << "opened " << path;
  EXPECT_NE(message.find(path.string()), std::string::npos) << message;
  for (const std::string& cause : bad.causes) {
    EXPECT_NE(message.find(cause), std::string::npos) << message;
  }
  // vetting finds what it can without writing (not a failing upgrade, nor a missing file)
  if (!vetted.empty()) {
    EXPECT_NE(vetted.find(path.string()), std::string::npos) << vetted;
  }
  EXPECT_EQ(fs::exists(path), existed);
  EXPECT_FALSE(fs::exists(path.string() + ".lock")) << "a refused open leaves no lock file";
  if (!before.empty()) {
    EXPECT_TRUE(read_file(path) == before) << "the file was changed";
  }
}

INSTANTIATE_TEST_SUITE_P(History, BadFileTest, testing::ValuesIn(kBadFiles),
                         [](const testing::TestParamInfo<BadFile>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(HistoryTest, AnEmptyExistingFileBecomesAHistory) {
  write_file(db_, "");
  History history(db_.string());
  save(history, 1, 1, make_record(1, 1));
  EXPECT_EQ(record_count(db_, 1), 1);
  EXPECT_EQ(peek(db_, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(peek(db_, "PRAGMA user_version"), "3");
  // so that the pages old records leave go back to the file system
  EXPECT_EQ(peek(db_, "PRAGMA auto_vacuum"), "2");
}

// --- Locks -----------------------------------------------------------------------------------

TEST_F(HistoryTest, ALockHeldBeyondTheTimeoutFailsTheSaveThenItWorksAgain) {
  History history(db_.string(), 50ms);
  save(history, 1, 1, make_record(1, 1));
  RawDb locker(db_);
  ASSERT_EQ(locker.exec("BEGIN EXCLUSIVE"), "");

  try {
    save(history, 1, 2, make_record(1, 2));
    FAIL() << "saved into a locked database";
  } catch (const HistoryError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(db_.string()), std::string::npos) << message;
    EXPECT_NE(
        message.find("cannot save a record of data id 1: database is locked (waited 50 ms for it)"),
        std::string::npos)
        << message;
  }
  EXPECT_THROW(save_alarm(history, 1, {"value_1", "温度", 40.0f, 30.0f, 1, true}, 2), HistoryError);
  // Reading is not blocked by a writer in WAL mode.
  EXPECT_EQ(record_count(db_, 1), 1);
  EXPECT_EQ(last_record(history, 1), make_record(1, 1));

  ASSERT_EQ(locker.exec("ROLLBACK"), "");
  save(history, 1, 3, make_record(1, 3));
  EXPECT_EQ(record_count(db_, 1), 2);
  EXPECT_EQ(last_record(history, 1), make_record(1, 3));
  // The refused alarm change left neither an event nor an active alarm behind.
  EXPECT_TRUE(history.alarm_events(1).empty());
  EXPECT_TRUE(history.active_alarms(1).empty());
  save_alarm(history, 1, {"value_1", "温度", 40.0f, 30.0f, 1, true}, 4);
  EXPECT_EQ(history.active_alarms(1).size(), 1u);
}

// --- A batch and the MQTT messages made of it -----------------------------------------------

// An outbox row whose payload takes the id of a row of its batch: "<before><id><after>".
OutboxRow row_taking(const std::string& topic, const std::string& before, OutboxRow::Takes takes,
                     std::size_t row, const std::string& after = "") {
  OutboxRow r;
  r.topic = topic;
  r.payload = before;
  r.after_id = after;
  r.takes = takes;
  r.row = row;
  return r;
}

// A batch of two records of data id 1, an alarm change and a count, whose outbox rows name the
// ids they are given ("record 1").
HistoryBatch batch_with_messages(std::uint32_t seed) {
  HistoryBatch batch;
  batch.records = {{1, 10, make_record(1, seed)}, {1, 11, make_record(1, seed + 1)}};
  batch.alarms.push_back(
      AlarmRow{1, 11, "value_1", AlarmChange{"value_1", "温度", 40.0f, 30.0f, 1, true}, 0});
  batch.alarms.push_back(AlarmRow{1, 11, "value_2", std::nullopt, 2});
  batch.outbox = {row_taking("t/record", "record ", OutboxRow::Takes::record_id, 0),
                  row_taking("t/record", "record ", OutboxRow::Takes::record_id, 1),
                  row_taking("t/alarm", "alarm ", OutboxRow::Takes::alarm_id, 0)};
  return batch;
}

TEST_F(HistoryTest, ABatchAndTheMessagesMadeOfItAreSavedTogetherOrNotAtAll) {
  {
    History history(db_.string(), 50ms);
    const auto outbox = open_history_outbox(history, db_.string());
    const SavedBatch saved = history.save_batch(batch_with_messages(0));
    ASSERT_TRUE(saved.saved);
    EXPECT_EQ(saved.record_ids, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(saved.alarm_ids, (std::vector<std::int64_t>{1, 0}));
    ASSERT_EQ(saved.outbox.size(), 3u);
    EXPECT_EQ(saved.outbox[2].id, 3);
    // handed back whole, with the id each took
    EXPECT_EQ(saved.outbox[1].payload, "record 2");
    EXPECT_EQ(saved.outbox[1].taken_id, 2);
    EXPECT_EQ(saved.outbox[2].payload, "alarm 1");

    RawDb locker(db_);
    ASSERT_EQ(locker.exec("BEGIN EXCLUSIVE"), "");
    const SavedBatch refused = history.save_batch(batch_with_messages(10));
    ASSERT_EQ(locker.exec("ROLLBACK"), "");
    EXPECT_FALSE(refused.saved);
    const std::string locked = ": database is locked (waited 50 ms for it)";
    EXPECT_EQ(
        refused.refused_records,
        std::vector<std::string>(2, db_.string() + ": cannot save a record of data id 1" + locked));
    EXPECT_EQ(
        refused.refused_alarms,
        (std::vector<std::string>{
            db_.string() + ": cannot save the alarm change of value_1 of data id 1" + locked,
            db_.string() + ": cannot save the alarm count of value_2 of data id 1" + locked}));
    EXPECT_EQ(refused.refused_outbox,
              (std::vector<std::string>{
                  db_.string() + ": cannot store the MQTT message for t/record" + locked,
                  db_.string() + ": cannot store the MQTT message for t/record" + locked,
                  db_.string() + ": cannot store the MQTT message for t/alarm" + locked}));
    // nothing is handed back as stored, and no id was given
    EXPECT_TRUE(refused.outbox.empty());
    EXPECT_TRUE(refused.record_ids.empty());
    // what the refused batch would have used is used by the next one
    const SavedBatch after = history.save_batch(batch_with_messages(20));
    ASSERT_TRUE(after.saved);
    EXPECT_EQ(after.outbox.front().id, 4);
  }
  EXPECT_EQ(peek(db_, "SELECT group_concat(payload, ',') FROM (SELECT payload FROM mqtt_outbox"
                     " ORDER BY id)"),
            "record 1,record 2,alarm 1,record 3,record 4,alarm 2");
  EXPECT_EQ(peek(db_, "SELECT count(*) FROM records"), "4");
  EXPECT_EQ(peek(db_, "SELECT count(*) FROM alarm_events"), "2");
  EXPECT_EQ(peek(db_, "SELECT count(*) FROM pending_alarms"), "1");

  // The broker has them all and they are let go: ids go on, never back to one the broker has.
  RawDb raw(db_);
  ASSERT_EQ(raw.exec("UPDATE mqtt_cursor SET sent = 6; DELETE FROM mqtt_outbox"), "");
  History history(db_.string());
  const auto outbox = open_history_outbox(history, db_.string());
  const SavedBatch next = history.save_batch(batch_with_messages(30));
  ASSERT_TRUE(next.saved);
  EXPECT_EQ(next.outbox.front().id, 7);
  EXPECT_EQ(next.outbox.front().payload, "record 5");
}

TEST_F(HistoryTest, AnOutboxRowNamingARowTheBatchDoesNotStoreRefusesTheWholeBatch) {
  History history(db_.string());
  const auto outbox = open_history_outbox(history, db_.string());
  HistoryBatch batch;
  batch.records = {{1, 10, make_record(1, 0)}};
  batch.outbox = {row_taking("t/record", "record ", OutboxRow::Takes::record_id, 0),
                  row_taking("t/alarm", "alarm ", OutboxRow::Takes::alarm_id, 0)};
  const SavedBatch refused = history.save_batch(batch);
  EXPECT_FALSE(refused.saved);
  ASSERT_EQ(refused.refused_outbox.size(), 2u);
  EXPECT_EQ(refused.refused_outbox[1],
            db_.string() + ": cannot store the MQTT message for t/alarm: an MQTT message names a"
                           " row that the batch does not store");
  EXPECT_EQ(peek(db_, "SELECT count(*) FROM records"), "0");
  EXPECT_EQ(peek(db_, "SELECT count(*) FROM mqtt_outbox"), "0");
}

// The payloads of the outbox's messages as it hands them out ("record 1,record 2").
std::string handed_out(MqttOutbox& outbox) {
  std::string out;
  for (const MqttMessage& m : outbox.next(100)) out += (out.empty() ? "" : ",") + m.payload;
  return out;
}

TEST_F(HistoryTest, AMessageAcknowledgedIsNeverHandedOutAgainWhetherOrNotItIsDeletedYet) {
  History history(db_.string());
  {
    const auto outbox = open_history_outbox(history, db_.string());
    ASSERT_TRUE(history.save_batch(batch_with_messages(0)).saved);
    EXPECT_EQ(handed_out(*outbox), "record 1,record 2,alarm 1");
    // the cursor alone moves: the messages stay in the file, behind it
    ASSERT_TRUE(outbox->acknowledge(2, false));
    EXPECT_EQ(peek(db_, "SELECT sent FROM mqtt_cursor"), "2");
    EXPECT_EQ(peek(db_, "SELECT count(*) FROM mqtt_outbox"), "3");
  }
  // a restart resumes after the cursor, and letting go deletes what the broker has
  const auto outbox = open_history_outbox(history, db_.string());
  EXPECT_EQ(handed_out(*outbox), "alarm 1");
  outbox->rewind();
  EXPECT_EQ(handed_out(*outbox), "alarm 1");
  ASSERT_TRUE(outbox->acknowledge(3, true));
  EXPECT_EQ(peek(db_, "SELECT count(*) FROM mqtt_outbox"), "0");
  ASSERT_TRUE(history.save_batch(batch_with_messages(10)).saved);
  EXPECT_EQ(handed_out(*outbox), "record 3,record 4,alarm 2");
}

TEST_F(HistoryTest, ACursorWriteThatNeedNotWaitDeclinesWhileASaveIsUnderWay) {
  History history(db_.string());
  const auto outbox = open_history_outbox(history, db_.string());
  ASSERT_TRUE(history.save_batch(batch_with_messages(0)).saved);
  bool declined = false;
  {
    const std::unique_lock<std::mutex> saving = history.hold_saves(true);
    std::thread publisher([&] { declined = !outbox->acknowledge(3, false); });
    publisher.join();
  }
  EXPECT_TRUE(declined);
  EXPECT_EQ(peek(db_, "SELECT sent FROM mqtt_cursor"), "0");
  ASSERT_TRUE(outbox->acknowledge(3, false));
  EXPECT_EQ(peek(db_, "SELECT sent FROM mqtt_cursor"), "3");
}

TEST_F(HistoryTest, TheLogIsWrittenIntoTheDatabaseWhileItStaysOpen) {
  History history(db_.string());
  // 64 KiB records: 16 pages each, so that the log passes its checkpoint size within 50 MB
  std::string big(64 * 1024, '\0');
  for (int i = 0; i < 800; ++i) {
    big[static_cast<std::size_t>(i)] = static_cast<char>(i);
    HistoryBatch batch;
    batch.records.push_back({1, i, big});
    ASSERT_TRUE(history.save_batch(batch).saved);
  }
  // the database file itself holds them before any close: the checkpoints ran
  const auto start = std::chrono::steady_clock::now();
  while (fs::file_size(db_) < 30u * 1024 * 1024 && std::chrono::steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(fs::file_size(db_), 30u * 1024 * 1024);
  EXPECT_EQ(record_count(db_, 1), 800);
}

// The kernel's view of a thread: 'S' while it sleeps, which is how SQLite waits for a lock.
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return '?';  // the thread is gone
  const auto paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
}

TEST_F(HistoryTest, ASaveWaitsForALockThatIsReleasedInTime) {
  History history(db_.string(), 60s);
  RawDb locker(db_);
  ASSERT_EQ(locker.exec("BEGIN EXCLUSIVE"), "");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string error = "not run";
  std::thread saver([&] {
    const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
    write_all(fds[1], std::string(reinterpret_cast<const char*>(&tid), sizeof tid));
    try {
      save(history, 1, 1, make_record(1, 1));
      error.clear();
    } catch (const HistoryError& e) {
      error = e.what();
    }
  });
  pid_t tid = 0;
  ASSERT_EQ(::read(fds[0], &tid, sizeof tid), static_cast<ssize_t>(sizeof tid));
  // Release the lock only once the save is asleep waiting for it (or has already given up).
  for (char state = thread_state(tid); state != 'S' && state != '?'; state = thread_state(tid)) {
    std::this_thread::yield();
  }
  ASSERT_EQ(locker.exec("ROLLBACK"), "");
  saver.join();
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(error, "");
  EXPECT_EQ(record_count(db_, 1), 1);
}

// --- One process a history -------------------------------------------------------------------

TEST_F(HistoryTest, ASecondProcessIsRefusedNamingTheHolderUntilTheHolderCloses) {
  const std::string lock = db_.string() + ".lock";
  write_file(lock, "999999999\n");  // left by a holder that died: nobody holds it
  auto holder = std::make_unique<History>(db_.string());
  EXPECT_EQ(read_file(lock), std::to_string(getpid()) + "\n");
  const auto open_in_child = [this] {
    return run_child([this](int fd) {
      try {
        History history(db_.string());
      } catch (const HistoryError& e) {
        write_all(fd, e.what());
        return 1;
      }
      return 0;
    });
  };
  const ChildResult refused = open_in_child();
  EXPECT_TRUE(refused.exited(1));
  EXPECT_EQ(refused.output, "history " + db_.string() + " is in use by another smdhost (pid " +
                                std::to_string(getpid()) + ")");
  holder.reset();
  EXPECT_FALSE(fs::exists(lock)) << "the lock file is removed at close";
  const ChildResult taken = open_in_child();
  EXPECT_TRUE(taken.exited(0)) << taken.output;
}

TEST_F(HistoryTest, ALockFileThatIsNoLongerItsOwnIsLeftAtClose) {
  const std::string lock = db_.string() + ".lock";
  {
    History history(db_.string());
    fs::remove(lock);
    write_file(lock, "12345\n");
  }
  EXPECT_EQ(read_file(lock), "12345\n");
}

// --- Failures of the process or the disk -----------------------------------------------------

TEST_F(HistoryTest, AKilledWriterKeepsEveryRecordItReported) {
  constexpr std::uint32_t kReported = 200;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    try {
      History history(db_.string());
      for (std::uint32_t i = 0;; ++i) {
        save(history, 9, i, make_record(9, i));
        if (::write(fds[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i)) _exit(1);
      }
    } catch (...) {
    }
    _exit(2);
  }
  close(fds[1]);
  std::uint32_t seen = 0;
  for (std::uint32_t reported = 0; seen < kReported;) {
    const ssize_t n = ::read(fds[0], &reported, sizeof reported);
    if (n != static_cast<ssize_t>(sizeof reported)) break;  // the child stopped
    seen = reported + 1;
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  ASSERT_EQ(seen, kReported) << "the writer stopped early";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  EXPECT_EQ(peek(db_, "PRAGMA integrity_check"), "ok");
  const History history(db_.string());
  const std::int64_t count = record_count(db_, 9);
  EXPECT_GE(count, kReported);
  const auto last = last_record(history, 9);
  ASSERT_TRUE(last);
  // Saved in order from 0 without a gap: the last one tells how many there are.
  EXPECT_EQ(static_cast<std::int64_t>(seed_of(*last)) + 1, count);
  EXPECT_EQ(*last, make_record(9, seed_of(*last)));
}

TEST_F(HistoryTest, ADiskFullErrorNamesTheFileAndKeepsTheDatabaseConsistent) {
  { History history(db_.string()); }
  // The child writes under a file-size limit, which fails writes the way a full disk does.
  const ChildResult child = run_child([this](int fd) {
    History history(db_.string());
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 64 * 1024;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    std::uint32_t i = 0;
    for (;; ++i) {
      if (i == 10000) return 4;  // never failed
      try {
        save(history, 1, i, make_record(1, i));
        write_all(fd, "saved\n");
      } catch (const HistoryError& e) {
        write_all(fd, std::string("error ") + e.what() + "\n");
        break;
      }
    }
    // Room again: the same connection goes on saving.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_FSIZE, &limit);
    save(history, 1, i, make_record(1, 777777));
    write_all(fd, "recovered\n");
    return 0;
  });
  ASSERT_TRUE(child.exited(0)) << child.output;

  std::istringstream lines(child.output);
  std::string line;
  std::int64_t saved = 0;
  std::string error;
  bool recovered = false;
  while (std::getline(lines, line)) {
    if (line == "saved") ++saved;
    if (line.rfind("error ", 0) == 0) error = line;
    if (line == "recovered") recovered = true;
  }
  EXPECT_NE(error.find(db_.string() + ": cannot save a record of data id 1: "), std::string::npos)
      << error;
  EXPECT_TRUE(recovered);

  EXPECT_EQ(peek(db_, "PRAGMA integrity_check"), "ok");
  const History history(db_.string());
  // Every reported save is there, and at most the failed one besides.
  EXPECT_GE(record_count(db_, 1), saved + 1);
  EXPECT_LE(record_count(db_, 1), saved + 2);
  EXPECT_EQ(last_record(history, 1), make_record(1, 777777));
}

// The immutable flag of a file, set for as long as this lives, where the file system and the
// process allow it.
class Immutable {
 public:
  explicit Immutable(const fs::path& path) : path_(path) { set_ = flag(true); }
  ~Immutable() {
    if (set_) flag(false);
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool set() const { return set_; }

 private:
  bool flag(bool on) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  fs::path path_;
  bool set_ = false;
};

TEST_F(HistoryTest, AWriteRefusedUnderAnOpenHistoryNamesTheFileAndTheCause) {
  History history(db_.string());
  save(history, 1, 0, make_record(1, 0));
  // SQLite keeps the errno of a failed write to the log to itself.
  const std::string wal = db_.string() + "-wal";
  std::string message;
  {
    const Immutable immutable(wal);
    if (!immutable.set()) GTEST_SKIP() << "cannot make a file immutable here";
    try {
      save(history, 1, 1, make_record(1, 1));
    } catch (const HistoryError& e) {
      message = e.what();
    }
  }
  EXPECT_EQ(message, db_.string() + ": cannot save a record of data id 1: disk I/O error (" + wal +
                         ": Operation not permitted)");
  save(history, 1, 2, make_record(1, 2));
  EXPECT_EQ(record_count(db_, 1), 2);
  EXPECT_EQ(last_record(history, 1), make_record(1, 2));
}

// --- A file removed or replaced while open --------------------------------------------------

using Clock = std::chrono::steady_clock;

// The pace of the saves below: a host saving a record every few milliseconds.
constexpr auto kSavePace = 2ms;

std::string hex_of(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

struct Replacement {
  const char* name;
  // Acts on the files of the open history db in dir.
  std::function<void(const fs::path& dir, const fs::path& db)> act;
  // Where the records saved before the reopen are kept, if anywhere.
  const char* kept_as;
  // The records of data id 1 that the file now at the path held already.
  std::int64_t prior;
};

void PrintTo(const Replacement& r, std::ostream* out) { *out << r.name; }

const Replacement kReplacements[] = {
    {"Removed",
     [](const fs::path&, const fs::path& db) {
       for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
     },
     nullptr, 0},
    {"Renamed", [](const fs::path& dir, const fs::path& db) { fs::rename(db, dir / "history.1"); },
     "history.1", 0},
    {"ReplacedByAnotherHistory",
     [](const fs::path& dir, const fs::path& db) {
       {
         History other((dir / "other.db").string());
         for (std::uint32_t i = 0; i < 3; ++i) save(other, 1, i, make_record(1, 1000 + i));
       }
       fs::rename(dir / "other.db", db);
     },
     nullptr, 3},
};

class ReplacedFileTest : public HistoryTest, public testing::WithParamInterface<Replacement> {};

TEST_P(ReplacedFileTest, IsToldOnceAndTheRecordsFromThenOnGoToTheFileAtThePath) {
  const Replacement& r = GetParam();
  std::vector<std::string> notices;
  std::uint32_t saved = 0;
  std::optional<std::uint32_t> first_after;  // the first record saved after the reopen
  {
    History history(db_.string());
    for (; saved < 5; ++saved) save(history, 1, saved, make_record(1, saved));
    r.act(dir_, db_);
    ASSERT_FALSE(HasFatalFailure());
    // Saves go on as a host's do, each after a look at the file: the change is seen within a
    // second, and the saves go on past the next look, a second later.
    auto until = Clock::now() + 5s;
    for (; Clock::now() < until; ++saved) {
      if (const auto notice = history.reopen_if_replaced()) {
        notices.push_back(*notice);
        if (!first_after) {
          first_after = saved;
          until = Clock::now() + 1500ms;
        }
      }
      save(history, 1, saved, make_record(1, saved));
      std::this_thread::sleep_for(kSavePace);
    }
  }
  ASSERT_EQ(notices, std::vector<std::string>{db_.string() + " was removed or replaced; reopened"});
  ASSERT_TRUE(first_after);
  EXPECT_FALSE(fs::exists(db_.string() + ".lock"));

  EXPECT_EQ(peek(db_, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(peek(db_, "PRAGMA user_version"), "3");
  EXPECT_EQ(peek(db_, "SELECT count(*) FROM records WHERE record = X'" +
                          hex_of(make_record(1, *first_after)) + "'"),
            "1")
      << "the record saved with the notice is in the new file";
  const History at_path(db_.string());
  EXPECT_EQ(record_count(db_, 1), r.prior + saved - *first_after);
  EXPECT_EQ(last_record(at_path, 1), make_record(1, saved - 1));
  if (r.kept_as != nullptr) {
    const fs::path kept_path = dir_ / r.kept_as;
    const History kept(kept_path.string());
    EXPECT_EQ(record_count(kept_path, 1), *first_after) << "every record saved before the reopen";
    EXPECT_EQ(last_record(kept, 1), make_record(1, *first_after - 1));
  }
}

INSTANTIATE_TEST_SUITE_P(History, ReplacedFileTest, testing::ValuesIn(kReplacements),
                         [](const testing::TestParamInfo<Replacement>& param) {
                           return std::string(param.param.name);
                         });

// Saves a batch of one record and one alarm change (with a message each), after a look at the
// file as the writer makes before each commit; the record's and the change's ids.
std::pair<std::int64_t, std::int64_t> save_with_look(History& history, std::uint32_t seed,
                                                     std::vector<std::string>* notices) {
  if (const auto notice = history.reopen_if_replaced()) notices->push_back(*notice);
  HistoryBatch batch;
  batch.records = {{1, seed, make_record(1, seed)}};
  batch.alarms.push_back(AlarmRow{
      1, seed, "value_1", AlarmChange{"value_1", "温度", 40.0f, 30.0f, 1, seed % 2 == 0}, 0});
  batch.outbox = {row_taking("t/record", "", OutboxRow::Takes::record_id, 0)};
  const SavedBatch saved = history.save_batch(batch);
  EXPECT_TRUE(saved.saved);
  if (!saved.saved) return {0, 0};
  return {saved.record_ids.at(0), saved.alarm_ids.at(0)};
}

// What a file's outbox holds as not yet sent, oldest first ("3,4,5").
std::string unsent(const fs::path& db) {
  return peek(db,
      "SELECT coalesce(group_concat(payload, ','), '') FROM (SELECT payload FROM mqtt_outbox"
      " WHERE id > (SELECT sent FROM mqtt_cursor) ORDER BY id)");
}

TEST_F(HistoryTest, AFileThatReplacesAnotherGoesOnAfterItsIdsAndTakesOverWhatItHadToSend) {
  const fs::path old_file = dir_ / "history.1";
  std::vector<std::string> notices;
  std::int64_t last_record = 0, last_alarm = 0;
  std::vector<std::int64_t> record_ids, alarm_ids;
  {
    History history(db_.string());
    const auto outbox = open_history_outbox(history, db_.string());
    std::uint32_t seed = 0;
    for (; seed < 5; ++seed)
      std::tie(last_record, last_alarm) = save_with_look(history, seed, &notices);
    fs::rename(db_, old_file);
    // saves go on as the writer's do until the look finds the new file, and a few after
    for (const auto until = Clock::now() + 5s; Clock::now() < until && record_ids.size() < 3;) {
      const auto ids = save_with_look(history, seed++, &notices);
      if (notices.empty()) {
        std::tie(last_record, last_alarm) = ids;
      } else {
        record_ids.push_back(ids.first);
        alarm_ids.push_back(ids.second);
      }
      std::this_thread::sleep_for(kSavePace);
    }
  }
  ASSERT_EQ(notices, std::vector<std::string>{db_.string() + " was removed or replaced; reopened"});
  ASSERT_EQ(record_ids.size(), 3u);
  // the new file's ids go on after the old file's, for records and alarm changes alike
  EXPECT_EQ(record_ids,
            (std::vector<std::int64_t>{last_record + 1, last_record + 2, last_record + 3}));
  EXPECT_EQ(alarm_ids, (std::vector<std::int64_t>{last_alarm + 1, last_alarm + 2, last_alarm + 3}));
  // the messages the broker did not have went into the new file, ahead of its own, and the old
  // file let go of them: a smdhost on it later sends none of them again
  std::string expected;
  for (std::int64_t id = 1; id <= last_record + 3; ++id) {
    expected += (id > 1 ? "," : "") + std::to_string(id);
  }
  EXPECT_EQ(unsent(db_), expected);
  EXPECT_EQ(unsent(old_file), "");

  // and across a restart on the new file, which holds only three records
  History restarted(db_.string());
  const auto outbox = open_history_outbox(restarted, db_.string());
  EXPECT_EQ(record_count(db_, 1), 3);
  std::vector<std::string> none;
  EXPECT_EQ(save_with_look(restarted, 100, &none), std::make_pair(last_record + 4, last_alarm + 4));
  EXPECT_TRUE(none.empty());
}

TEST_F(HistoryTest, AFileThatIsNoHistoryInItsPlaceIsRefusedUntouchedUntilItGoes) {
  History history(db_.string());
  save(history, 1, 0, make_record(1, 0));
  const std::string junk(4096, 'x');
  fs::remove(db_);
  write_file(db_, junk);

  const std::string refusal = db_.string() + ": cannot open the history: file is not a database";
  std::string told;
  for (const auto until = Clock::now() + 5s; told.empty() && Clock::now() < until;) {
    try {
      history.reopen_if_replaced();
    } catch (const HistoryError& e) {
      told = e.what();
    }
    std::this_thread::sleep_for(kSavePace);
  }
  EXPECT_EQ(told, db_.string() + " was removed or replaced; " + refusal);
  try {
    save(history, 1, 1, make_record(1, 1));
    FAIL() << "saved while no history is open";
  } catch (const HistoryError& e) {
    EXPECT_EQ(std::string(e.what()), refusal);
  }
  EXPECT_TRUE(read_file(db_) == junk) << "the file was changed";

  // Gone again: a later look opens a new history there.
  fs::remove(db_);
  std::optional<std::string> notice;
  for (const auto until = Clock::now() + 5s; !notice && Clock::now() < until;) {
    notice = history.reopen_if_replaced();
    std::this_thread::sleep_for(kSavePace);
  }
  EXPECT_EQ(notice, db_.string() + " was removed or replaced; reopened");
  save(history, 1, 2, make_record(1, 2));
  EXPECT_EQ(record_count(db_, 1), 1);
  EXPECT_EQ(last_record(history, 1), make_record(1, 2));
}

}  // namespace
