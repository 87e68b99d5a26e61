// End-to-end cost of smdhost: against a bare libmodbus loop on the same simulated pty, unpaced
// (software cost) and paced to a 4800-baud line (CPU and wake-ups against the wire limit), 1,000
// simulated units on 50 lines with and without history, a peer reading the same unit, and the
// 1,000 units with history with and without publishing to a local MQTT broker.
//
// Programs run as children. Whole runs are measured with wall time around them and CPU (user +
// system) and peak memory from wait4()'s rusage; a steady per-poll figure is the difference of a
// long and a short run of the same program, so start-up (loading the plug-in, opening the port)
// is not charged to the polls. Paced and peer runs are sampled from /proc while they poll.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e_support.h"
#include "sim/tq580_simulator.h"

namespace e2e {

namespace {

// Drives the benchmark from the command line: options switch sections on or off, and main runs the
// chosen ones in a fixed order. All sections share one temporary directory and one targets table,
// which is printed after the last of them. The section defined here starts a simulated unit,
// checks that smdhost really gets records from it, then lets four program variants poll it and
// prints them side by side. Bad arguments end the process with status 2, a failure during a run
// with status 1.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr,
               "tq580_e2e_bench: %s\n"
               "usage: tq580_e2e_bench [--polls-per-unit N] [--repeat N] [--no-e2e] [--no-paced] "
               "[--no-scale] [--no-peer] [--no-mqtt] [--no-network] [--no-retention] [--smdhost PATH]\n",
               message.c_str());
  std::exit(2);
}

// Starts from the defaults in Options and changes only what is named; when an option is repeated,
// the last one wins.
Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the option's value from the next argument and moves i past it, so the loop does not
    // read the value as an option of its own.
    const auto number = [&](long low, long high) {
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      const std::string text = argv[++i];
      char* end = nullptr;
      // strtol reports overflow only through errno and never clears it, so a stale value would
      // reject a good number.
      errno = 0;
      const long n = std::strtol(text.c_str(), &end, 10);
      // Empty text needs its own test, as strtol would return 0 with end at the terminator. For
      // 12x the parse stops at x, so *end is not the terminator and the value is refused.
      if (text.empty() || *end != '\0' || errno != 0 || n < low || n > high) {
        usage_error(arg + ": expected a whole number " + std::to_string(low) + "-" +
                    std::to_string(high) + ", got \"" + text + "\"");
      }
      return n;
    };
    if (arg == "--polls-per-unit") {
      o.polls_per_unit = number(2, 100000);
    } else if (arg == "--repeat") {
      o.repeat = static_cast<int>(number(1, 100));
    } else if (arg == "--no-e2e") {
      o.e2e = false;
    } else if (arg == "--no-paced") {
      o.paced = false;
    } else if (arg == "--no-scale") {
      o.scale = false;
    } else if (arg == "--no-mqtt") {
      o.mqtt = false;
    } else if (arg == "--no-network") {
      o.network = false;
    } else if (arg == "--no-retention") {
      o.retention = false;
    } else if (arg == "--no-peer") {
      o.peer = false;
    } else if (arg == "--smdhost") {
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      o.smdhost = argv[++i];
    } else {
      usage_error("unknown argument \"" + arg + "\"");
    }
  }
  return o;
}

// One line of a printed table; s is filled in after the runs, and reference marks the row the
// others are divided by.
struct Row {
  std::string name;
  Steady s;
  bool reference = false;
};

// Prints the rows with two ratio columns, speed and CPU, against the reference row. At least one
// row must be marked, since ref is used unchecked below; if several are, the last one counts. A
// row with 60 polls/s against a reference of 80 shows 0.750, and the reference itself shows 1.000.
void print_section(const std::string& title, const std::vector<Row>& rows) {
  const Row* ref = nullptr;
  for (const Row& r : rows) {
    if (r.reference) ref = &r;
  }
  std::printf("%s\n", title.c_str());
  std::printf("  %-34s %6s %9s %7s %12s %9s %7s %9s %8s %7s\n", "program", "polls", "polls/s",
              "x loop", "CPU us/poll", "range", "x loop", "start ms", "RSS MiB", "sim us");
  for (const Row& r : rows) {
    const double pps = r.s.polls_per_s();
    const double cpu = r.s.cpu_us_per_poll();
    std::printf("  %-34s %6ld %9.2f %7.3f %12.1f %9s %7.3f %9.1f %8.1f %7.1f\n", r.name.c_str(),
                r.s.polls, pps, pps / ref->s.polls_per_s(), cpu, r.s.cpu_range().c_str(),
                cpu / ref->s.cpu_us_per_poll(), r.s.start_cpu_s * 1e3,
                static_cast<double>(r.s.max_rss_kib) / 1024.0, r.s.sim_us_per_poll());
  }
}

}  // namespace

