// A bus scan: each framing and slave address tried with a tq580's read, one transaction at a
// time, each reply taken only as the answer to the request just sent.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "runner/output/events.h"
#include "runner/scan/scan_line.h"
#include "runner/scan/scan_options.h"
#include "tq580/tq580_registers.h"

// A unit that answered the read: its address, its framing and the words it gave.
struct FoundUnit {
  int slave = 0;
  ScanFraming framing;
  std::array<std::uint16_t, kTq580RegisterCount> words{};
};

// An address where something came back that is no answer to the read: a unit that refuses it
// (an exception), or a reply spoilt or meant for another request (bad CRC, wrong slave, ...).
struct RefusedReply {
  int slave = 0;
  ScanFraming framing;
  Fault fault;
};

struct ScanProgress {
  std::size_t framing = 0;  // the framing being tried, its place in the options
  int slave = 0;            // the address about to be tried
  std::size_t done = 0;     // addresses tried so far, over all framings
  std::size_t total = 0;
  std::size_t found = 0;
  std::chrono::milliseconds left{0};  // the estimate for what is still to try
};

struct ScanResult {
  enum class End { completed, stopped, port_failed };
  End end = End::completed;
  std::vector<FoundUnit> found;
  std::vector<RefusedReply> refused;
  // With port_failed: why, and where the scan was.
  Fault port_fault;
  ScanProgress at;
};

// What the scan tells as it goes; each may be empty.
struct ScanListener {
  std::function<void(const ScanProgress&)> framing_started;
  std::function<void(const ScanProgress&)> address_tried;
  std::function<void(const FoundUnit&)> found;
  std::function<void(const RefusedReply&)> refused;
};

// The longest one address takes at the framing when nothing answers: the quiet before the
// request, the request on the wire and the timeout (on a network port: the timeout).
std::chrono::milliseconds address_time(const ScanOptions& options, const ScanFraming& framing);
// The estimate of a whole scan, from the time each address takes.
std::chrono::milliseconds scan_estimate(const ScanOptions& options);

// Opens the port at each framing in turn, for this scan alone (the lines' port lock), and tries
// every address; a failure to open the first framing's port is returned as is, before anything
// is tried. A gateway's exceptions for a target that does not respond are no unit, as a timeout
// is none. stop_fd (readable to stop, -1 for none) ends the scan within one wait.
class BusScan {
 public:
  BusScan(ScanOptions options, int stop_fd, ScanListener listener);

  // The port at the first framing: none when it is open, else why not (port_in_use, ...).
  std::optional<Fault> open();
  // Every framing and address from the first; open() first.
  ScanResult run();

 private:
  std::optional<Fault> open_at(std::size_t framing);
  ScanProgress progress(std::size_t framing, int slave, std::size_t done, std::size_t found) const;

  ScanOptions options_;
  int stop_fd_;
  ScanListener listener_;
  std::unique_ptr<Line> line_;
};
