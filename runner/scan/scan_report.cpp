// The fragment names the line's framing in full, so that it polls at what was found whatever
// the devices ask for, and gives each unit its address as its data id, for the site to change.
#include "runner/scan/scan_report.h"

#include <algorithm>
#include <cstdio>

#include "runner/output/safe_text.h"
#include "runner/scan/scan_line.h"

namespace {

// found_line indexes this many of a unit's words without a size check, so it must not exceed what
// a FoundUnit carries.
constexpr std::size_t kWordsShown = 8;
// The line's own default; a scan that needed longer gives its line its own.
constexpr std::chrono::milliseconds kLineTimeout{500};

std::string line_name(const std::string& port) {
  const auto slash = port.find_last_of('/');
  std::string name = port.substr(slash == std::string::npos ? 0 : slash + 1);
  for (char& c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) c = '-';
  }
  return name.empty() ? "bus" : name;
}

}  // namespace

std::string found_line(const ScanOptions& options, const FoundUnit& unit) {
  std::string line = "found slave " + std::to_string(unit.slave) + ", " +
                     scan_framing_text(options, unit.framing) + ":";
  for (std::size_t i = 0; i < kWordsShown; ++i) line += " " + std::to_string(unit.words[i]);
  char block[64];
  std::snprintf(block, sizeof block, " ... (%d words from 0x%04X)", kTq580RegisterCount,
                kTq580FirstRegister);
  return line + block;
}

std::string refused_line(const ScanOptions& options, const RefusedReply& reply) {
  const std::string where =
      "slave " + std::to_string(reply.slave) + ", " + scan_framing_text(options, reply.framing);
  // An exception is still an answer from a unit at this framing, so it is worded apart from
  // replies that could not be taken.
  if (reply.fault.kind == Fault::Kind::exception) {
    return where + ": a unit that refuses the read: " + fault_text(reply.fault);
  }
  return where + ": a reply not taken: " + fault_text(reply.fault);
}

ScanFragment scan_fragment(const ScanOptions& options, const std::vector<FoundUnit>& found) {
  std::vector<ScanFraming> order;
  std::vector<std::size_t> counts;
  // order and counts run in parallel: counts[i] is the number of units at order[i], and order
  // keeps the sequence in which framings first appear in found.
  for (const FoundUnit& unit : found) {
    const auto at = std::find(order.begin(), order.end(), unit.framing);
    if (at == order.end()) {
      order.push_back(unit.framing);
      counts.push_back(1);
    } else {
      ++counts[static_cast<std::size_t>(at - order.begin())];
    }
  }
  // max_element returns the first of equal maxima, so units at A, B, B, A count 2 and 2 and A
  // wins. With no unit found, this would index an empty vector.
  const ScanFraming framing = order[static_cast<std::size_t>(
      std::max_element(counts.begin(), counts.end()) - counts.begin())];
  const std::string name = line_name(options.port);
  ScanFragment fragment;
  std::string& json = fragment.json;
  json += "{\n  \"lines\": {\n    ";
  append_json_string(json, name);
  json += ": { \"port\": ";
  append_json_string(json, options.port);
  // A network line carries its transport in place of baud, parity and stop bits, which only a
  // serial port has.
  if (options.network) {
    json += std::string(", \"transport\": \"") +
            (options.transport == LineTransport::modbus_tcp ? "modbus_tcp" : "rtu") + "\"";
  } else {
    json += ", \"baud\": " + std::to_string(framing.baud) + ", \"parity\": \"" + framing.parity +
            "\", \"stop_bits\": " + std::to_string(framing.stop_bits);
  }
  // Strictly longer only: a 500 ms scan writes nothing here, an 800 ms scan writes 800.
  if (options.timeout > kLineTimeout) {
    json += ", \"timeout_ms\": " + std::to_string(options.timeout.count());
  }
  json += " }\n  },\n  \"devices\": [";
  bool first = true;
  for (const FoundUnit& unit : found) {
    // Skipped units write no comma, which is why first follows the entries written and not the
    // loop's position.
    if (!(unit.framing == framing)) continue;
    json += first ? "\n    " : ",\n    ";
    first = false;
    json += "{ \"type\": \"tq580\", \"line\": ";
    // Must be the same name as the key under "lines", since that is how the device refers to its
    // line.
    append_json_string(json, name);
    json += ", \"slave\": " + std::to_string(unit.slave) +
            ", \"data_id\": " + std::to_string(unit.slave) + " }";
  }
  json += "\n  ]\n}\n";
  // A slave also found at the chosen framing is already in the fragment, so it is not reported.
  // One found at two other framings is listed once, with the earlier of them.
  for (const FoundUnit& unit : found) {
    if (unit.framing == framing) continue;
    const bool also_at_framing = std::any_of(found.begin(), found.end(), [&](const FoundUnit& u) {
      return u.slave == unit.slave && u.framing == framing;
    });
    const bool told = std::any_of(fragment.left_out.begin(), fragment.left_out.end(),
                                  [&](const FoundUnit& u) { return u.slave == unit.slave; });
    if (!also_at_framing && !told) fragment.left_out.push_back(unit);
  }
  return fragment;
}
