// The smdhost program run as a child: it loads tq580.so beside itself, ends its cycles with exit
// 0, refuses what it cannot use with one line and exit 2, and stops on signals without losing
// what it reported, even when killed outright.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runner/history.h"
#include "runner_support.h"

extern char** environ;

namespace {

using runner_test::TempDir;

// smdhost with its output on pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> all{SMDHOST_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, SMDHOST_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) {
      std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = fdopen(out[0], "r");
    err_ = fdopen(err[0], "r");
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait();
    }
    fclose(out_);
    fclose(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output, without its end; none at the end of the output.
  std::optional<std::string> line() {
    char* text = nullptr;
    size_t size = 0;
    const ssize_t n = getline(&text, &size, out_);
    std::optional<std::string> result;
    if (n >= 0) result = std::string(text, static_cast<std::size_t>(n) - (text[n - 1] == '\n'));
    free(text);
    return result;
  }
  // Reads standard output up to the n-th line that starts with prefix; false at the end first.
  bool read_until(const std::string& prefix, int n) {
    for (int seen = 0; seen < n;) {
      const auto l = line();
      if (!l) return false;
      if (l->rfind(prefix, 0) == 0) ++seen;
    }
    return true;
  }
  // The rest of both outputs, then the exit status.
  int finish(std::string* out = nullptr, std::string* err = nullptr) {
    std::string o, e;
    for (int c; (c = fgetc(out_)) != EOF;) o += static_cast<char>(c);
    for (int c; (c = fgetc(err_)) != EOF;) e += static_cast<char>(c);
    if (out) *out += o;
    if (err) *err = e;
    return wait();
  }

 private:
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run(const std::vector<std::string>& args) {
  Child child(args);
  Outcome o;
  o.status = child.finish(&o.out, &o.err);
  return o;
}

int lines_starting(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  int n = 0;
  for (std::string l; std::getline(in, l);) n += l.rfind(prefix, 0) == 0;
  return n;
}

std::string sim_config(const std::string& device_extra = "", const std::string& type = "tq580") {
  return R"({"lines": {"sim": {"port": "sim", "timeout_ms": 200}},
             "devices": [{"type": ")" +
         type + R"(", "line": "sim", "slave": 1, "data_id": 12, "poll_interval_ms": 10)" +
         device_extra + "}]}";
}

const char kRecord[] = R"({"event":"record")";

TEST(Smdhost, RunsItsCyclesWithThePluginBesideIt) {
  TempDir dir;
  const Outcome o = run({"--config", dir.write("c.json", sim_config()), "--cycles", "3", "--json"});
  EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.err;
  EXPECT_EQ(lines_starting(o.out, kRecord), 3) << o.out;
  EXPECT_EQ(o.err, "");
}

TEST(Smdhost, DemoShowsRecordsDiagnosticsAndAnAlarm) {
  const Outcome o = run({"--config", std::string(EXAMPLES_DIR) + "/demo.json", "--cycles", "5"});
  EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.err;
  EXPECT_EQ(lines_starting(o.out, "InitSetting 12 b_mode_:3"), 1) << o.out;
  EXPECT_EQ(lines_starting(o.out, "mobile:value_1:"), 1) << o.out;
  EXPECT_EQ(lines_starting(o.out, "rvSize is 0"), 5) << o.out;
  EXPECT_NE(o.out.find(" alarm raised data_id 12 value_1 "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(" alarm cleared data_id 12 value_1 "), std::string::npos) << o.out;
  // each cycle's record right after the plug-in's line of that cycle
  std::istringstream in(o.out);
  int records = 0;
  std::string previous;
  for (std::string l; std::getline(in, l); previous = l) {
    if (l.find(" record data_id 12 ") == std::string::npos) continue;
    ++records;
    EXPECT_EQ(previous, "rvSize is 0") << o.out;
  }
  EXPECT_EQ(records, 5);
}

// Failed polls: the host's on_error line (written with puts) and the error event each stay whole
// lines, in order, among the stream output.
TEST(Smdhost, FailedPollsKeepEveryLineWhole) {
  TempDir dir;
  const std::string config = R"({"lines": {"sim": {"port": "sim", "timeout_ms": 200, "sim": {
      "faults": [{"slave": 1, "fault": "bad_crc", "from_cycle": 2, "to_cycle": 4}]}}},
    "devices": [{"type": "tq580", "line": "sim", "slave": 1, "data_id": 12,
                 "poll_interval_ms": 10, "offline_after": 4}]})";
  const Outcome o = run({"--config", dir.write("c.json", config), "--cycles", "6", "--json"});
  EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.err;
  std::istringstream in(o.out);
  std::vector<std::string> shapes;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(R"({"event":"record")", 0) == 0) shapes.push_back("record");
    else if (l.rfind(R"({"event":"error")", 0) == 0) shapes.push_back("error");
    else if (l.rfind(R"({"event":"line")", 0) == 0 || l.rfind("InitSetting ", 0) == 0) continue;
    else shapes.push_back(l);
  }
  const std::vector<std::string> wanted = {
      "rvSize is 0",        "record", "SPModbus get error", "error", "SPModbus get error", "error",
      "SPModbus get error", "error",  "rvSize is 0",        "record", "rvSize is 0",      "record"};
  EXPECT_EQ(shapes, wanted) << o.out;
}

