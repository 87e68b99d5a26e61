// The serial line at a scan's framing.
#include "runner/scan/scan_line.h"

RtuSettings scan_line_settings(const ScanFraming& framing, std::chrono::milliseconds timeout) {
  RtuSettings settings;
  settings.baud = framing.baud;
  settings.parity = framing.parity;
  settings.data_bits = 8;
  settings.stop_bits = framing.stop_bits;
  settings.timeout = timeout;
  settings.recovery = std::chrono::duration_cast<std::chrono::milliseconds>(settings.silence());
  return settings;
}

std::unique_ptr<ScanLine> make_scan_line(const std::string& port, const ScanFraming& framing,
                                         std::chrono::milliseconds timeout) {
  RtuSettings settings = scan_line_settings(framing, timeout);
  settings.port = port;
  return std::make_unique<ScanLine>(std::move(settings));
}
