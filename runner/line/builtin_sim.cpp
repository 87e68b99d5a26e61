// The built-in simulator and its scripts: where entries overlap the later one wins, and a fault
// is switched only when it changes.
#include "runner/line/builtin_sim.h"

namespace {

SimOptions options_for(const LineConfig& line, const RtuSettings& framing) {
  SimOptions options;
  options.paced = line.sim.paced;
  options.baud = framing.baud;
  options.bits_per_char = framing.bits_per_char();
  options.drift = line.sim.drift;
  options.seed = line.sim.seed;
  options.slow_reply_delay = std::chrono::milliseconds(line.sim.slow_reply_ms);
  // With no transport set, the link stays at the default of SimOptions; any transport other than
  // rtu becomes tcp_mbap.
  if (line.transport) {
    options.link = *line.transport == LineTransport::rtu ? SimLink::tcp_rtu : SimLink::tcp_mbap;
  }
  return options;
}

}  // namespace

// Keeps a reference to line, which must outlive this object because apply() reads the scripts from
// it.
BuiltinSim::BuiltinSim(const LineConfig& line, const RtuSettings& framing,
                       const std::vector<int>& slaves)
    : line_(line), sim_(options_for(line, framing)) {
  for (int slave : slaves) sim_.add_unit(slave);
  sim_.start();
}

void BuiltinSim::apply(int slave, long cycle) {
  SimFault fault = SimFault::none;
  // No break at a match: with one fault from cycle 1 without an end and a later entry for 5 to 6,
  // cycle 7 falls back to the first.
  for (const SimFaultStep& step : line_.sim.faults) {
    if (step.slave == slave && cycle >= step.from_cycle &&
        (!step.to_cycle || cycle <= *step.to_cycle)) {
      fault = step.fault;
    }
  }
  const auto applied = applied_faults_.find(slave);
  // A slave without an entry counts as fault-free. The entry is written after set_fault returns,
  // so a throw leaves the change to be tried again.
  if (applied == applied_faults_.end() ? fault != SimFault::none : applied->second != fault) {
    sim_.set_fault(slave, fault);
    applied_faults_[slave] = fault;
  }
  // Registers need the exact cycle, so a cycle never passed in skips its writes for good.
  for (const SimRegisterStep& step : line_.sim.registers) {
    if (step.slave == slave && step.from_cycle == cycle) {
      sim_.set_register(slave, step.index, step.value);
    }
  }
}
