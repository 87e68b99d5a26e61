// The built-in simulator of a line whose port is "sim": a simulated TQ580 line with one unit for
// each device slave on it (on a pty, or with a transport on a TCP port of 127.0.0.1), and the
// configuration's fault and register scripts played on it as the units' poll cycles come.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "runner/config/config.h"
#include "runner/line/rtu_line.h"
#include "sim/tq580_simulator.h"

class BuiltinSim {
 public:
  // Starts serving at once; throws what the simulator throws when its pty cannot be made.
  BuiltinSim(const LineConfig& line, const RtuSettings& framing, const std::vector<int>& slaves);

  // The pty's path, or "tcp://127.0.0.1:PORT".
  const std::string& device_path() const { return sim_.device_path(); }
  int tcp_port() const { return sim_.tcp_port(); }

  // Puts the unit into the state the scripts give for its poll cycle (the first poll is 1).
  // Throws what the simulator throws.
  void apply(int slave, long cycle);

 private:
  const LineConfig& line_;
  Tq580Simulator sim_;
  std::map<int, SimFault> applied_faults_;
};
