// tq580-sim: serves simulated TQ580 units on a pseudo-terminal or a TCP port until SIGINT or
// SIGTERM, so the host, mbpoll or any Modbus master can be tried without hardware.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "tq580_simulator.h"

#ifndef TQ580_VERSION
// Turns the command line into a running simulator and holds it until a stop signal. parse_args
// settles every option and the rules between them before anything is created; main then blocks the
// signals, adds the units, sets their faults, starts serving, prints one line and waits. A bad
// command line exits with 2, an exception while setting up or serving from main with 1, and a
// normal stop with 0.
#define TQ580_VERSION "unknown"
#endif

namespace {

// The fault names are written out by hand here, while the error for an unknown fault takes them
// from kSimFaultNames, so a new fault has to be added to this text too.
constexpr const char* kUsage =
    "usage: tq580-sim [--slave N]... [--paced] [--link PATH | --tcp HOST:PORT [--mbap]]\n"
    "                 [--no-drift] [--fault SLAVE:NAME]... [--help] [--version]\n"
    "Serves simulated TQ580 units (49 holding registers from 0x4010, 4800 baud 8E1) on a\n"
    "pseudo-terminal or a TCP port and prints where; stops on SIGINT or SIGTERM.\n"
    "  --slave N           serve a unit at address N (1-247); repeatable, default 1\n"
    "  --paced             send replies no faster than a real 4800-baud line\n"
    "  --link PATH         keep the link to the pty at PATH (default: a fresh temporary dir)\n"
    "  --tcp HOST:PORT     serve on TCP instead, RTU frames through the socket as a serial\n"
    "                      device server; HOST a numeric address, PORT 0 for one the system\n"
    "                      picks\n"
    "  --mbap              with --tcp: Modbus TCP (MBAP header, the unit id the address), as a\n"
    "                      gateway\n"
    "  --no-drift          keep the words as they start instead of drifting\n"
    "  --fault SLAVE:NAME  start the unit in a fault: none, silent, bad_crc, exception,\n"
    "                      short_frame, slow_reply, port_gone, disconnect,\n"
    "                      wrong_transaction, duplicate, split; repeatable\n"
    "  --help              print this and exit\n"
    "  --version           print the version and exit\n";

// tcp and mbap stay separate flags while parsing because they may come in either order;
// options.link is set from them at the end.
struct Args {
  SimOptions options;
  bool tcp = false;
  bool mbap = false;
  std::vector<int> slaves;
  std::vector<std::pair<int, SimFault>> faults;
};

// Bad command lines end here: one line on stderr, exit status 2.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "tq580-sim: %s (see --help)\n", message.c_str());
  std::exit(2);
}

int parse_slave(const std::string& option, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  // strtol gives 0 without an error for empty text, and stops early at a stray character, as in
  // "12x"; errno catches a number too big for long.
  if (text.empty() || *end != '\0' || errno != 0 || value < 1 || value > 247) {
    usage_error(option + ": expected a unit address 1-247, got \"" + text + "\"");
  }
  return static_cast<int>(value);
}

