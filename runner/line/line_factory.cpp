// Choosing a line's transport from its settings.
#include "runner/line/line_factory.h"

std::unique_ptr<Line> make_line(const LineSettings& settings) {
  // The network settings decide alone, since line_settings fills in serial for network lines too.
  if (settings.network) return std::make_unique<TcpLine>(*settings.network);
  return std::make_unique<RtuLine>(settings.serial);
}

LineSettings line_settings(const LineConfig& line, const RtuSettings& framing, int reopen_after) {
  LineSettings s;
  s.serial = framing;
  s.serial.port = line.port;
  // A simulated line without a transport also returns here and is opened as a serial port.
  if (!line.network && !(line.builtin_sim && line.transport)) return s;
  TcpSettings tcp;
  // Port 0 only holds the place: the simulator's port must replace it before the line connects.
  tcp.peer = line.network ? *line.network : NetworkPort{"127.0.0.1", 0};
  tcp.transport = line.transport.value_or(LineTransport::rtu);
  tcp.connect_timeout = std::chrono::milliseconds(line.connect_timeout_ms);
  tcp.timeout = framing.timeout;
  tcp.recovery = framing.recovery;
  tcp.reopen_after = reopen_after;
  s.network = tcp;
  return s;
}
