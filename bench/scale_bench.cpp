// The scale section: 1,000 simulated units on 50 lines polled as fast as they go, with and
// without the history, against one unit on one line.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/e2e_support.h"

namespace e2e {

void scale_section(const Options& options, const TempDir& dir, Targets& targets) {
  constexpr int kLines = 50;
  constexpr int kUnitsPerLine = 20;
  constexpr long kUnits = kLines * kUnitsPerLine;
  const long total = kUnits * options.polls_per_unit;
  const std::string many = dir.write("many.json", sim_lines_config(kLines, kUnitsPerLine));
  const std::string one = dir.write("one-sim.json", sim_lines_config(1, 1));
  const std::string history = dir.file("many-history.sqlite");
  check_smdhost_records(options.smdhost, {}, many, 1, kUnits);
  check_smdhost_records(options.smdhost, {"--history", history}, many, 1, kUnits);
  check_smdhost_records(options.smdhost, {}, one, 3, 1);
  const auto smdhost = [&options](const std::string& config, long units,
                                  const std::vector<std::string>& extra) {
    return [=](long polls) {
      std::vector<std::string> a{options.smdhost, "--config", config, "--cycles",
                                 std::to_string(polls / units)};
      a.insert(a.end(), extra.begin(), extra.end());
      return a;
    };
  };
  // Both runs make the same polls; the short runs too (one cycle of the 1,000 units). The one
  // unit's long run takes most of the time; the 1,000 units, whose runs are short and most
  // exposed to the rest of the machine, are measured options.repeat times, with and without
  // history in turn.
  const Steady a = measure({smdhost(one, 1, {})}, kUnits, total, 1).front();
  const std::vector<Steady> many_runs =
      measure({smdhost(many, kUnits, {}), smdhost(many, kUnits, {"--history", history})}, kUnits,
              total, options.repeat);
  const Steady& plain = many_runs[0];
  const Steady& saved = many_runs[1];
  std::printf(
      "\nScale: smdhost on builtin simulated lines (115200 baud, unpaced), %ld polls in "
      "all\n",
      total);
  std::printf("  %-36s %6s %9s %7s %12s %9s %7s %9s %8s\n", "run", "polls", "polls/s", "x 1,000",
              "CPU us/poll", "range", "x 1,000", "start ms", "RSS MiB");
  const auto row = [&](const char* name, const Steady& s) {
    std::printf("  %-36s %6ld %9.1f %7.3f %12.1f %9s %7.3f %9.1f %8.1f\n", name, s.polls,
                s.polls_per_s(), s.polls_per_s() / plain.polls_per_s(), s.cpu_us_per_poll(),
                s.cpu_range().c_str(), s.cpu_us_per_poll() / plain.cpu_us_per_poll(),
                s.start_cpu_s * 1e3, static_cast<double>(s.max_rss_kib) / 1024.0);
  };
  row("1 unit on 1 line", a);
  row("1,000 units on 50 lines of 20", plain);
  row("1,000 units on 50 lines, with history", saved);
  std::printf(
      "  notes: x 1,000 is against the 1,000 units without history. The builtin simulators run\n"
      "  inside smdhost, so their CPU is in every row; steady figures are the run of %ld polls a\n"
      "  unit minus a run of 1,000 polls (start ms), the 1,000 units' the median of %d such\n"
      "  pairs (range: their lowest and highest); RSS is the peak of the long run (ru_maxrss).\n"
      "  The history is one file for all the runs with history, so that each starts with one.\n",
      options.polls_per_unit, options.repeat);
  targets.add("1,000 units, polls a second with history, x without",
              saved.polls_per_s() / plain.polls_per_s(), 0.9, false);
}

}  // namespace e2e
