// The scan's line from the lines' factory. A network line is kept on however many addresses in a
// row give no reply: on a scan most give none.
#include "runner/scan/scan_line.h"

#include <limits>

#include "runner/line/line_factory.h"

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

std::unique_ptr<Line> make_scan_line(const ScanOptions& options, const ScanFraming& framing) {
  LineSettings settings;
  settings.serial = scan_line_settings(framing, options.timeout);
  settings.serial.port = options.port;
  if (options.network) {
    TcpSettings tcp;
    tcp.peer = *options.network;
    tcp.transport = options.transport;
    tcp.timeout = options.timeout;
    // The device server keeps its serial side's silence; a late reply is refused by its address
    // or transaction id.
    tcp.recovery = std::chrono::milliseconds(0);
    tcp.reopen_after = std::numeric_limits<int>::max();
    settings.network = tcp;
  }
  return make_line(settings);
}

std::string scan_framing_text(const ScanOptions& options, const ScanFraming& framing) {
  return make_scan_line(options, framing)->framing();
}
