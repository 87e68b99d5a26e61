// The one place a line's transport is chosen: a serial port, RTU over TCP or Modbus TCP, made
// from a line's settings behind the one interface its thread and the scan use.
#pragma once

#include <memory>
#include <optional>

#include "runner/config/config.h"
#include "runner/line/line.h"
#include "runner/line/rtu_line.h"
#include "runner/line/tcp_line.h"

struct LineSettings {
  RtuSettings serial;                  // a serial line's port, framing and timeouts
  std::optional<TcpSettings> network;  // a network line's peer and transport: serial is unused
};

std::unique_ptr<Line> make_line(const LineSettings& settings);

// A configured line's settings: its port, its framing as settled (frame_line) and its timeouts;
// a connection is opened anew after reopen_after transactions in a row without a reply (the
// fewest failed polls after which one of its devices is offline). A "sim" line with a transport
// gets a network peer of 127.0.0.1 whose port its simulator gives.
LineSettings line_settings(const LineConfig& line, const RtuSettings& framing, int reopen_after);