TEST(Smdhost, RefusesWhatItCannotUseWithOneLine) {
  TempDir dir;
  const std::string good = dir.write("good.json", sim_config());
  const std::string not_db = dir.write("not-a-db.sqlite", "hello\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"--config", dir.write("t.json", sim_config("", "tq999"))},
       "smdhost: " + dir.file("t.json") +
           ": devices[0].type: unknown device type \"tq999\" (the plug-ins offer: tq580)"},
      {{"--config", good, "--plugin", dir.file("none.so")},
       "smdhost: cannot load plug-in " + dir.file("none.so") + ": " + dir.file("none.so") +
           ": cannot open shared object file: No such file or directory"},
      {{"--config", good, "--plugin", SMDFRAMEWORK_LIBRARY},
       std::string("smdhost: plug-in ") + SMDFRAMEWORK_LIBRARY + " has no get_providers: " +
           SMDFRAMEWORK_LIBRARY + ": undefined symbol: get_providers"},
      {{"--config", good, "--plugin", TQ580_PLUGIN, "--plugin", TQ580_PLUGIN},
       std::string("smdhost: plug-in ") + TQ580_PLUGIN + " offers device type \"tq580\", which " +
           TQ580_PLUGIN + " offers already"},
      {{"--config", dir.write("s.json", sim_config().replace(sim_config().find("\"slave\": 1"), 10,
                                                             "\"slave\": \"x\""))},
       "smdhost: " + dir.file("s.json") + ": devices[0].slave: expected an integer 1-247, got \"x\""},
      {{"--config", good, "--history", not_db},
       "smdhost: " + not_db + ": cannot open the history: file is not a database"},
      {{"--cycles", "3"}, "smdhost: --config FILE is required\nTry 'smdhost --help'."},
      {{"--config", good, "--cycles", "0"},
       "smdhost: --cycles: expected a whole number of at least 1, got \"0\"\n"
       "Try 'smdhost --help'."},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.args);
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 2) << c.message;
    EXPECT_EQ(o.err, c.message + "\n");
    EXPECT_EQ(lines_starting(o.out, kRecord), 0);
  }
  std::ifstream kept(not_db);
  std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "hello\n") << "a file that is no history is left as it was";
}

