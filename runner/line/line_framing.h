// A line's character framing: the line's own settings, else what its first device asks for,
// which every other device on the line must then ask for too.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "runner/config/config.h"
#include "runner/line/rtu_line.h"

// What one device on the line asks for, through the host's baud_rate_ and serial_option_.
struct FramingAsk {
  std::size_t device_index = 0;  // place in "devices", for messages
  std::string type;
  int baud_rate = 0;
  int serial_option = 0;
};

// The line's settings (framing and timeout; the port is left to the caller), from at least one
// ask; a network line takes its timeouts only. Throws ConfigError, naming file_name, for
// devices whose asks the line does not settle.
RtuSettings frame_line(const std::string& file_name, const LineConfig& line,
                       const std::vector<FramingAsk>& asks);

// "8E1 at 4800 baud".
std::string framing_text(const RtuSettings& settings);
