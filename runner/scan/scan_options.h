// The command line of `smdhost scan`: the port, the framings and slave addresses to try and the
// time each address is given, checked whole before the port is touched.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runner/config/network_port.h"

// One character framing a scan tries: 8 data bits, the parity and stop bits, at a baud rate.
struct ScanFraming {
  int baud = 4800;
  char parity = 'E';  // 'N', 'E' or 'O'
  int stop_bits = 1;

  bool operator==(const ScanFraming& other) const {
    return baud == other.baud && parity == other.parity && stop_bits == other.stop_bits;
  }
};

struct ScanOptions {
  std::string port;
  // A tcp:// port's peer and how requests travel to it; none: a serial port.
  std::optional<NetworkPort> network;
  LineTransport transport = LineTransport::rtu;
  // Tried in this order: each baud rate of --baud with each parity, each with each stop bits. A
  // network port has one, unused: its framing is the device server's or the gateway's.
  std::vector<ScanFraming> framings;
  std::vector<int> slaves;  // ascending, each once
  std::chrono::milliseconds timeout{200};
};

// A command line that cannot be scanned, with the message that says why (without "smdhost:").
class ScanUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The framing a tq580 unit asks for: the scan's default, 4800 baud 8E1.
inline constexpr ScanFraming kTq580Framing{4800, 'E', 1};
// What the scan gives an address by default: short enough that 1-247 at the unit's own framing
// takes under a minute, long enough for a unit's answer behind its request on the wire.
inline constexpr std::chrono::milliseconds kDefaultScanTimeout{200};
inline constexpr std::chrono::milliseconds kMinScanTimeout{10};
inline constexpr std::chrono::milliseconds kMaxScanTimeout{10000};

// The arguments after "scan". Throws ScanUsageError; returns false for --help (usage printed
// by the caller).
bool parse_scan_options(const std::vector<std::string>& args, ScanOptions& options);

extern const char kScanUsage[];
