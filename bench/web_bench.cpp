// What the web server costs polling: smdhost with 1,000 simulated units on 50 lines, unpaced,
// once without a web server and once with one that clients ask for /api/status and /metrics 20
// times a second; polls a second and smdhost's CPU a poll of each, and their ratio.
//
// Each figure is the difference of a long and a short run (start-up is not charged to the
// polls), CPU is user + system of the smdhost child from wait4(), and the clients run in this
// process, so that their own work is not counted against smdhost.
#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLines = 50;
constexpr int kUnitsPerLine = 20;
constexpr long kUnits = kLines * kUnitsPerLine;
constexpr auto kClientPeriod = std::chrono::milliseconds(50);  // 20 times a second

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

std::string config_text(bool http) {
  std::string text = e2e::sim_lines_config(kLines, kUnitsPerLine);
  // the same document with one more member at its end
  if (http) text.insert(text.size() - 1, R"(,"http":{"listen":"127.0.0.1:0"})");
  return text;
}

struct Run {
  double wall_s = 0;
  double cpu_s = 0;
  std::vector<long> fetches;       // of /api/status, of /metrics
  std::vector<double> fetched_mb;  // what they carried
};

// A client that asks for one path every kClientPeriod, on one kept-alive connection, until told
// to stop; a reply that takes longer than the period delays the next request.
class Client {
 public:
  Client(const std::string& host, int port, const std::string& path)
      : thread_([=] { run(host, port, path); }) {}
  ~Client() {
    stop_ = true;
    thread_.join();
  }
  long fetches() const { return fetches_; }
  double bytes() const { return static_cast<double>(bytes_); }

 private:
  void run(const std::string& host, int port, const std::string& path) {
    httplib::Client client(host, port);
    client.set_keep_alive(true);
    auto next = Clock::now();
    while (!stop_) {
      const auto reply = client.Get(path);
      if (reply && reply->status == 200) {
        ++fetches_;
        bytes_ += reply->body.size();
      }
      next += kClientPeriod;
      const auto now = Clock::now();
      if (next < now) next = now;  // a slow reply takes its turn, and the pace goes on from it
      std::this_thread::sleep_until(next);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<long> fetches_{0};
  std::atomic<std::size_t> bytes_{0};
  std::thread thread_;
};

// smdhost for `cycles` cycles of every unit; with the web server, the clients fetch from the
// address it prints for as long as it runs.
Run run_smdhost(const std::string& config, long cycles, bool http) {
  const std::string cycles_text = std::to_string(cycles);
  std::vector<std::string> args{SMDHOST_PROGRAM, "--config", config, "--cycles", cycles_text};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(err[1]);
  if (spawned != 0)
    throw std::runtime_error("cannot start smdhost: " + std::string(strerror(spawned)));

  std::vector<std::unique_ptr<Client>> clients;
  std::string text;
  static const std::regex kAddress("status page at http://([0-9.]+):([0-9]+)/");
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(err[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    std::smatch m;
    if (http && clients.empty() && std::regex_search(text, m, kAddress)) {
      for (const char* path : {"/api/status", "/metrics"}) {
        clients.push_back(std::make_unique<Client>(m[1], std::stoi(m[2]), path));
      }
    }
  }
  close(err[0]);
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) throw std::runtime_error("wait4: " + std::string(strerror(errno)));
  }
  Run run;
  run.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu_s = seconds(ru.ru_utime) + seconds(ru.ru_stime);
  for (const auto& client : clients) {
    run.fetches.push_back(client->fetches());
    run.fetched_mb.push_back(client->bytes() / 1e6);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("smdhost failed (status " + std::to_string(status) + "): " + text);
  }
  if (http && (run.fetches.size() != 2 || run.fetches[0] == 0 || run.fetches[1] == 0)) {
    throw std::runtime_error("a client got no reply: " + text);
  }
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Steady {
  double polls_per_s = 0;
  double cpu_us_per_poll = 0;
  double fetches_per_s = 0;
  double mb_per_fetch = 0;
};

int parse_count(const char* text, const char* what) {
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || n < 1 || n > 1000) {
    std::fprintf(stderr, "tq580_web_bench: %s: expected a whole number 1-1000, got \"%s\"\n", what,
                 text);
    std::exit(2);
  }
  return static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 3;
  long long_cycles = 200;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repeat" && i + 1 < argc) {
      repeat = parse_count(argv[++i], "--repeat");
    } else if (arg == "--cycles" && i + 1 < argc) {
      long_cycles = parse_count(argv[++i], "--cycles");
    } else {
      std::fprintf(stderr, "usage: tq580_web_bench [--repeat N] [--cycles N (of the long run)]\n");
      return 2;
    }
  }
  try {
    const auto dir =
        std::filesystem::temp_directory_path() / ("tq580-web-bench." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string plain = (dir / "plain.json").string();
    const std::string web = (dir / "web.json").string();
    std::ofstream(plain) << config_text(false);
    std::ofstream(web) << config_text(true);
    constexpr long kShortCycles = 2;
    if (long_cycles <= kShortCycles) throw std::runtime_error("--cycles: more than 2 are needed");
    const long polls = (long_cycles - kShortCycles) * kUnits;

    // the two programs in turn, so that a slow spell of the machine falls on both alike
    std::vector<double> walls[2], cpus[2], fetch_rates[2], sizes[2];
    for (int r = 0; r < repeat; ++r) {
      for (int http = 0; http < 2; ++http) {
        const std::string& config = http != 0 ? web : plain;
        const Run a = run_smdhost(config, kShortCycles, http != 0);
        const Run b = run_smdhost(config, long_cycles, http != 0);
        walls[http].push_back(b.wall_s - a.wall_s);
        cpus[http].push_back(b.cpu_s - a.cpu_s);
        for (std::size_t c = 0; http != 0 && c < 2; ++c) {
          fetch_rates[c].push_back(static_cast<double>(b.fetches[c]) / b.wall_s);
          sizes[c].push_back(b.fetched_mb[c] / static_cast<double>(b.fetches[c]));
        }
      }
    }
    std::filesystem::remove_all(dir);
    Steady s[2];
    for (int http = 0; http < 2; ++http) {
      s[http].polls_per_s = static_cast<double>(polls) / median(walls[http]);
      s[http].cpu_us_per_poll = median(cpus[http]) * 1e6 / static_cast<double>(polls);
    }
    std::printf(
        "Web server: smdhost with 1,000 simulated units on 50 lines (115200 baud, unpaced), %ld "
        "polls, median of %d pairs of runs\n",
        polls, repeat);
    std::printf("  %-50s %10s %12s\n", "run", "polls/s", "CPU us/poll");
    std::printf("  %-50s %10.1f %12.1f\n", "no web server", s[0].polls_per_s, s[0].cpu_us_per_poll);
    std::printf("  %-50s %10.1f %12.1f\n", "web server, status and metrics 20 times a second",
                s[1].polls_per_s, s[1].cpu_us_per_poll);
    std::printf("  %-50s %10.3f %12.3f\n", "ratio (with / without)",
                s[1].polls_per_s / s[0].polls_per_s, s[1].cpu_us_per_poll / s[0].cpu_us_per_poll);
    std::printf(
        "  notes: two clients asked for /api/status and /metrics 20 times a second each and got\n"
        "  %.1f statuses of %.2f MB and %.1f expositions of %.2f MB a second; a reply slower than\n"
        "  50 ms delays that client's next request. The clients run in this program: their CPU\n"
        "  is not in the rows.\n",
        median(fetch_rates[0]), median(sizes[0]), median(fetch_rates[1]), median(sizes[1]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tq580_web_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
