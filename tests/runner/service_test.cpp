// smdhost as a service manager runs it: notifications on a datagram socket of the test named by
// NOTIFY_SOCKET (readiness once every line thread has started, the status, watchdog pings only
// while every line thread keeps its deadline, stopping), SIGHUP reported and ignored, and
// --check, which sets everything up, opens no port and fails as a start fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runner_support.h"
#include "tests/support/child_process.h"

namespace {

using runner_test::TempDir;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool has_field(const std::string& message, const std::string& field) {
  std::istringstream in(message);
  for (std::string line; std::getline(in, line);) {
    if (line == field) return true;
  }
  return false;
}

std::string field_value(const std::string& message, const std::string& name) {
  std::istringstream in(message);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return {};
}

// The test's end of NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::abort();
    }
  }
  ~NotifySocket() { close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }

  // The next message within the limit.
  std::optional<std::string> next(milliseconds limit) {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  // The first message within the limit that holds the field, e.g. "READY=1".
  std::optional<std::string> until(const std::string& field, milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
      const auto message = next(std::chrono::duration_cast<milliseconds>(end - now));
      if (message && has_field(*message, field)) return message;
    }
    return std::nullopt;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// smdhost with NOTIFY_SOCKET (and more) in its environment in place of any the test has,
// standard output discarded and standard error kept; killed if it outlives the test.
class Service : public test_support::Child {
 public:
  Service(const std::vector<std::string>& args, const std::vector<std::string>& env)
      : Child(options(args, env)) {}

 private:
  static test_support::ChildOptions options(const std::vector<std::string>& args,
                                            const std::vector<std::string>& env) {
    test_support::ChildOptions o;
    o.argv = {SMDHOST_PROGRAM};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env;
    o.env_drop = {"NOTIFY_SOCKET=", "WATCHDOG_"};
    o.out = test_support::Stdio::null;
    return o;
  }
};

// A pseudo-terminal the test holds: its other end is a port for smdhost that no unit answers on.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) std::abort();
    port_ = ptsname(master_);
  }
  ~Pty() { close(master_); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& port() const { return port_; }
  // Reads one whole request (8 bytes) within the limit.
  bool read_request(milliseconds limit) {
    std::size_t got = 0;
    char request[8];
    const auto end = Clock::now() + limit;
    while (got < sizeof request && Clock::now() < end) {
      pollfd ready{master_, POLLIN, 0};
      if (poll(&ready, 1, 50) != 1) continue;
      const ssize_t n = read(master_, request + got, sizeof request - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return got == sizeof request;
  }

 private:
  int master_ = -1;
  std::string port_;
};

bool holds_descriptor_of(pid_t pid, const std::string& path) {
  std::error_code error;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code gone;
    if (std::filesystem::read_symlink(fd.path(), gone) == path) return true;
  }
  return false;
}

// The thread of the process with that name, or 0.
pid_t thread_named(pid_t pid, const std::string& name) {
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    if (std::getline(comm, text) && text == name) {
      return static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
  }
  return 0;
}

constexpr milliseconds kStartLimit{10000};

TEST(Service, ReadyComesOnceEveryLineHasStartedThenStatusAndStopping) {
  TempDir dir;
  Pty pty;
  NotifySocket notify(dir.file("notify"));
  const std::string config = dir.write("c.json", R"({"lines": {
      "a": {"port": ")" + pty.port() + R"(", "timeout_ms": 50},
      "b": {"port": "sim", "timeout_ms": 200}},
    "devices": [{"type": "tq580", "line": "a", "slave": 1, "data_id": 1, "poll_interval_ms": 10},
                {"type": "tq580", "line": "b", "slave": 1, "data_id": 2, "poll_interval_ms": 10}]})");
  Service service({"--config", config}, {"NOTIFY_SOCKET=" + notify.path()});

  const auto ready = notify.until("READY=1", kStartLimit);
  ASSERT_TRUE(ready) << service.err_line(milliseconds(100)).value_or("");
  // line a's thread has opened the test's port by then
  EXPECT_TRUE(holds_descriptor_of(service.pid(), pty.port()));
  EXPECT_EQ(field_value(*ready, "STATUS").rfind("2 devices on 2 lines, ", 0), 0u) << *ready;

  // nothing answers on line a: its device goes offline, and the status says so
  const auto offline = notify.until("STATUS=2 devices on 2 lines, 1 offline", kStartLimit);
  EXPECT_TRUE(offline);

  kill(service.pid(), SIGTERM);
  EXPECT_TRUE(notify.until("STOPPING=1", kStartLimit));
  const int status = service.finish(kStartLimit);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Holds a thread of another process where it is, with ptrace, until it is let go; so a line