// With --cycles, a device that never gave a record makes the exit status 1, named with its last
// cause; a port that can never be a serial line is a start error, while one that does not exist
// yet is waited for.
TEST(Smdhost, ExitStatusTellsWhatTheRunGot) {
  TempDir dir;
  const std::string folder = dir.file("");
  const std::string plain = dir.write("plain-file", "not a port\n");
  const auto on_port = [](const std::string& port) {
    return R"({"lines": {"l": {"port": ")" + port + R"(", "timeout_ms": 100}},
               "devices": [{"type": "tq580", "line": "l", "slave": 1, "data_id": 12,
                            "poll_interval_ms": 10}]})";
  };
  struct Case {
    std::string config;
    int status;
    std::string err;
  };
  const std::string c = dir.file("c.json");
  const std::vector<Case> cases{
      {R"({"lines": {"sim": {"port": "sim", "timeout_ms": 100,
            "sim": {"faults": [{"slave": 1, "fault": "silent"}]}}},
          "devices": [{"type": "tq580", "line": "sim", "slave": 1, "data_id": 12,
                       "poll_interval_ms": 10}]})",
       1, "smdhost: devices[0] (data_id 12, line sim, slave 1) gave no record: timeout\n"},
      {on_port(dir.file("tty-not-plugged-in")), 1,
       "smdhost: devices[0] (data_id 12, line l, slave 1) gave no record: No such file or "
       "directory\n"},
      {on_port(folder), 2,
       "smdhost: " + c + ": lines.l.port: " + folder + " is a directory, not a serial port\n"},
      {on_port(plain), 2,
       "smdhost: " + c + ": lines.l.port: " + plain + " is a regular file, not a serial port\n"},
      {on_port("/dev/null"), 2,
       "smdhost: " + c +
           ": lines.l.port: /dev/null is a character device that is not a terminal (mem), not a "
           "serial port\n"},
  };
  for (const Case& k : cases) {
    dir.write("c.json", k.config);
    const Outcome o = run({"--config", c, "--cycles", "2"});
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == k.status) << k.err << o.out;
    EXPECT_EQ(o.err, k.err);
  }
}

std::string integrity(const std::string& db) {
  sqlite3* handle = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(handle, "PRAGMA integrity_check", -1, &stmt, nullptr);
    if (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return result;
}

TEST(Smdhost, KilledOutrightLeavesAGoodHistory) {
  TempDir dir;
  const std::string db = dir.file("h.sqlite");
  Child child({"--config", dir.write("c.json", sim_config()), "--json", "--history", db});
  // a record is printed after it is saved, so these are in the database
  ASSERT_TRUE(child.read_until(kRecord, 20));
  kill(child.pid(), SIGKILL);
  const int status = child.finish();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  EXPECT_EQ(integrity(db), "ok");
  const History history(db);
  EXPECT_GE(history.record_count(12), 20);
  const auto last = history.last_record(12);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), 109U);
}

TEST(Smdhost, TermStopsCleanlyWithEveryReportedRecordSaved) {
  TempDir dir;
  const std::string db = dir.file("h.sqlite");
  Child child({"--config", dir.write("c.json", sim_config()), "--json", "--history", db});
  ASSERT_TRUE(child.read_until(kRecord, 3));
  kill(child.pid(), SIGTERM);
  std::string rest;
  const int status = child.finish(&rest);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(History(db).record_count(12), 3 + lines_starting(rest, kRecord));
}

TEST(Smdhost, SecondSignalStopsWithoutWaitingForTheTransaction) {
  // A port this test holds and never answers on, with a long timeout: a first signal waits for
  // the transaction under way, a second one does not.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string port = ptsname(master);
  TempDir dir;
  const std::string config = dir.write(
      "c.json", R"({"lines": {"l": {"port": ")" + port + R"(", "timeout_ms": 60000}},
                   "devices": [{"type": "tq580", "line": "l", "slave": 1, "data_id": 12}]})");
  Child child({"--config", config});
  char request[8];
  std::size_t got = 0;
  while (got < sizeof request) {
    const ssize_t n = read(master, request + got, sizeof request - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  // the request is out: the transaction is under way
  kill(child.pid(), SIGTERM);
  kill(child.pid(), SIGINT);
  const int status = child.finish();
  close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_TRUE(WEXITSTATUS(status) == 128 + SIGTERM || WEXITSTATUS(status) == 128 + SIGINT)
      << WEXITSTATUS(status);
}

}  // namespace