Args parse_args(int argc, char** argv) {
  Args args;
  args.options.drift = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read the value as an
    // option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(arg + ": needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--version") {
      std::printf("tq580-sim %s\n", TQ580_VERSION);
      std::exit(0);
    } else if (arg == "--slave") {
      const int slave = parse_slave(arg, value());
      for (int known : args.slaves) {
        if (known == slave) usage_error("--slave: unit " + std::to_string(slave) + " given twice");
      }
      args.slaves.push_back(slave);
    } else if (arg == "--paced") {
      args.options.paced = true;
    } else if (arg == "--no-drift") {
      args.options.drift = false;
    } else if (arg == "--link") {
      args.options.link_path = value();
      if (args.options.link_path.empty()) usage_error("--link: expected a path, got \"\"");
    } else if (arg == "--tcp") {
      const std::string given = value();
      // The last colon splits host from port, because an IPv6 address has colons of its own:
      // "[::1]:502" gives "[::1]" and "502", and the brackets come off next.
      const auto colon = given.rfind(':');
      std::string host = colon == std::string::npos ? "" : given.substr(0, colon);
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      const std::string port = colon == std::string::npos ? "" : given.substr(colon + 1);
      char* end = nullptr;
      errno = 0;
      const long number = std::strtol(port.c_str(), &end, 10);
      // Without a colon both parts are empty and end up here as well.
      if (host.empty() || port.empty() || *end != '\0' || errno != 0 || number < 0 ||
          number > 65535) {
        usage_error("--tcp: expected HOST:PORT with a port 0-65535, got \"" + given + "\"");
      }
      // Only the verdict of inet_pton is used. The buffer is an in6_addr because its 16 bytes also
      // hold an IPv4 address.
      in6_addr address{};
      if (::inet_pton(AF_INET, host.c_str(), &address) != 1 &&
          ::inet_pton(AF_INET6, host.c_str(), &address) != 1) {
        usage_error("--tcp: HOST must be a numeric IPv4 or IPv6 address, got \"" + host + "\"");
      }
      args.tcp = true;
      args.options.tcp_host = host;
      args.options.tcp_port = static_cast<int>(number);
    } else if (arg == "--mbap") {
      args.mbap = true;
    } else if (arg == "--fault") {
      const std::string given = value();
      const auto colon = given.find(':');
      if (colon == std::string::npos) {
        usage_error("--fault: expected SLAVE:NAME, got \"" + given + "\"");
      }
      const int slave = parse_slave(arg, given.substr(0, colon));
      SimFault fault = SimFault::none;
      if (!parse_sim_fault(given.substr(colon + 1), fault)) {
        std::string names;
        for (const auto& [known, name] : kSimFaultNames) {
          (void)known;
          names += std::string(names.empty() ? "" : ", ") + name;
        }
        usage_error("--fault: unknown fault \"" + given.substr(colon + 1) + "\"; expected one of " +
                    names);
      }
      args.faults.emplace_back(slave, fault);
    } else {
      usage_error("unknown argument \"" + arg + "\"");
    }
  }
  // Rules between options wait until the whole line is read, so that the order of the options does
  // not matter.
  if (args.mbap && !args.tcp) usage_error("--mbap: Modbus TCP needs --tcp HOST:PORT");
  if (args.tcp && !args.options.link_path.empty()) {
    usage_error("--link: a pseudo-terminal's link; with --tcp there is none");
  }
  if (args.tcp) args.options.link = args.mbap ? SimLink::tcp_mbap : SimLink::tcp_rtu;
  // This has to come before the fault check: with no --slave, "--fault 1:silent" is valid only
  // because unit 1 is already in the list.
  if (args.slaves.empty()) args.slaves.push_back(1);
  // A fault may be given ahead of the --slave it belongs to, so its unit can only be looked up
  // now.
  for (const auto& [slave, fault] : args.faults) {
    bool served = false;
    for (int known : args.slaves) served = served || known == slave;
    if (!served) {
      usage_error("--fault: unit " + std::to_string(slave) + " is not served (add --slave " +
                  std::to_string(slave) + ")");
    }
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse_args(argc, argv);

  // Block the stop signals before the serving thread exists, so it inherits the mask and only
  // sigwait below ever takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    Tq580Simulator sim(args.options);
    std::string units;
    for (int slave : args.slaves) {
      sim.add_unit(slave);
      units += (units.empty() ? "" : ",") + std::to_string(slave);
    }
    // Faults go in after their units exist and before start, so that the first request already
    // meets them.
    for (const auto& [slave, fault] : args.faults) sim.set_fault(slave, fault);
    sim.start();
    // One fixed shape, "serving units LIST on PATH (...)", so scripts can take the path out.
    const char* framing = args.options.link == SimLink::tcp_mbap  ? "Modbus TCP"
                          : args.options.link == SimLink::tcp_rtu ? "RTU over TCP"
                                                                  : "4800 baud 8E1";
    std::printf("tq580-sim: serving units %s on %s (%s, 49 registers from 0x4010%s)\n",
                units.c_str(), sim.device_path().c_str(), framing,
                args.options.paced ? ", paced" : "");
    // Stdout to a pipe is buffered in full, and main blocks next: without the flush, a script
    // waiting for this line would not see it while the simulator runs.
    std::fflush(stdout);

    int signal_number = 0;
    // sigwait returns an error number instead of a signal on failure, so a nonzero result just
    // waits again.
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }
    sim.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tq580-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
