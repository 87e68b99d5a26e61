// End-to-end cost of smdhost: against a bare libmodbus loop on the same simulated pty, unpaced
// (software cost) and paced to a 4800-baud line (against the wire limit), the same number of
// polls spread over 1,000 simulated units on 50 lines against one unit, and those 1,000 units with
// history publishing to a local MQTT broker against the same without.
//
// Every program runs as a child and is measured the same way: wall time around it, CPU (user +
// system) and peak memory from wait4()'s rusage. A steady per-poll figure is the difference of a
// long and a short run of the same program, so start-up (loading the plug-in, opening the port)
// is not charged to the polls.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/tq580_simulator.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/mqtt_subscriber.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using test_support::TempDir;

// 8 request and 103 reply characters and two 3.5-character silences, 11 bits each, at 4800 baud.
constexpr double kWireSecondsPerPoll = (8 + 103 + 2 * 3.5) * 11 / 4800.0;

struct Usage {
  double wall_s = 0;
  double cpu_s = 0;
  long max_rss_kib = 0;
  // This process meanwhile: the simulator's thread, as the main thread only waits.
  double own_cpu_s = 0;
};

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double own_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

std::string command_text(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

// Runs args[0] with standard output to /dev/null, or into *captured; fails unless it exits 0.
Usage run_child(const std::vector<std::string>& args, std::string* captured = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int out[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (captured != nullptr) {
    if (pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe: " + std::string(strerror(errno)));
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  const auto start = Clock::now();
  const double own_start = own_cpu_seconds();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out[1] >= 0) close(out[1]);
  if (spawned != 0) {
    if (out[0] >= 0) close(out[0]);
    throw std::runtime_error("cannot start " + args[0] + ": " + strerror(spawned));
  }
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
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("`" + command_text(args) + "` failed (status " +
                             std::to_string(status) + ")");
  }
  return usage;
}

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
  std::string cpu_range() const {
    if (cpu_min_s == cpu_max_s) return "-";
    const auto us = [this](double s) {
      return std::to_string(std::lround(s * 1e6 / static_cast<double>(polls)));
    };
    return us(cpu_min_s) + "-" + us(cpu_max_s);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// `repeat` rounds in which each program makes a short and a long run in turn, so that a slow
// spell of the machine falls on all of them alike; for each program the medians of its
// long-minus-short differences. wire_requests, when given, counts the requests the line saw:
// every run must have put all its polls on the wire.
std::vector<Steady> measure(const std::vector<Program>& programs, long short_polls, long long_polls,
                            int repeat, const std::function<std::uint64_t()>& wire_requests = {}) {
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
    if (s.wall_s <= 0) {
      throw std::runtime_error("`" + command_text(programs[p](long_polls)) +
                               "` took no longer than its short run; raise the poll counts");
    }
    result.push_back(s);
  }
  return result;
}

struct Options {
  long polls_per_unit = 20;  // scale run
  int repeat = 5;            // unpaced rows and the 1,000 units
  bool e2e = true;
  bool paced = true;
  bool scale = true;
  bool mqtt = true;
  std::string smdhost = SMDHOST_PROGRAM;  // another build's, to compare
};

[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr,
               "tq580_e2e_bench: %s\n"
               "usage: tq580_e2e_bench [--polls-per-unit N] [--repeat N] [--no-paced] "
               "[--no-e2e] [--no-scale] [--no-mqtt] [--smdhost PATH]\n",
               message.c_str());
  std::exit(2);
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto number = [&](long low, long high) {
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      const std::string text = argv[++i];
      char* end = nullptr;
      errno = 0;
      const long n = std::strtol(text.c_str(), &end, 10);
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
    } else if (arg == "--smdhost") {
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      o.smdhost = argv[++i];
    } else {
      usage_error("unknown argument \"" + arg + "\"");
    }
  }
  return o;
}

std::string one_unit_config(const std::string& port, int baud) {
  return R"({"lines":{"l":{"port":")" + port + R"(","baud":)" + std::to_string(baud) +
         R"(}},"devices":[{"type":"tq580","line":"l","slave":1,"data_id":12,)"
         R"("poll_interval_ms":1}]})";
}