// thread of the real smdhost stays inside a transaction for as long as the test wants.
class ThreadHold {
 public:
  explicit ThreadHold(pid_t tid) : tid_(tid) {
    if (ptrace(PTRACE_SEIZE, tid_, nullptr, nullptr) != 0) {
      error_ = errno;
      return;
    }
    int status = 0;
    if (ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) != 0 ||
        waitpid(tid_, &status, __WALL) != tid_ || !WIFSTOPPED(status)) {
      error_ = errno;
    }
  }
  ~ThreadHold() { release(); }
  ThreadHold(const ThreadHold&) = delete;
  ThreadHold& operator=(const ThreadHold&) = delete;

  int error() const { return error_; }
  void release() {
    if (!released_) ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
    released_ = true;
  }

 private:
  pid_t tid_;
  int error_ = 0;
  bool released_ = false;
};

TEST(Service, WatchdogPingsOnlyWhileEveryLineThreadKeepsItsDeadline) {
  TempDir dir;
  Pty pty;
  NotifySocket notify(dir.file("notify"));
  // Line a: the test's port with a short timeout, so that its deadline (the longest transaction
  // and a second) is a few seconds; line b: the built-in simulator.
  const std::string config = dir.write("c.json", R"({"lines": {
      "a": {"port": ")" + pty.port() + R"(", "timeout_ms": 20},
      "b": {"port": "sim", "timeout_ms": 200}},
    "devices": [{"type": "tq580", "line": "a", "slave": 1, "data_id": 1, "poll_interval_ms": 10},
                {"type": "tq580", "line": "b", "slave": 1, "data_id": 2, "poll_interval_ms": 10}]})");
  // Long enough that a busy machine's delay of a ping stays within the half period it may take.
  const milliseconds period{2000};
  Service service({"--config", config}, {"NOTIFY_SOCKET=" + notify.path(),
                                         "WATCHDOG_USEC=" + std::to_string(period.count() * 1000)});
  ASSERT_TRUE(notify.until("READY=1", kStartLimit))
      << service.err_line(milliseconds(100)).value_or("");

  // Both lines progress (line a's transactions time out, one after the other): a ping at least
  // every half period.
  auto last = Clock::now();
  int pings = 0;
  milliseconds longest_gap{0};
  for (const auto end = last + 3 * period; Clock::now() < end;) {
    const auto message = notify.next(period);
    if (!message || !has_field(*message, "WATCHDOG=1")) continue;
    const auto now = Clock::now();
    longest_gap = std::max(longest_gap, std::chrono::duration_cast<milliseconds>(now - last));
    last = now;
    ++pings;
  }
  EXPECT_GE(pings, 8);
  EXPECT_LE(longest_gap, period / 2);

  // Line a's thread held inside a transaction: its request is out and no reply comes.
  const pid_t line_a = thread_named(service.pid(), "line:a");
  ASSERT_NE(line_a, 0);
  ASSERT_TRUE(pty.read_request(kStartLimit));
  ThreadHold hold(line_a);
  if (hold.error() == EPERM) GTEST_SKIP() << "ptrace is not permitted here";
  ASSERT_EQ(hold.error(), 0) << std::strerror(hold.error());

  // The pings stop once the held thread is past its deadline, though line b goes on.
  const milliseconds silence = period;
  bool stopped = false;
  last = Clock::now();
  for (const auto end = last + milliseconds(15000); !stopped && Clock::now() < end;) {
    const auto message = notify.next(milliseconds(100));
    if (message && has_field(*message, "WATCHDOG=1")) last = Clock::now();
    stopped = Clock::now() - last >= silence;
  }
  EXPECT_TRUE(stopped) << "WATCHDOG=1 went on with line a's thread held";

  hold.release();
  EXPECT_TRUE(notify.until("WATCHDOG=1", kStartLimit)) << "no ping once line a's thread went on";

  kill(service.pid(), SIGTERM);
  const int status = service.finish(kStartLimit);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Service, BadConfigurationSendsNoReadyAndExits2) {
  TempDir dir;
  NotifySocket notify(dir.file("notify"));
  const std::string config = dir.write("c.json", R"({"lines": {"sim": {"port": "sim"}},
                   "devices": [{"type": "tq580", "line": "sim", "slave": 0, "data_id": 1}]})");
  Service service({"--config", config}, {"NOTIFY_SOCKET=" + notify.path()});
  const int status = service.finish(kStartLimit);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  EXPECT_EQ(service.err_line(milliseconds(1000)).value_or(""),
            "smdhost: " + config + ": devices[0].slave: expected an integer 1-247, got 0");
  EXPECT_FALSE(notify.until("READY=1", milliseconds(0)));
}

