// The paced section: one unit on the simulator paced to a 4800-baud line, where the wire sets the
// rate and what counts is what each poll costs: the CPU, and how often the polling thread wakes.
// Both are sampled from /proc while the program polls, between two requests the line saw.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/e2e_support.h"
#include "sim/tq580_simulator.h"

namespace e2e {

namespace {

// 8 request and 103 reply characters and two 3.5-character silences, 11 bits each, at 4800 baud.
constexpr double kWireSecondsPerPoll = (8 + 103 + 2 * 3.5) * 11 / 4800.0;
// Polls let go by before the first sample (start-up), and polls between the samples.
constexpr long kLeadPolls = 3;
constexpr long kPolls = 20;

struct Paced {
  double polls_per_s = 0;
  double cpu_us_per_poll = 0;
  double wakeups_per_poll = 0;
  double preempted_per_poll = 0;
};

Paced sample_run(Tq580Simulator& sim, const std::vector<std::string>& args,
                 const std::string& thread, const std::string& log) {
  const std::uint64_t base = sim.requests(1);
  RunningChild child(args, log);
  const auto at_request = [&](long n) {
    if (!sim.wait_for_requests(1, base + static_cast<std::uint64_t>(n), std::chrono::seconds(10))) {
      throw std::runtime_error("`" + command_text(args) + "` made no request " + std::to_string(n) +
                               " within 10 s (see " + log + ")");
    }
    return sample(child.pid(), thread);
  };
  const Sample first = at_request(kLeadPolls);
  const Sample last = at_request(kLeadPolls + kPolls);
  child.wait();
  if (first.wakeups < 0 || last.wakeups < 0) {
    throw std::runtime_error("`" + command_text(args) + "` has no thread named " + thread);
  }
  Paced p;
  const double seconds = std::chrono::duration<double>(last.at - first.at).count();
  p.polls_per_s = static_cast<double>(kPolls) / seconds;
  p.cpu_us_per_poll = (last.cpu_s - first.cpu_s) * 1e6 / kPolls;
  p.wakeups_per_poll = static_cast<double>(last.wakeups - first.wakeups) / kPolls;
  p.preempted_per_poll = static_cast<double>(last.preempted - first.preempted) / kPolls;
  return p;
}

}  // namespace

void paced_section(const Options& options, const TempDir& dir, Targets& targets) {
  SimOptions sim_options;
  sim_options.paced = true;
  sim_options.baud = 4800;
  sim_options.bits_per_char = 11;
  sim_options.link_path = dir.file("pty-paced");
  Tq580Simulator sim(sim_options);
  sim.add_unit(1);
  sim.start();
  const std::string port = sim.device_path();
  const std::string config = dir.write("one-paced.json", one_unit_config(port, 4800));
  const std::string polls = std::to_string(kLeadPolls + kPolls + 1);

  const Paced loop = sample_run(sim, {PLAIN_LOOP_PROGRAM, port, "4800", "E", "1", "1", polls}, "",
                                dir.file("loop.err"));
  const Paced host = sample_run(sim, {options.smdhost, "--config", config, "--cycles", polls},
                                "line:l", dir.file("smdhost.err"));
  sim.stop();

  std::printf("\npaced to 4800 baud 8E1, 11 bits a character (silence 8.02 ms), %ld polls\n",
              kPolls);
  std::printf("  %-34s %9s %8s %12s %7s %14s %7s %10s\n", "program", "polls/s", "x wire",
              "CPU us/poll", "x loop", "wake-ups/poll", "x loop", "preempted");
  const auto row = [&](const char* name, const Paced& p) {
    std::printf("  %-34s %9.2f %8.3f %12.1f %7.3f %14.1f %7.3f %10.1f\n", name, p.polls_per_s,
                p.polls_per_s * kWireSecondsPerPoll, p.cpu_us_per_poll,
                p.cpu_us_per_poll / loop.cpu_us_per_poll, p.wakeups_per_poll,
                p.wakeups_per_poll / loop.wakeups_per_poll, p.preempted_per_poll);
  };
  row("plain libmodbus loop", loop);
  row("smdhost, text", host);
  std::printf(
      "  notes: sampled from /proc between the simulator's request %ld and request %ld of each\n"
      "  run: CPU is every thread's time on a CPU (schedstat), wake-ups the voluntary and\n"
      "  involuntary context switches of the polling thread (smdhost's line:l, the loop's only\n"
      "  thread), preempted the involuntary ones among them, which a busy machine adds. x wire:\n"
      "  polls a second as a share of the wire limit 1/%.5f s.\n",
      kLeadPolls, kLeadPolls + kPolls, kWireSecondsPerPoll);
  targets.add("paced 4800, smdhost line-thread wake-ups a poll", host.wakeups_per_poll, 6, true);
  targets.add("paced 4800, smdhost CPU a poll, x loop", host.cpu_us_per_poll / loop.cpu_us_per_poll,
              0.5, true);
}

}  // namespace e2e