// Builtin simulated lines at 115200 baud, `units` devices on each, polled as fast as they go.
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

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One short smdhost run with its JSON on a pipe: every poll a record, no errors. A wrong port
// or framing would otherwise only show as slow polls in the table.
void check_smdhost_records(const std::string& smdhost, const std::string& config, long cycles,
                           long devices) {
  std::string out;
  const std::vector<std::string> args{
      smdhost, "--config", config, "--cycles", std::to_string(cycles), "--json"};
  run_child(args, &out);
  const std::size_t records = occurrences(out, R"({"event":"record")");
  const std::size_t errors = occurrences(out, R"({"event":"error")");
  if (records != static_cast<std::size_t>(cycles * devices) || errors != 0) {
    throw std::runtime_error("`" + command_text(args) + "` gave " + std::to_string(records) +
                             " records and " + std::to_string(errors) + " errors, expected " +
                             std::to_string(cycles * devices) + " records:\n" +
                             out.substr(0, 2000));
  }
}

struct Row {
  std::string name;
  Steady s;
  bool reference = false;
};

void print_header(bool paced) {
  std::printf("  %-34s %6s %9s %7s %12s %9s %7s %9s %8s %7s%s\n", "program", "polls", "polls/s",
              "x loop", "CPU us/poll", "range", "x loop", "start ms", "RSS MiB", "sim us",
              paced ? "   x wire" : "");
}

void print_section(const std::string& title, const std::vector<Row>& rows, bool paced) {
  const Row* ref = nullptr;
  for (const Row& r : rows) {
    if (r.reference) ref = &r;
  }
  std::printf("%s\n", title.c_str());
  print_header(paced);
  for (const Row& r : rows) {
    const double pps = r.s.polls_per_s();
    const double cpu = r.s.cpu_us_per_poll();
    std::printf("  %-34s %6ld %9.2f %7.3f %12.1f %9s %7.3f %9.1f %8.1f %7.1f", r.name.c_str(),
                r.s.polls, pps, pps / ref->s.polls_per_s(), cpu, r.s.cpu_range().c_str(),
                cpu / ref->s.cpu_us_per_poll(), r.s.start_cpu_s * 1e3,
                static_cast<double>(r.s.max_rss_kib) / 1024.0, r.s.sim_us_per_poll());
    if (paced) std::printf(" %8.3f", pps * kWireSecondsPerPoll);
    std::printf("\n");
  }
}

void e2e(const Options& options, const TempDir& dir) {
  struct Section {
    const char* title;
    bool paced;
    int baud;
    long short_polls, long_polls;
    int repeat;
  };
  const std::vector<Section> sections = {
      {"unpaced, 115200 baud 8E1 (silence 1.75 ms)", false, 115200, 60, 600, options.repeat},
      {"unpaced, 4800 baud 8E1 (silence 8.02 ms)", false, 4800, 20, 200, options.repeat},
      {"paced to 4800 baud 8E1, 11 bits a character (silence 8.02 ms)", true, 4800, 2, 22, 1},
  };
  std::printf(
      "End to end: one tq580 unit on the simulator's pty; steady figures (long run minus "
      "short run)\n");
  for (const Section& sec : sections) {
    if (sec.paced && !options.paced) continue;
    SimOptions sim_options;
    sim_options.paced = sec.paced;
    sim_options.baud = 4800;
    sim_options.bits_per_char = 11;
    sim_options.link_path = dir.file(sec.paced ? "pty-paced" : "pty");
    Tq580Simulator sim(sim_options);
    sim.add_unit(1);
    sim.start();
    const std::string port = sim.device_path();
    const auto requests = [&sim] { return sim.requests(1); };

    const std::string config =
        dir.write("one-" + std::to_string(sec.baud) + ".json", one_unit_config(port, sec.baud));
    check_smdhost_records(options.smdhost, config, 3, 1);

    const auto loop = [&](bool silence) {
      return [=](long n) {
        std::vector<std::string> a{
            PLAIN_LOOP_PROGRAM, port, std::to_string(sec.baud), "E", "1", "1", std::to_string(n)};
        if (!silence) a.emplace_back("--no-silence");
        return a;
      };
    };
    const auto smdhost = [&](bool json) {
      return [=](long n) {
        std::vector<std::string> a{options.smdhost, "--config", config, "--cycles",
                                   std::to_string(n)};
        if (json) a.emplace_back("--json");
        return a;
      };
    };
    std::vector<Row> rows;
    rows.push_back({"plain libmodbus loop", {}, true});
    rows.push_back({"plain loop, no silence (reference)", {}, false});
    rows.push_back({"smdhost, text", {}, false});
    if (!sec.paced) rows.push_back({"smdhost, --json", {}, false});
    std::vector<Program> programs = {loop(true), loop(false), smdhost(false), smdhost(true)};
    programs.resize(rows.size());
    const std::vector<Steady> measured =
        measure(programs, sec.short_polls, sec.long_polls, sec.repeat, requests);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].s = measured[i];
    print_section(sec.title, rows, sec.paced);
    sim.stop();
  }
  std::printf(
      "  notes: the loop and smdhost both keep the 3.5-character silence before each request, as\n"
      "  Modbus RTU demands (1.75 ms above 19200 baud); the no-silence row drops it, for\n"
      "  reference only. smdhost polls one device with poll_interval_ms 1, output to /dev/null.\n"
      "  CPU is user + system of the child process from wait4(); unpaced rows are the median of\n"
      "  %d pairs of runs (range: their lowest and highest), paced rows one pair; start ms is the\n"
      "  CPU of the whole short run; sim us is the simulator's CPU a poll (a thread of this\n"
      "  program, not counted in the rows). x wire: polls a second as a share of the wire limit\n"
      "  1/%.5f s.\n",
      options.repeat, kWireSecondsPerPoll);
}

