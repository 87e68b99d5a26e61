// The end-to-end benchmark's shared parts: children run whole or sampled through /proc, steady
// figures from pairs of runs, temporary configurations, and the targets table.
#include "bench/e2e_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Starts programs with posix_spawn and turns what the kernel reports about them into figures. A
// child is either run to its end and accounted for by wait4, or kept in an object and sampled
// through /proc while it works. measure builds on the first way: it runs each program with a small
// and a large poll count, subtracts, and reduces the rounds to medians. Failures to start, bad
// exit statuses and wrong request counts surface as exceptions, so a broken run cannot pass as a
// slow one.
extern char** environ;

namespace e2e {

namespace {

// Joins whole seconds and microseconds: 1 s and 500000 us give 1.5.
double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// RUSAGE_SELF covers all threads of this process but not its children, which is what keeps a
// child's CPU out of own_cpu_s.
double own_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// The pointers refer to the strings in args, so args must outlive the result and stay unchanged;
// the closing null is what ends the list for posix_spawn.
std::vector<char*> argv_of(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// A file that cannot be opened gives an empty string, which matters for /proc entries of threads
// that end while they are being read.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string command_text(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

// Spawns, drains the pipe if output is wanted, reaps the child, and only then judges its exit
// status. args[0] must be a path, as posix_spawn does not search PATH. Captured output is appended
// to what the string already holds.
Usage run_child(const std::vector<std::string>& args, std::string* captured) {
  std::vector<char*> argv = argv_of(args);
  int out[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (captured != nullptr) {
    // Close-on-exec keeps both pipe ends out of the child; the dup2 action gives it a copy as
    // standard output, and that copy survives the exec.
    if (pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe: " + std::string(strerror(errno)));
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  const auto start = Clock::now();
  const double own_start = own_cpu_seconds();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read loop below would never see end of file.
  if (out[1] >= 0) close(out[1]);
  // posix_spawn returns the error number itself, so the message is made from spawned and not from
  // errno.
  if (spawned != 0) {
    if (out[0] >= 0) close(out[0]);
    throw std::runtime_error("cannot start " + args[0] + ": " + strerror(spawned));
  }
  // Read to the end before waiting: a child that writes more than the pipe holds would block, and
  // wait4 would then never return.
  if (captured != nullptr) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      captured->append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) throw std::runtime_error("wait4: " + std::string(strerror(errno)));
  }
  Usage usage;
  usage.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  usage.cpu_s = seconds(ru.ru_utime) + seconds(ru.ru_stime);
  usage.max_rss_kib = ru.ru_maxrss;
  usage.own_cpu_s = own_cpu_seconds() - own_start;
  // The number in the message is the raw wait status, so on Linux an exit code of 1 shows as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("`" + command_text(args) + "` failed (status " +
                             std::to_string(status) + ")");
  }
  return usage;
}

RunningChild::RunningChild(const std::vector<std::string>& args, const std::string& stderr_file)
    : args_(args) {
  std::vector<char*> argv = argv_of(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + args[0] + ": " + strerror(spawned));
  }
}

// Does nothing once wait has reaped the child. The test also matters because kill with -1 would
// address every process this one may signal.
RunningChild::~RunningChild() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
}

void RunningChild::wait(int expected_signal) {
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid: " + std::string(strerror(errno)));
  }
  // Cleared before the status is judged: if the check throws, the destructor must not signal a pid
  // that is already reaped and may belong to another process.
  pid_ = -1;
  // With an expected signal, a clean exit with 0 is accepted as well, since a child may catch
  // SIGTERM and shut down in order.
  const bool ok = expected_signal != 0
                      ? (WIFSIGNALED(status) && WTERMSIG(status) == expected_signal) ||
                            (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                      : WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) {
    throw std::runtime_error("`" + command_text(args_) + "` failed (status " +
                             std::to_string(status) + ")");
  }
}

// Only for a child that has not been waited for yet, as pid_ is -1 afterwards.
void RunningChild::terminate() {
  kill(pid_, SIGTERM);
  wait(SIGTERM);
}

