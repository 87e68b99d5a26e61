// What the end-to-end benchmark's sections share: children run and measured whole (wall time, CPU
// and memory from wait4) or sampled while they run (CPU and a thread's wake-ups from /proc), the
// steady figures of long and short runs, configurations, and the targets the run is held to.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace e2e {

using Clock = std::chrono::steady_clock;

struct Options {
  long polls_per_unit = 20;  // scale run
  int repeat = 5;            // unpaced rows and the 1,000 units
  bool e2e = true;
  bool paced = true;
  bool scale = true;
  bool peer = true;
  bool mqtt = true;
  bool network = true;
  bool retention = true;
  std::string smdhost = SMDHOST_PROGRAM;  // another build's, to compare
};

struct Usage {
  double wall_s = 0;
  double cpu_s = 0;
  long max_rss_kib = 0;
  // This process meanwhile: the simulator's thread, as the main thread only waits.
  double own_cpu_s = 0;
};

std::string command_text(const std::vector<std::string>& args);
// How often what occurs in text.
std::size_t occurrences(const std::string& text, const std::string& what);

// Runs args[0] with standard output to /dev/null, or into *captured; fails unless it exits 0.
Usage run_child(const std::vector<std::string>& args, std::string* captured = nullptr);

// A child that runs while it is sampled, with standard output to /dev/null and standard error
// to a file; stopped by its pid.
class RunningChild {
 public:
  RunningChild(const std::vector<std::string>& args, const std::string& stderr_file);
  // Kills a child that is still running.
  ~RunningChild();
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for its end; fails unless it exited 0, or was ended by the signal when one is given.
  void wait(int expected_signal = 0);
  // Sends SIGTERM and waits for its end.
  void terminate();

 private:
  std::vector<std::string> args_;
  pid_t pid_ = -1;
};

// A running process as /proc shows it at one moment.
struct Sample {
  Clock::time_point at;
  double cpu_s = 0;    // every thread's time on a CPU
  long wakeups = -1;   // context switches of the sampled thread; -1 when it was not found
  long preempted = 0;  // of them, the involuntary ones
  std::map<std::string, double> cpu_by_thread;  // by thread name (comm)
};
// thread: the sampled thread's name (comm), or empty for the main thread.
Sample sample(pid_t pid, const std::string& thread);

// A program whose polls can be counted: the arguments for n polls.
using Program = std::function<std::vector<std::string>(long polls)>;

struct Steady {
  long polls = 0;
  double wall_s = 0;  // of the polls alone
  double cpu_s = 0;
  long max_rss_kib = 0;                 // of the long run
  double start_cpu_s = 0;               // the short run, whole
  double cpu_min_s = 0, cpu_max_s = 0;  // over the repeats
  double sim_cpu_s = 0;                 // of this process's simulator, over the same polls
  double polls_per_s() const { return static_cast<double>(polls) / wall_s; }
  double cpu_us_per_poll() const { return cpu_s * 1e6 / static_cast<double>(polls); }
  double sim_us_per_poll() const { return sim_cpu_s * 1e6 / static_cast<double>(polls); }
  // "min-max" CPU a poll over the repeats, or "-" for a single pair of runs.
  std::string cpu_range() const;
};

// `repeat` rounds in which each program makes a short and a long run in turn, so that a slow
// spell of the machine falls on all of them alike; for each program the medians of its
// long-minus-short differences. wire_requests, when given, counts the requests the line saw:
// every run must have put all its polls on the wire.
std::vector<Steady> measure(const std::vector<Program>& programs, long short_polls, long long_polls,
                            int repeat, const std::function<std::uint64_t()>& wire_requests = {});

double median(std::vector<double> v);

using TempDir = test_support::TempDir;

// One tq580 unit on the port at the baud, polled as fast as it goes.
std::string one_unit_config(const std::string& port, int baud);
// Builtin simulated lines at 115200 baud, `units` devices on each, polled as fast as they go.
std::string sim_lines_config(int lines, int units);

// One short smdhost run with its JSON on a pipe: every poll a record, no errors. A wrong port
// or framing would otherwise only show as slow polls in the table.
void check_smdhost_records(const std::string& smdhost, const std::vector<std::string>& extra,
                           const std::string& config, long cycles, long devices);

// The figures the run is held to, printed together at its end.
class Targets {
 public:
  // value against limit: at most (upper) or at least.
  void add(const std::string& what, double value, double limit, bool upper);
  void print() const;

 private:
  struct Target {
    std::string what;
    double value, limit;
    bool upper;
  };
  std::vector<Target> targets_;
};

// The sections.
void unpaced_section(const Options& options, const TempDir& dir, Targets& targets);
void paced_section(const Options& options, const TempDir& dir, Targets& targets);
void scale_section(const Options& options, const TempDir& dir, Targets& targets);
void peer_section(const Options& options, const TempDir& dir, Targets& targets);
void mqtt_section(const Options& options, const TempDir& dir, Targets& targets);
void network_section(const Options& options, const TempDir& dir, Targets& targets);
void retention_section(const Options& options, const TempDir& dir, Targets& targets);

}  // namespace e2e