TEST(Service, SighupIsReportedOnceAndIgnored) {
  TempDir dir;
  NotifySocket notify(dir.file("notify"));
  const std::string config = dir.write("c.json", R"({"lines": {"sim": {"port": "sim"}},
                   "devices": [{"type": "tq580", "line": "sim", "slave": 1, "data_id": 1,
                                "poll_interval_ms": 10}]})");
  Service service({"--config", config}, {"NOTIFY_SOCKET=" + notify.path()});
  ASSERT_TRUE(notify.until("READY=1", kStartLimit))
      << service.err_line(milliseconds(100)).value_or("");
  for (int i = 0; i < 2; ++i) {
    kill(service.pid(), SIGHUP);
    EXPECT_EQ(service.err_line(kStartLimit).value_or(""),
              "smdhost: SIGHUP ignored: reloading is not supported; restart smdhost to apply "
              "changes");
  }
  // still running, and one signal to stop is still a clean stop
  EXPECT_FALSE(service.ends_within(milliseconds(0)));
  kill(service.pid(), SIGTERM);
  const int status = service.finish(kStartLimit);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(service.err(), "");
}

test_support::Result run_smdhost(const std::vector<std::string>& args) {
  test_support::ChildOptions options;
  options.argv = {SMDHOST_PROGRAM};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  return test_support::run(options);
}

TEST(Check, SetsEverythingUpWithoutOpeningAPort) {
  TempDir dir;
  Pty pty;
  // Whoever opens the port shows here (a start does, at once).
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, pty.port().c_str(), IN_OPEN), 0);
  const std::string history = dir.file("h.sqlite");
  const std::string config = dir.write("c.json", R"({"history": "h.sqlite", "lines": {
      "a": {"port": ")" + pty.port() + R"("},
      "b": {"port": "sim"},
      "c": {"port": "/nonexistent/ttyUSB9"}},
    "devices": [{"type": "tq580", "line": "a", "slave": 1, "data_id": 1},
                {"type": "tq580", "line": "b", "slave": 1, "data_id": 2},
                {"type": "tq580", "line": "c", "slave": 1, "data_id": 3}]})");
  const test_support::Result r = run_smdhost({"--check", "--config", config});
  EXPECT_TRUE(r.exited(0)) << r.how() << r.err;
  EXPECT_EQ(r.out, "smdhost: " + config + ": ok: 3 devices on 3 lines\n");
  EXPECT_EQ(r.err, "");

  char events[4096];
  EXPECT_EQ(read(watch, events, sizeof events), -1) << "the port was opened";
  close(watch);
  EXPECT_FALSE(std::filesystem::exists(history)) << "a history that is not there is not made";
}

TEST(Check, FailsWithTheMessageOfAStart) {
  TempDir dir;
  const std::string good = R"({"lines": {"sim": {"port": "/nonexistent/ttyUSB9"}},
    "devices": [{"type": "tq580", "line": "sim", "slave": 1, "data_id": 1}]})";
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    return text.replace(text.find(from), from.size(), to);
  };
  std::filesystem::create_directory(dir.file("empty"));
  const std::string not_db = dir.write("not-a-db.sqlite", "hello\n");
  const std::vector<std::vector<std::string>> cases{
      {"--config", dir.write("slave.json", with("\"slave\": 1", "\"slave\": \"x\""))},
      {"--config", dir.write("type.json", with("\"tq580\"", "\"tq999\""))},
      {"--config", dir.write("member.json", with("\"data_id\"", "\"dataid\""))},
      {"--config", dir.write("good.json", good), "--history", not_db},
      {"--config", dir.file("good.json"), "--plugin-dir", dir.file("empty")},
      {"--config", dir.file("missing.json")},
  };
  for (const auto& args : cases) {
    std::vector<std::string> check{"--check"};
    check.insert(check.end(), args.begin(), args.end());
    const test_support::Result start = run_smdhost(args);
    const test_support::Result checked = run_smdhost(check);
    EXPECT_TRUE(start.exited(2)) << args[1] << ": " << start.how();
    EXPECT_TRUE(checked.exited(2)) << args[1] << ": " << checked.how();
    EXPECT_EQ(checked.err, start.err);
    EXPECT_EQ(checked.err.rfind("smdhost: ", 0), 0u) << checked.err;
    EXPECT_EQ(std::count(checked.err.begin(), checked.err.end(), '\n'), 1) << checked.err;
    EXPECT_EQ(checked.out, "");
  }
  std::ifstream kept(not_db);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "hello\n");
}

}  // namespace
