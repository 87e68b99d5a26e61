// Measures how many 49-register polls a second a plain libmodbus master gets from the simulator,
// unpaced and paced, so the line's real capacity (about 3.7 polls a second at 4800 baud) can be
// checked against what the host schedules.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim_test_support.h"
#include "tq580_simulator.h"

namespace {

using namespace simtest;

void measure(bool paced, double seconds) {
  SimOptions options;
  options.paced = paced;
  Tq580Simulator sim(options);
  sim.add_unit(1);
  sim.start();
  Client client(sim.device_path(), 1, 1000ms);
  if (!client.connect()) {
    std::fprintf(stderr, "tq580sim_poll_rate: cannot open %s\n", sim.device_path().c_str());
    std::exit(1);
  }
  const auto span = std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  long polls = 0;
  long errors = 0;
  while (Clock::now() - start < span) {
    const auto read = client.read(Tq580Simulator::kFirstRegister, Tq580Simulator::kRegisterCount);
    (read.error == 0 ? polls : errors)++;
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-8s %8ld polls in %.2f s: %10.1f polls/s (%ld errors)\n",
              paced ? "paced" : "unpaced", polls, took, static_cast<double>(polls) / took, errors);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: tq580sim_poll_rate [SECONDS]\n");
    return 2;
  }
  measure(false, seconds);
  measure(true, seconds);
  return 0;
}
