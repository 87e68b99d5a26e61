// The scan walks the framings in the order given and the addresses upwards, reopening the port
// for each framing. The line checks every reply against its request (address, function, length,
// CRC; on Modbus TCP the transaction id) and keeps the bus quiet before each one, so a late or
// doubled reply to one address is refused at the next instead of finding a unit there.
#include "runner/scan/bus_scan.h"

#include <algorithm>
#include <utility>

namespace {

// Gateway path unavailable, gateway target device failed to respond.
constexpr int kGatewayPathUnavailable = 10;
constexpr int kGatewayTargetFailed = 11;

// What says that nothing is at the address: no reply, or a gateway saying it got none.
bool nothing_answered(const Fault& fault) {
  return fault.kind == Fault::Kind::timeout ||
         (fault.kind == Fault::Kind::exception &&
          (fault.code == kGatewayPathUnavailable || fault.code == kGatewayTargetFailed));
}

}  // namespace

std::chrono::milliseconds address_time(const ScanOptions& options, const ScanFraming& framing) {
  const std::chrono::milliseconds timeout = options.timeout;
  if (options.network) return timeout;
  const RtuSettings settings = scan_line_settings(framing, timeout);
  return std::chrono::ceil<std::chrono::milliseconds>(
      std::max<std::chrono::microseconds>(settings.silence(), settings.recovery) +
      settings.wire_time(kScanRequestBytes) + timeout);
}

std::chrono::milliseconds scan_estimate(const ScanOptions& options) {
  std::chrono::milliseconds total{0};
  for (const ScanFraming& framing : options.framings) {
    total += address_time(options, framing) * static_cast<long>(options.slaves.size());
  }
  return total;
}

BusScan::BusScan(ScanOptions options, int stop_fd, ScanListener listener)
    : options_(std::move(options)), stop_fd_(stop_fd), listener_(std::move(listener)) {}

std::optional<Fault> BusScan::open() { return open_at(0); }

std::optional<Fault> BusScan::open_at(std::size_t framing) {
  // The port at the last framing is let go first: its lock is this scan's, not another's.
  line_.reset();
  line_ = make_scan_line(options_, options_.framings[framing]);
  line_->set_stop_fd(stop_fd_);
  return line_->open();
}

ScanProgress BusScan::progress(std::size_t framing, int slave, std::size_t done,
                               std::size_t found) const {
  ScanProgress p;
  p.framing = framing;
  p.slave = slave;
  p.done = done;
  p.total = options_.framings.size() * options_.slaves.size();
  p.found = found;
  const std::size_t per_framing = options_.slaves.size();
  for (std::size_t f = framing; f < options_.framings.size(); ++f) {
    const std::size_t tried_here = f == framing ? done - framing * per_framing : 0;
    p.left +=
        address_time(options_, options_.framings[f]) * static_cast<long>(per_framing - tried_here);
  }
  return p;
}

ScanResult BusScan::run() {
  ScanResult result;
  std::size_t done = 0;
  for (std::size_t f = 0; f < options_.framings.size(); ++f) {
    const ScanFraming& framing = options_.framings[f];
    if (f > 0) {
      if (const std::optional<Fault> fault = open_at(f)) {
        result.end = ScanResult::End::port_failed;
        result.port_fault = *fault;
        result.at = progress(f, options_.slaves.front(), done, result.found.size());
        return result;
      }
    }
    if (listener_.framing_started) {
      listener_.framing_started(progress(f, options_.slaves.front(), done, result.found.size()));
    }
    for (const int slave : options_.slaves) {
      result.at = progress(f, slave, done, result.found.size());
      FoundUnit unit;
      const std::optional<Fault> fault = line_->read_holding_registers(
          slave, kTq580FirstRegister, kTq580RegisterCount, unit.words.data());
      if (line_->stopped()) {
        result.end = ScanResult::End::stopped;
        return result;
      }
      if (line_->port_lost()) {
        result.end = ScanResult::End::port_failed;
        result.port_fault = fault.value_or(Fault::of(Fault::Kind::port_not_open));
        return result;
      }
      ++done;
      if (!fault) {
        unit.slave = slave;
        unit.framing = framing;
        result.found.push_back(unit);
        if (listener_.found) listener_.found(unit);
      } else if (!nothing_answered(*fault)) {
        result.refused.push_back(RefusedReply{slave, framing, *fault});
        if (listener_.refused) listener_.refused(result.refused.back());
      }
      if (listener_.address_tried) {
        listener_.address_tried(progress(f, slave, done, result.found.size()));
      }
    }
  }
  result.at =
      progress(options_.framings.size() - 1, options_.slaves.back(), done, result.found.size());
  line_.reset();
  return result;
}