// Adds up CPU time over all the process's threads, but takes context switches from the wanted
// thread alone. The CPU figures are totals since each thread began, so a rate needs two samples
// and their difference in time.
Sample sample(pid_t pid, const std::string& thread) {
  Sample s;
  s.at = Clock::now();
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) throw std::runtime_error("cannot read " + tasks + ": " + strerror(errno));
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    // schedstat: nanoseconds on a CPU, nanoseconds waiting to run, time slices
    std::istringstream schedstat(read_text(task + "/schedstat"));
    double on_cpu_ns = 0;
    schedstat >> on_cpu_ns;
    s.cpu_s += on_cpu_ns / 1e9;
    std::string comm = read_text(task + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // Threads with the same name are added together under one entry.
    s.cpu_by_thread[comm] += on_cpu_ns / 1e9;
    // On Linux the main thread's id equals the process id, which identifies it when no name is
    // given.
    const bool wanted = thread.empty() ? std::to_string(pid) == entry->d_name : comm == thread;
    if (!wanted) continue;
    std::istringstream status(read_text(task + "/status"));
    long switches = 0;
    for (std::string line; std::getline(status, line);) {
      for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        if (line.rfind(key, 0) != 0) continue;
        const long n = std::strtol(line.c_str() + strlen(key), nullptr, 10);
        // Both kinds are summed: 120 voluntary and 5 involuntary switches give wakeups 125 and
        // preempted 5.
        switches += n;
        if (key[0] == 'n') s.preempted = n;
      }
    }
    s.wakeups = switches;
  }
  closedir(dir);
  return s;
}

// Converts the lowest and highest CPU time to whole microseconds a poll: over 540 polls, 0.054 s
// and 0.0594 s give "100-110". Equal extremes, as after one round, give "-".
std::string Steady::cpu_range() const {
  if (cpu_min_s == cpu_max_s) return "-";
  const auto us = [this](double s) {
    return std::to_string(std::lround(s * 1e6 / static_cast<double>(polls)));
  };
  return us(cpu_min_s) + "-" + us(cpu_max_s);
}

// Sorts its own copy, so the caller's order is kept. Needs at least one value; {3, 1, 2} gives 2
// and {1, 2, 3, 4} gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// If 60 polls take 0.7 s and 600 take 5.2 s, the result is 540 polls in 4.5 s, or 120 polls/s,
// with the start-up common to both runs cancelled out. repeat must be at least 1, since medians
// and extremes are taken over the rounds.
std::vector<Steady> measure(const std::vector<Program>& programs, long short_polls, long long_polls,
                            int repeat, const std::function<std::uint64_t()>& wire_requests) {
  struct Samples {
    std::vector<double> walls, cpus, starts, sims;
    long rss = 0;
  };
  std::vector<Samples> samples(programs.size());
  for (int r = 0; r < repeat; ++r) {
    for (std::size_t p = 0; p < programs.size(); ++p) {
      Usage runs[2];
      const long polls[2] = {short_polls, long_polls};
      for (int i = 0; i < 2; ++i) {
        const auto args = programs[p](polls[i]);
        // The counter runs on across runs, so each run is judged by its increase only.
        const std::uint64_t before = wire_requests ? wire_requests() : 0;
        runs[i] = run_child(args);
        const std::uint64_t made = wire_requests ? wire_requests() - before : 0;
        if (wire_requests && made != static_cast<std::uint64_t>(polls[i])) {
          throw std::runtime_error("`" + command_text(args) + "` made " + std::to_string(made) +
                                   " requests on the line, expected " + std::to_string(polls[i]));
        }
      }
      Samples& sp = samples[p];
      sp.walls.push_back(runs[1].wall_s - runs[0].wall_s);
      sp.cpus.push_back(runs[1].cpu_s - runs[0].cpu_s);
      sp.starts.push_back(runs[0].cpu_s);
      sp.sims.push_back(runs[1].own_cpu_s - runs[0].own_cpu_s);
      // Memory is a peak and not a sum, so it is not differenced: the highest long run counts.
      sp.rss = std::max(sp.rss, runs[1].max_rss_kib);
    }
  }
  std::vector<Steady> result;
  for (std::size_t p = 0; p < programs.size(); ++p) {
    const Samples& sp = samples[p];
    Steady s;
    s.polls = long_polls - short_polls;
    s.wall_s = median(sp.walls);
    s.cpu_s = median(sp.cpus);
    s.max_rss_kib = sp.rss;
    s.start_cpu_s = median(sp.starts);
    s.sim_cpu_s = median(sp.sims);
    s.cpu_min_s = *std::min_element(sp.cpus.begin(), sp.cpus.end());
    s.cpu_max_s = *std::max_element(sp.cpus.begin(), sp.cpus.end());
    // polls_per_s divides by this time, and a zero or negative difference means the extra polls
    // were lost in the noise between runs.
    if (s.wall_s <= 0) {
      throw std::runtime_error("`" + command_text(programs[p](long_polls)) +
                               "` took no longer than its short run; raise the poll counts");
    }
    result.push_back(s);
  }
  return result;
}