void scale(const Options& options, const TempDir& dir) {
  constexpr int kLines = 50;
  constexpr int kUnitsPerLine = 20;
  constexpr long kUnits = kLines * kUnitsPerLine;
  const long total = kUnits * options.polls_per_unit;
  const std::string many = dir.write("many.json", sim_lines_config(kLines, kUnitsPerLine));
  const std::string one = dir.write("one-sim.json", sim_lines_config(1, 1));
  check_smdhost_records(options.smdhost, many, 1, kUnits);
  check_smdhost_records(options.smdhost, one, 3, 1);
  const auto smdhost = [&options](const std::string& config, long units) {
    return [=](long polls) {
      return std::vector<std::string>{options.smdhost, "--config", config, "--cycles",
                                      std::to_string(polls / units)};
    };
  };
  // Both runs make the same polls; the short runs too (one cycle of the 1,000 units).
  // The one unit's long run takes most of the time; the 1,000 units, whose run is short and
  // most exposed to the rest of the machine, are measured options.repeat times.
  const Steady a = measure({smdhost(one, 1)}, kUnits, total, 1).front();
  const Steady b = measure({smdhost(many, kUnits)}, kUnits, total, options.repeat).front();
  std::printf(
      "\nScale: smdhost on builtin simulated lines (115200 baud, unpaced), %ld polls in "
      "all\n",
      total);
  std::printf("  %-34s %6s %9s %12s %9s %7s %9s %8s\n", "run", "polls", "polls/s", "CPU us/poll",
              "range", "x one", "start ms", "RSS MiB");
  const auto row = [&](const char* name, const Steady& s) {
    std::printf("  %-34s %6ld %9.1f %12.1f %9s %7.3f %9.1f %8.1f\n", name, s.polls, s.polls_per_s(),
                s.cpu_us_per_poll(), s.cpu_range().c_str(),
                s.cpu_us_per_poll() / a.cpu_us_per_poll(), s.start_cpu_s * 1e3,
                static_cast<double>(s.max_rss_kib) / 1024.0);
  };
  row("1 unit on 1 line", a);
  row("1,000 units on 50 lines of 20", b);
  std::printf(
      "  notes: the builtin simulators run inside smdhost, so their CPU is in both rows; steady\n"
      "  figures are the run of %ld polls a unit minus a run of 1,000 polls (start ms), the\n"
      "  1,000 units' the median of %d such pairs (range: their lowest and highest); RSS is the\n"
      "  peak of the long run (ru_maxrss).\n",
      options.polls_per_unit, options.repeat);
}

// The configuration with more top-level members, written as "\"name\":value,".
std::string with_members(const std::string& config, const std::string& members) {
  return "{" + members + config.substr(1);
}

