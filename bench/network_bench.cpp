// The network section: what a poll costs on a network line against the same unit on a pty (RTU
// over TCP and Modbus TCP), and one gateway connection serving 32 units as fast as they answer.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/e2e_support.h"
#include "sim/tq580_simulator.h"

namespace e2e {

namespace {

// Compares what smdhost spends on a poll when the same simulated units are reached over a pty, RTU
// over TCP and Modbus TCP. A Peer runs the simulator for one link, and units_config writes the
// smdhost configuration from the address that simulator reports. network_section does this for one
// unit and then for 32, with all three peers alive while measure times the programs. Only the
// single-unit ratio of RTU over TCP to the pty becomes a target.
constexpr int kGatewayUnits = 32;

// Places line_extra straight after the port's closing quote, so it must be empty or begin with a
// comma. Unit u gets slave u and data id 100 + u: the last of 32 has slave 32 and id 132.
std::string units_config(const std::string& port, const std::string& line_extra, int units) {
  std::string text = R"({"lines":{"l":{"port":")" + port + "\"" + line_extra + R"(}},"devices":[)";
  for (int u = 1; u <= units; ++u) {
    text += (u > 1 ? "," : "") + std::string(R"({"type":"tq580","line":"l","slave":)") +
            std::to_string(u) + R"(,"data_id":)" + std::to_string(100 + u) +
            R"(,"poll_interval_ms":1})";
  }
  return text + "]}";
}

// A simulated unit (or gateway of units) on its link, and the smdhost that polls it.
struct Peer {
  Peer(SimLink link, int units, const std::string& pty) {
    SimOptions o;
    o.link = link;
    o.link_path = link == SimLink::pty ? pty : "";
    sim = std::make_unique<Tq580Simulator>(o);
    for (int u = 1; u <= units; ++u) sim->add_unit(u);
    sim->start();
  }
  std::uint64_t requests(int units) const {
    std::uint64_t n = 0;
    for (int u = 1; u <= units; ++u) n += sim->requests(u);
    return n;
  }
  std::unique_ptr<Tq580Simulator> sim;
};

}  // namespace

void network_section(const Options& options, const TempDir& dir, Targets& targets) {
  struct Link {
    const char* name;
    SimLink link;
    const char* extra;  // the line's members beside its port
  };
  const std::vector<Link> links = {
      {"pty, 115200 baud 8E1", SimLink::pty, R"(,"baud":115200)"},
      {"RTU over TCP", SimLink::tcp_rtu, ""},
      {"Modbus TCP", SimLink::tcp_mbap, R"(,"transport":"modbus_tcp")"}};
  std::printf(
      "\nnetwork lines: smdhost polling one tq580 unit of the simulator over each link, and 32\n"
      "units behind one gateway connection; steady figures (long run minus short run)\n");
  for (const int units : {1, kGatewayUnits}) {
    // Holds the peers until the end of this pass, because the programs connect to them during
    // measure, long after the loop that made them.
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<Program> programs;
    for (const Link& l : links) {
      peers.push_back(std::make_unique<Peer>(l.link, units, dir.file("pty-net")));
      // The number of programs so far tells the links apart: net-1-0.json, net-1-1.json,
      // net-1-2.json.
      const std::string config = dir.write(
          "net-" + std::to_string(units) + "-" + std::to_string(programs.size()) + ".json",
          units_config(peers.back()->sim->device_path(), l.extra, units));
      check_smdhost_records(options.smdhost, {}, config, 3, units);
      // Captures by copy, since config ends with this turn of the loop and the program runs later.
      programs.push_back([=](long n) {
        return std::vector<std::string>{options.smdhost, "--config", config, "--cycles",
                                        std::to_string(n)};
      });
    }
    // Brings the simulators' counts to the scale of --cycles: 32 units polled for 40 cycles make
    // 1280 requests, which gives 40.
    const auto requests = [&] {
      std::uint64_t n = 0;
      for (const auto& p : peers) n += p->requests(units);
      return n / static_cast<std::uint64_t>(units);
    };
    // Counted in cycles, so 32 units still make 4 * 32 = 128 and 40 * 32 = 1280 polls.
    const long short_polls = units == 1 ? 60 : 4, long_polls = units == 1 ? 600 : 40;
    const std::vector<Steady> s =
        measure(programs, short_polls, long_polls, options.repeat, requests);
    std::printf("  %u unit%s a line\n  %-24s %9s %12s %9s %7s\n", static_cast<unsigned>(units),
                units == 1 ? "" : "s", "link", "polls/s", "CPU us/poll", "range", "x pty");
    for (std::size_t i = 0; i < links.size(); ++i) {
      const double polls = static_cast<double>(units);
      // The figures from measure are per cycle: 10 cycles a second with 32 units are 320 polls a
      // second, and the CPU time of a cycle is shared among the 32.
      std::printf("  %-24s %9.1f %12.1f %9s %7.3f\n", links[i].name, s[i].polls_per_s() * polls,
                  s[i].cpu_us_per_poll() / polls, units == 1 ? s[i].cpu_range().c_str() : "-",
                  s[i].cpu_us_per_poll() / s[0].cpu_us_per_poll());
    }
    if (units == 1) {
      // Relies on the order of links: index 0 is the pty, index 1 RTU over TCP.
      targets.add("RTU over TCP, smdhost CPU a poll, x pty",
                  s[1].cpu_us_per_poll() / s[0].cpu_us_per_poll(), 1.1, true);
    }
  }
  std::printf(
      "  notes: each unit polled with poll_interval_ms 1, output to /dev/null; a poll is one\n"
      "  unit's transaction (polls/s counts every unit's); the pty keeps the 1.75 ms silence\n"
      "  between frames, a network line none (its device server keeps it). Rows are the median\n"
      "  of %d pairs of runs.\n",
      options.repeat);
}

}  // namespace e2e