// Repeats the same comparison at two line speeds, with a fresh simulator for each, and adds one
// target per speed.
void unpaced_section(const Options& options, const TempDir& dir, Targets& targets) {
  struct Section {
    const char* title;
    const char* target;
    int baud;
    // The steady figures cover the difference between the two: 600 - 60 = 540 polls at 115200 baud
    // and 200 - 20 = 180 at 4800.
    long short_polls, long_polls;
  };
  const std::vector<Section> sections = {
      {"unpaced, 115200 baud 8E1 (silence 1.75 ms)", "unpaced 115200, smdhost CPU a poll, x loop",
       115200, 60, 600},
      {"unpaced, 4800 baud 8E1 (silence 8.02 ms)", "unpaced 4800, smdhost CPU a poll, x loop", 4800,
       20, 200},
  };
  std::printf(
      "End to end: one tq580 unit on the simulator's pty; steady figures (long run minus "
      "short run)\n");
  for (const Section& sec : sections) {
    SimOptions sim_options;
    sim_options.baud = 4800;
    sim_options.bits_per_char = 11;
    sim_options.link_path = dir.file("pty");
    Tq580Simulator sim(sim_options);
    sim.add_unit(1);
    sim.start();
    const std::string port = sim.device_path();
    // Lets measure compare the requests that reached unit 1 with the polls each run was told to
    // make.
    const auto requests = [&sim] { return sim.requests(1); };

    // The baud is part of the file name, so the second section does not overwrite the first one's
    // configuration.
    const std::string config =
        dir.write("one-" + std::to_string(sec.baud) + ".json", one_unit_config(port, sec.baud));
    // Three cycles of one device must give three records and no error; otherwise this throws
    // before any time is spent on measuring.
    check_smdhost_records(options.smdhost, {}, config, 3, 1);

    // The outer call picks the variant and the inner lambda is the Program that measure calls with
    // a poll count. The inner one captures by copy, because silence is a parameter that is gone
    // once the outer call returns.
    const auto loop = [&](bool silence) {
      return [=](long n) {
        std::vector<std::string> a{
            PLAIN_LOOP_PROGRAM, port, std::to_string(sec.baud), "E", "1", "1", std::to_string(n)};
        if (!silence) a.emplace_back("--no-silence");
        return a;
      };
    };
    // Same two-step form for smdhost: --cycles carries the poll count, which equals the number of
    // requests because the configuration holds one device.
    const auto smdhost = [&](bool json) {
      return [=](long n) {
        std::vector<std::string> a{options.smdhost, "--config", config, "--cycles",
                                   std::to_string(n)};
        if (json) a.emplace_back("--json");
        return a;
      };
    };
    // The order must match the list of programs given to measure below, as results are assigned by
    // index; rows[0] and rows[2] are also used by position for the target.
    std::vector<Row> rows = {{"plain libmodbus loop", {}, true},
                             {"plain loop, no silence (reference)", {}, false},
                             {"smdhost, text", {}, false},
                             {"smdhost, --json", {}, false}};
    const std::vector<Steady> measured =
        measure({loop(true), loop(false), smdhost(false), smdhost(true)}, sec.short_polls,
                sec.long_polls, options.repeat, requests);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].s = measured[i];
    print_section(sec.title, rows);
    // CPU per poll of smdhost in text mode over that of the plain loop: 115 us against 100 us
    // gives 1.15, which meets the upper limit of 1.2.
    targets.add(sec.target, rows[2].s.cpu_us_per_poll() / rows[0].s.cpu_us_per_poll(), 1.2, true);
    sim.stop();
  }
  std::printf(
      "  notes: the loop and smdhost both keep the 3.5-character silence before each request, as\n"
      "  Modbus RTU demands (1.75 ms above 19200 baud); the no-silence row drops it, for\n"
      "  reference only. smdhost polls one device with poll_interval_ms 1, output to /dev/null.\n"
      "  CPU is user + system of the child process from wait4(); rows are the median of %d pairs\n"
      "  of runs (range: their lowest and highest); start ms is the CPU of the whole short run;\n"
      "  sim us is the simulator's CPU a poll (a thread of this program, not counted in the\n"
      "  rows).\n",
      options.repeat);
}

}  // namespace e2e

// The exit status reflects only whether the runs worked: a target that is not met is printed as
// such and still ends with 0.
int main(int argc, char** argv) {
  using namespace e2e;
  // Stays outside the try block, as a usage error leaves through std::exit rather than by an
  // exception.
  const Options options = parse_args(argc, argv);
  try {
    // Declared inside the try block, so it is destroyed on the way out both after a normal end and
    // when a section throws.
    const TempDir dir;
    Targets targets;
    std::printf("tq580 end-to-end benchmark on %u CPUs\n\n", std::thread::hardware_concurrency());
    if (options.e2e) unpaced_section(options, dir, targets);
    if (options.paced) paced_section(options, dir, targets);
    if (options.scale) scale_section(options, dir, targets);
    if (options.peer) peer_section(options, dir, targets);
    if (options.mqtt) mqtt_section(options, dir, targets);
    if (options.network) network_section(options, dir, targets);
    if (options.retention) retention_section(options, dir, targets);
    // Reached only if no section threw; after a failure the tables printed so far remain but there
    // is no summary.
    targets.print();
  } catch (const std::exception& e) {
    // Pushes out the finished tables first, so that the error message follows them when both
    // streams go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "tq580_e2e_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
