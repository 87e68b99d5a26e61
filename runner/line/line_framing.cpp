// Settling a line's framing from the line's settings and its devices' asks.
#include "runner/line/line_framing.h"

#include <optional>

#include "host/smd_sp_device.h"

namespace {

// Folds the framings that one line's devices ask for into a single RtuSettings, where a value set
// on the line wins field by field. The first ask becomes the reference, and each later one is
// compared with it in fields the line leaves unset. A mismatch there throws a config_error naming
// both devices and the fields to set.
std::string device_path(std::size_t index) { return "devices[" + std::to_string(index) + "]"; }

}  // namespace

std::string framing_text(const RtuSettings& s) {
  return std::to_string(s.data_bits) + s.parity + std::to_string(s.stop_bits) + " at " +
         std::to_string(s.baud) + " baud";
}

RtuSettings frame_line(const std::string& file_name, const LineConfig& lc,
                       const std::vector<FramingAsk>& asks) {
  const std::string path = "lines." + lc.name;
  if (lc.network) {
    // the device server's serial port has the framing, set on the server: what the devices ask
    // for is not the line's to settle
    RtuSettings s;
    s.timeout = std::chrono::milliseconds(lc.timeout_ms);
    s.recovery = std::chrono::milliseconds(lc.recovery_ms);
    return s;
  }
  std::optional<RtuSettings> first;
  std::size_t first_index = 0;
  for (const FramingAsk& ask : asks) {
    RtuSettings asked;
    asked.baud = ask.baud_rate;
    asked.parity = 'N';
    asked.data_bits = 8;
    asked.stop_bits = 1;
    // The switch has no case for SERIAL_8N1, and its default leaves 8N1 for an unknown option too,
    // so this flag is what tells the two apart.
    const bool known_option = ask.serial_option >= SERIAL_8N1 && ask.serial_option <= SERIAL_8N2;
    switch (ask.serial_option) {
      case SERIAL_8O1:
        asked.parity = 'O';
        break;
      case SERIAL_8E1:
        asked.parity = 'E';
        break;
      case SERIAL_8N2:
        asked.stop_bits = 2;
        break;
      default:
        break;
    }
    const std::string dpath = device_path(ask.device_index);
    // An unknown option passes only when the line sets all three fields: the 8N1 left in asked is
    // then neither compared nor taken as a fallback.
    if (!known_option && !(lc.parity && lc.data_bits && lc.stop_bits)) {
      throw config_error(file_name, dpath,
                         "the " + ask.type + " device asks for serial option " +
                             std::to_string(ask.serial_option) +
                             ", which this host does not know; set parity, data_bits and "
                             "stop_bits on line \"" +
                             lc.name + "\"");
    }
    if (!first) {
      first = asked;
      first_index = ask.device_index;
      continue;
    }
    std::vector<std::string> unset;
    // Only fields the line leaves open can conflict. data_bits needs no comparison, as every ask
    // carries 8.
    if (!lc.baud && asked.baud != first->baud) unset.push_back("baud");
    if (!lc.parity && asked.parity != first->parity) unset.push_back("parity");
    if (!lc.stop_bits && asked.stop_bits != first->stop_bits) unset.push_back("stop_bits");
    if (!unset.empty()) {
      std::string names;
      for (std::size_t i = 0; i < unset.size(); ++i) {
        // Two names give "baud and parity", three give "baud, parity and stop_bits".
        names += (i == 0 ? "" : i + 1 == unset.size() ? " and " : ", ") + unset[i];
      }
      throw config_error(file_name, path,
                         device_path(first_index) + " and " + dpath +
                             " ask for different framing (" + framing_text(*first) + " and " +
                             framing_text(asked) + "); set " + names + " on the line");
    }
  }
  RtuSettings s;
  // value_or evaluates its argument even when the line sets the value, so first must hold an ask
  // by now: a serial line needs at least one.
  s.baud = lc.baud.value_or(first->baud);
  s.parity = lc.parity.value_or(first->parity);
  s.data_bits = lc.data_bits.value_or(first->data_bits);
  s.stop_bits = lc.stop_bits.value_or(first->stop_bits);
  s.timeout = std::chrono::milliseconds(lc.timeout_ms);
  s.recovery = std::chrono::milliseconds(lc.recovery_ms);
  return s;
}
