// The first SIGINT or SIGTERM stops the scan at its next wait and it prints what it found; a
// second ends it at once. On a terminal the progress is one line rewritten in place, elsewhere
// (a journal, a pipe) a line for each framing and one every ten seconds.
#include "runner/scan/scan_command.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "runner/line/port_check.h"
#include "runner/line/stop_signal.h"
#include "runner/output/safe_text.h"
#include "runner/scan/bus_scan.h"
#include "runner/scan/scan_report.h"

namespace {

constexpr int kNoneFound = 1;
constexpr int kCannotStart = 2;
constexpr int kPortFailed = 3;

using Clock = std::chrono::steady_clock;

std::atomic<int> g_stop_signal{0};

// The signal that stopped the scan, and the status that says so.
const char* stop_name() { return g_stop_signal.load() == SIGTERM ? "SIGTERM" : "SIGINT"; }
int stop_status() { return 128 + (g_stop_signal.load() == SIGTERM ? SIGTERM : SIGINT); }

void watch_signals(sigset_t set, StopSignal* stop) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (g_stop_signal.exchange(sig) != 0) _exit(128 + sig);
    stop->request();
  }
}

std::string duration_text(std::chrono::milliseconds d) {
  const long long s = (d.count() + 999) / 1000;
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

std::string count_text(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void say(const std::string& message) {
  std::cerr << safe_text("smdhost: scan: " + message) << std::endl;
}

// Standard error's progress lines, and keeping them apart from standard output's on a terminal.
class Progress {
 public:
  explicit Progress(const ScanOptions& options)
      : options_(options), terminal_(::isatty(STDERR_FILENO) == 1) {}

  void framing_started(const ScanProgress& p) {
    if (!terminal_) {
      say(text(p));
      last_ = Clock::now();
    } else {
      show(p);
    }
  }
  void address_tried(const ScanProgress& p) {
    const auto now = Clock::now();
    if (now - last_ < (terminal_ ? std::chrono::milliseconds(250) : std::chrono::seconds(10))) {
      return;
    }
    last_ = now;
    if (terminal_) {
      show(p);
    } else {
      say(text(p));
    }
  }
  // Before anything else is written: the terminal's progress line is cleared.
  void clear() {
    if (!terminal_ || !shown_) return;
    std::cerr << "\r\033[K" << std::flush;
    shown_ = false;
  }

 private:
  std::string text(const ScanProgress& p) const {
    const std::size_t framings = options_.framings.size();
    return "trying " + scan_framing_text(options_, options_.framings[p.framing]) +
           (framings == 1
                ? ""
                : " (" + std::to_string(p.framing + 1) + " of " + std::to_string(framings) + ")") +
           " at slave " + std::to_string(p.slave) + ": " + std::to_string(p.found) +
           " found so far, about " + duration_text(p.left) + " left";
  }
  void show(const ScanProgress& p) {
    std::cerr << "\r" << safe_text("smdhost: scan: " + text(p)) << "\033[K" << std::flush;
    shown_ = true;
    last_ = Clock::now();
  }

  const ScanOptions& options_;
  const bool terminal_;
  bool shown_ = false;
  Clock::time_point last_{};
};

std::string framing_list(const ScanOptions& options) {
  std::string list;
  for (std::size_t i = 0; i < options.framings.size(); ++i) {
    if (i == 3 && options.framings.size() > 4) {
      return list + ", ... " + std::to_string(options.framings.size() - 3) + " more";
    }
    list += (i == 0 ? "" : ", ") + scan_framing_text(options, options.framings[i]);
  }
  return list;
}

void print_fragment(const ScanOptions& options, const ScanResult& result) {
  const ScanFragment fragment = scan_fragment(options, result.found);
  for (const FoundUnit& unit : fragment.left_out) {
    say("slave " + std::to_string(unit.slave) + " answers at " +
        scan_framing_text(options, unit.framing) +
        " only; a line has one framing, so the configuration below leaves it out");
  }
  say("a configuration for the units found (data_id is each unit's address; give each the id "
      "of your site):");
  std::cout << fragment.json << std::flush;
}

}  // namespace

int run_scan_command(const std::vector<std::string>& args) {
  ScanOptions options;
  try {
    if (!parse_scan_options(args, options)) {
      std::cout << kScanUsage;
      return 0;
    }
  } catch (const ScanUsageError& e) {
    std::cerr << safe_text(std::string("smdhost: scan: ") + e.what()) << "\n"
              << "Try 'smdhost scan --help'." << std::endl;
    return kCannotStart;
  }
  const std::string why_not = options.network ? "" : why_not_a_serial_port(options.port);
  if (!why_not.empty()) {
    say("--port: " + options.port + " " + why_not + ", not a serial port");
    return kCannotStart;
  }

  // Blocked before the watcher starts, so that only it receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Never destroyed: the detached watcher may still take a signal while the process exits.
  StopSignal* const stop = new StopSignal;
  std::thread(watch_signals, signals, stop).detach();

  Progress progress(options);
  ScanListener listener;
  // A reader of standard output that has gone (smdhost scan | head -1) takes nothing more: the
  // scan stops and lets the port go. A pipe whose reader has closed it reports an error on the
  // writing end, seen before each address; a write that fails says so at once.
  bool reader_gone = false;
  const auto check_reader = [&reader_gone, stop](bool write_failed) {
    pollfd out{STDOUT_FILENO, 0, 0};
    const bool gone =
        write_failed || (::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0);
    if (gone && !reader_gone) {
      reader_gone = true;
      stop->request();
    }
  };
  const auto print = [&progress, &check_reader](const std::string& line) {
    progress.clear();
    std::cout << safe_text(line) << std::endl;
    check_reader(!std::cout);
  };
  listener.framing_started = [&progress](const ScanProgress& p) { progress.framing_started(p); };
  listener.address_tried = [&progress, &check_reader](const ScanProgress& p) {
    progress.address_tried(p);
    check_reader(false);
  };
  listener.found = [&print, &options](const FoundUnit& unit) { print(found_line(options, unit)); };
  listener.refused = [&print, &options](const RefusedReply& reply) {
    print(refused_line(options, reply));
  };
  BusScan scan(options, stop->fd(), listener);
  if (const std::optional<Fault> fault = scan.open()) {
    if (fault->kind == Fault::Kind::stopped) {
      say(std::string("stopped by ") + stop_name() + " before the scan began");
      return stop_status();
    }
    if (fault->kind == Fault::Kind::port_in_use) {
      say(options.port + ": port in use: another smdhost or program holds it");
    } else {
      say(options.port + ": cannot open the port: " + fault_text(*fault));
    }
    return kCannotStart;
  }
  const std::string framings =
      options.network ? "through " + framing_list(options)
                      : "at " + count_text(options.framings.size(), "framing", "framings") + " (" +
                            framing_list(options) + ")";
  say(options.port + ": " + count_text(options.slaves.size(), "address", "addresses") + " " +
      framings + ", about " + duration_text(scan_estimate(options)) +
      "; Ctrl-C stops it and prints what was found");
  const auto start = Clock::now();
  const ScanResult result = scan.run();
  progress.clear();
  if (reader_gone) return 0;
  const std::string where = " at slave " + std::to_string(result.at.slave) + ", " +
                            scan_framing_text(options, options.framings[result.at.framing]);
  const std::string found = count_text(result.found.size(), "unit", "units") + " found";
  int status = 0;
  switch (result.end) {
    case ScanResult::End::completed:
      say("done in " +
          duration_text(
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)) +
          ": " + found);
      status = result.found.empty() ? kNoneFound : 0;
      break;
    case ScanResult::End::stopped:
      say(std::string("stopped by ") + stop_name() + where + ": " + found + " so far");
      status = stop_status();
      break;
    case ScanResult::End::port_failed:
      say(options.port + ": the port failed" + where + ": " + fault_text(result.port_fault) + ": " +
          found + " so far");
      status = kPortFailed;
      break;
  }
  if (!result.found.empty()) print_fragment(options, result);
  return status;
}