std::int64_t outbox_rows(const std::string& history) {
  sqlite3* db = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open_v2(history.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM mqtt_outbox", -1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      n = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return n;
}

void mqtt(const Options& options, const TempDir& dir) {
  constexpr int kLines = 50;
  constexpr int kUnitsPerLine = 20;
  constexpr long kUnits = kLines * kUnitsPerLine;
  const long total = kUnits * options.polls_per_unit;
  mqtt_test::Broker broker(dir.file(""));
  const std::string units = sim_lines_config(kLines, kUnitsPerLine);
  const std::string plain = dir.write("history.json", units);
  const std::string published =
      dir.write("mqtt.json", with_members(units, R"("mqtt":{"host":"127.0.0.1","port":)" +
                                                     std::to_string(broker.port()) +
                                                     R"(,"topic_prefix":"smd/bench"},)"));
  // Every record of a short run reaches a consumer; a wrong broker would only show as a fast row.
  {
    mqtt_test::Subscriber consumer(broker.port(), {"smd/bench/+/+/record"});
    std::string out;
    const std::vector<std::string> args{
        options.smdhost,         "--config", published, "--cycles", "2", "--json", "--history",
        dir.file("check.sqlite")};
    run_child(args, &out);
    const bool all = consumer.wait_for(
        [](const std::vector<mqtt_test::Message>& m) { return m.size() >= 2 * kUnits; },
        std::chrono::seconds(30));
    if (!all || occurrences(out, R"({"event":"record")") != 2 * kUnits) {
      throw std::runtime_error("`" + command_text(args) + "` published " +
                               std::to_string(consumer.messages().size()) + " of " +
                               std::to_string(2 * kUnits) + " records");
    }
  }
  // each run on a history of its own, so that none drains another's outbox
  auto runs = std::make_shared<int>(0);
  auto mqtt_histories = std::make_shared<std::vector<std::string>>();
  const auto smdhost = [&, runs, mqtt_histories](const std::string& config, bool with_mqtt) {
    return [=, &options, &dir](long polls) {
      const std::string history = dir.file("h-" + std::to_string(++*runs) + ".sqlite");
      if (with_mqtt) mqtt_histories->push_back(history);
      return std::vector<std::string>{
          options.smdhost, "--config", config, "--cycles", std::to_string(polls / kUnits),
          "--history",     history};
    };
  };
  const std::vector<Steady> measured =
      measure({smdhost(plain, false), smdhost(published, true)}, kUnits, total, options.repeat);
  std::int64_t left = 0;
  for (const std::string& h : *mqtt_histories) left = std::max(left, outbox_rows(h));
  const Steady& a = measured[0];
  const Steady& b = measured[1];
  std::printf(
      "\nMQTT: %d lines of %d simulated units (115200 baud, unpaced) with history, %ld polls\n",
      kLines, kUnitsPerLine, total);
  std::printf("  %-34s %6s %10s %12s %9s %10s %9s %8s\n", "run", "polls", "records/s", "CPU us/rec",
              "range", "x records", "x CPU", "RSS MiB");
  const auto row = [&](const char* name, const Steady& s) {
    std::printf("  %-34s %6ld %10.1f %12.1f %9s %10.3f %9.3f %8.1f\n", name, s.polls,
                s.polls_per_s(), s.cpu_us_per_poll(), s.cpu_range().c_str(),
                s.polls_per_s() / a.polls_per_s(), s.cpu_us_per_poll() / a.cpu_us_per_poll(),
                static_cast<double>(s.max_rss_kib) / 1024.0);
  };
  row("history, no MQTT", a);
  row("history + MQTT QoS 1, local broker", b);
  std::printf(
      "  notes: every poll is a record; x records and x CPU are against the row without MQTT.\n"
      "  smdhost's CPU only (the broker is a process of its own); the median of %d pairs of a\n"
      "  run of %ld polls a unit minus a run of one; each run ends once the broker has\n"
      "  acknowledged what it was sent (at most %lld messages were left in an outbox: sent at\n"
      "  the next start).\n",
      options.repeat, options.polls_per_unit, static_cast<long long>(left));
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_args(argc, argv);
  try {
    const TempDir dir;
    std::printf("tq580 end-to-end benchmark on %u CPUs\n\n", std::thread::hardware_concurrency());
    if (options.e2e) e2e(options, dir);
    if (options.scale) scale(options, dir);
    if (options.mqtt) mqtt(options, dir);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "tq580_e2e_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