std::string one_unit_config(const std::string& port, int baud) {
  return R"({"lines":{"l":{"port":")" + port + R"(","baud":)" + std::to_string(baud) +
         R"(}},"devices":[{"type":"tq580","line":"l","slave":1,"data_id":12,)"
         R"("poll_interval_ms":1}]})";
}

std::string sim_lines_config(int lines, int units) {
  std::string text = R"({"lines":{)";
  for (int l = 1; l <= lines; ++l) {
    text += (l > 1 ? "," : "") + std::string(R"("l)") + std::to_string(l) +
            R"(":{"port":"sim","baud":115200})";
  }
  text += R"(},"devices":[)";
  for (int l = 1; l <= lines; ++l) {
    for (int u = 1; u <= units; ++u) {
      text += (l > 1 || u > 1 ? "," : "") + std::string(R"({"type":"tq580","line":"l)") +
              std::to_string(l) + R"(","slave":)" + std::to_string(u) + R"(,"data_id":)" +
              std::to_string(l * 1000 + u) + R"(,"poll_interval_ms":1})";
    }
  }
  return text + "]}";
}

void check_smdhost_records(const std::string& smdhost, const std::vector<std::string>& extra,
                           const std::string& config, long cycles, long devices) {
  std::string out;
  std::vector<std::string> args{smdhost, "--config", config, "--cycles", std::to_string(cycles),
                                "--json"};
  // The extra arguments go last, after --json.
  args.insert(args.end(), extra.begin(), extra.end());
  run_child(args, &out);
  // Counts the opening text of each JSON object, so it relies on event being the first key and on
  // there being no spaces.
  const std::size_t records = occurrences(out, R"({"event":"record")");
  const std::size_t errors = occurrences(out, R"({"event":"error")");
  // The count must match exactly: 3 cycles of 1 device need 3 records, and a single error event
  // fails the check even then.
  if (records != static_cast<std::size_t>(cycles * devices) || errors != 0) {
    throw std::runtime_error("`" + command_text(args) + "` gave " + std::to_string(records) +
                             " records and " + std::to_string(errors) + " errors, expected " +
                             std::to_string(cycles * devices) + " records:\n" +
                             out.substr(0, 2000));
  }
}

void Targets::add(const std::string& what, double value, double limit, bool upper) {
  targets_.push_back(Target{what, value, limit, upper});
}

// Prints nothing if no section added a target. A value equal to its limit counts as met in both
// directions.
void Targets::print() const {
  if (targets_.empty()) return;
  std::printf("\nTargets\n");
  for (const Target& t : targets_) {
    const bool met = t.upper ? t.value <= t.limit : t.value >= t.limit;
    std::printf("  %-62s %8.3f %s %6.3f  %s\n", t.what.c_str(), t.value,
                t.upper ? "<=" : ">=", t.limit, met ? "met" : "NOT MET");
  }
}

}  // namespace e2e
