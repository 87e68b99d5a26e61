// Each option once; a list is comma-separated, each entry once; a slave range is a list of
// addresses and A-B spans within 1-247 that do not overlap.
#include "runner/scan/scan_options.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "runner/config/config.h"
#include "runner/scan/scan_line.h"

// Turns the arguments after "scan" into a ScanOptions, or throws ScanUsageError with a message
// that quotes what was wrong. Parsing first gathers the raw text of each option, then settles the
// port, because a serial or a network port decides which other options are allowed. Only then are
// the lists parsed, with defaults passing through the same parsers as typed text. The framings
// come out as every combination of baud rate, parity and stop bits. The options are filled in
// along the way, so after a throw they may be partly set.
const char kScanUsage[] =
    "usage: smdhost scan --port PORT [--baud LIST] [--parity LIST] [--stop-bits LIST]\n"
    "                    [--slaves RANGE] [--timeout-ms N]\n"
    "       smdhost scan --port tcp://HOST:PORT [--transport rtu|modbus_tcp] [--slaves RANGE]\n"
    "                    [--timeout-ms N]\n"
    "\n"
    "Tries each framing and slave address with a tq580's read (49 registers from 0x4010),\n"
    "prints each unit that answers, and a lines/devices configuration for the units found.\n"
    "  --port PORT        the serial port of the bus, or tcp://HOST:PORT of a serial device\n"
    "                     server or a Modbus TCP gateway\n"
    "  --transport T      on tcp://: rtu (RTU frames through the socket, the default) or\n"
    "                     modbus_tcp (MBAP header, the address as unit id)\n"
    "  --baud LIST        baud rates to try, e.g. 4800,9600 (default 4800)\n"
    "  --parity LIST      parities to try, of N, E and O (default E)\n"
    "  --stop-bits LIST   stop bits to try, of 1 and 2 (default 1)\n"
    "  --slaves RANGE     addresses to try, e.g. 1-247 or 1-10,20,30-40 (default 1-247)\n"
    "  --timeout-ms N     how long an address is given to answer, 10-10000 (default 200)\n"
    "Ctrl-C stops the scan and prints what it found so far.\n";

namespace {

// Returns at least one item and no empty ones: empty text, a comma at either end or two in a row
// throws, as "4800,,9600" does at its second item. Spaces are kept, so "1, 2" yields " 2", which
// the number check then refuses.
std::vector<std::string> split_list(const std::string& option, const std::string& text) {
  std::vector<std::string> items;
  std::string::size_type start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    const std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (item.empty()) {
      throw ScanUsageError(option + ": expected a comma-separated list, got \"" + text + "\"");
    }
    items.push_back(item);
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

// A whole decimal number, or none.
std::optional<long> whole_number(const std::string& text) {
  // Nine digits fit a long even where it has 32 bits, so strtol cannot overflow. The digit test
  // also keeps out the signs and leading spaces that strtol would accept; leading zeros pass, so
  // "007" is 7.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::strtol(text.c_str(), nullptr, 10);
}

// Must run before the item is appended, or the item would find itself. It compares parsed values
// but reports the text as typed, so "4800,04800" is refused as a repeat of "04800".
template <typename T>
void check_once(const std::string& option, const std::vector<T>& items, const T& item,
                const std::string& text) {
  if (std::find(items.begin(), items.end(), item) != items.end()) {
    throw ScanUsageError(option + ": " + text + " is listed twice");
  }
}

std::vector<int> parse_bauds(const std::string& text) {
  std::string known;
  for (int b : kLineBauds) known += (known.empty() ? "" : ", ") + std::to_string(b);
  std::vector<int> bauds;
  for (const std::string& item : split_list("--baud", text)) {
    const std::optional<long> n = whole_number(item);
    // The comparison is made on the long; the casts to int below are reached only by a value found
    // in the table, so they cannot truncate.
    if (!n || std::find(std::begin(kLineBauds), std::end(kLineBauds), *n) == std::end(kLineBauds)) {
      throw ScanUsageError("--baud: expected baud rates of " + known + ", got \"" + item + "\"");
    }
    check_once("--baud", bauds, static_cast<int>(*n), item);
    bauds.push_back(static_cast<int>(*n));
  }
  return bauds;
}

std::vector<char> parse_parities(const std::string& text) {
  std::vector<char> parities;
  for (const std::string& item : split_list("--parity", text)) {
    // An item that is not exactly one character becomes '?', so the check below refuses it with
    // the same message as a wrong letter. The cast to unsigned char is needed because toupper is
    // undefined for negative values. Lower case is accepted, which makes "E,e" a repeat.
    const char p = item.size() == 1
                       ? static_cast<char>(std::toupper(static_cast<unsigned char>(item[0])))
                       : '?';
    if (p != 'N' && p != 'E' && p != 'O') {
      throw ScanUsageError("--parity: expected parities of N, E and O, got \"" + item + "\"");
    }
    check_once("--parity", parities, p, item);
    parities.push_back(p);
  }
  return parities;
}

std::vector<int> parse_stop_bits(const std::string& text) {
  std::vector<int> stops;
  for (const std::string& item : split_list("--stop-bits", text)) {
    const std::optional<long> n = whole_number(item);
    if (!n || (*n != 1 && *n != 2)) {
      throw ScanUsageError("--stop-bits: expected stop bits of 1 and 2, got \"" + item + "\"");
    }
    check_once("--stop-bits", stops, static_cast<int>(*n), item);
    stops.push_back(static_cast<int>(*n));
  }
  return stops;
}

// Takes one end of a span or a lone address as text, while item is the whole entry, quoted in the
// message. The missing end of "5-" arrives as empty text and is refused here.
int slave_address(const std::string& item, const std::string& text) {
  const std::optional<long> n = whole_number(text);
  if (!n || *n < 1 || *n > 247) {
    throw ScanUsageError("--slaves: expected addresses 1-247 (as 5, 1-10 or 1-10,20), got \"" +
                         item + "\"");
  }
  return static_cast<int>(*n);
}

std::vector<int> parse_slaves(const std::string& text) {
  std::set<int> slaves;
  for (const std::string& item : split_list("--slaves", text)) {
    // Only the first dash splits: "1-10-20" leaves "10-20" as the last address, which fails the
    // digit test. Without a dash, substr up to npos is the whole item and the span is that one
    // address.
    const auto dash = item.find('-');
    const int first = slave_address(item, item.substr(0, dash));
    const int last = dash == std::string::npos ? first : slave_address(item, item.substr(dash + 1));
    if (last < first) {
      throw ScanUsageError("--slaves: the range \"" + item + "\" ends before it starts");
    }
    for (int s = first; s <= last; ++s) {
      if (!slaves.insert(s).second) {
        throw ScanUsageError("--slaves: address " + std::to_string(s) + " is listed twice");
      }
    }
  }
  // The set gives the addresses in ascending order whatever order was typed: "20,1-3" becomes 1,
  // 2, 3, 20. The list is never empty, which BusScan::run() relies on when it takes its front and
  // back.
  return {slaves.begin(), slaves.end()};
}

std::chrono::milliseconds parse_timeout(const std::string& text) {
  const std::optional<long> n = whole_number(text);
  if (!n || *n < kMinScanTimeout.count() || *n > kMaxScanTimeout.count()) {
    throw ScanUsageError("--timeout-ms: expected a whole number of milliseconds " +
                         std::to_string(kMinScanTimeout.count()) + "-" +
                         std::to_string(kMaxScanTimeout.count()) + ", got \"" + text + "\"");
  }
  return std::chrono::milliseconds(*n);
}

}  // namespace

// False means help was asked for, and the options are then untouched. Arguments are read left to
// right, so a mistake before --help throws first. Pass a fresh ScanOptions: for a serial port the
// network member is not written, and without --transport neither is the transport.
bool parse_scan_options(const std::vector<std::string>& args, ScanOptions& options) {
  std::map<std::string, std::string> given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "--help" || arg == "-h") return false;
    std::optional<std::string> value;
    const auto eq = arg.find('=');
    // Splits at the first '=', so a value may itself contain one. "--baud=" gives an empty value
    // rather than none, so the next argument is not taken in its place.
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    static const std::set<std::string> kOptions{
        "--port", "--baud", "--parity", "--stop-bits", "--slaves", "--timeout-ms", "--transport"};
    if (kOptions.count(arg) == 0) throw ScanUsageError("unknown argument \"" + arg + "\"");
    if (given.count(arg) != 0) throw ScanUsageError(arg + " is given twice");
    if (!value) {
      if (i + 1 >= args.size()) throw ScanUsageError(arg + " needs a value");
      // The next argument is the value whatever it looks like: in "--port --help" the port is
      // "--help". The increment keeps the loop from reading it again as an option.
      value = args[++i];
    }
    given[arg] = *value;
  }
  const auto it = given.find("--port");
  if (it == given.end()) throw ScanUsageError("--port PORT is required");
  if (it->second.empty()) throw ScanUsageError("--port: expected a port, got an empty one");
  options.port = it->second;
  if (is_network_port(options.port)) {
    std::string why;
    options.network = parse_network_port(options.port, why);
    if (!options.network) {
      throw ScanUsageError("--port: expected tcp://HOST:PORT, got \"" + options.port +
                           "\": " + why);
    }
    // With these refused, the defaults below yield a single framing, so a network scan goes
    // through the addresses once.
    for (const char* serial : {"--baud", "--parity", "--stop-bits"}) {
      if (given.count(serial) != 0) {
        throw ScanUsageError(std::string(serial) +
                             ": a tcp:// port has none: the device server or gateway sets the "
                             "framing of its serial side");
      }
    }
  }
  if (const auto t = given.find("--transport"); t != given.end()) {
    if (!options.network) {
      throw ScanUsageError(
          "--transport: a serial port carries RTU frames; --transport is for "
          "tcp:// ports");
    }
    if (t->second == "rtu") {
      options.transport = LineTransport::rtu;
    } else if (t->second == "modbus_tcp") {
      options.transport = LineTransport::modbus_tcp;
    } else {
      throw ScanUsageError("--transport: expected rtu or modbus_tcp, got \"" + t->second + "\"");
    }
  }

  // Returns a copy, so the temporary strings passed as fallbacks below need not outlive the call.
  const auto text = [&given](const char* option, const std::string& fallback) {
    const auto found = given.find(option);
    return found == given.end() ? fallback : found->second;
  };
  const std::vector<int> bauds = parse_bauds(text("--baud", std::to_string(kTq580Framing.baud)));
  const std::vector<char> parities =
      parse_parities(text("--parity", std::string(1, kTq580Framing.parity)));
  const std::vector<int> stops =
      parse_stop_bits(text("--stop-bits", std::to_string(kTq580Framing.stop_bits)));
  options.slaves = parse_slaves(text("--slaves", "1-247"));
  options.timeout =
      given.count("--timeout-ms") != 0 ? parse_timeout(given["--timeout-ms"]) : kDefaultScanTimeout;
  // Baud rate varies slowest and stop bits fastest, and this is the order the scan tries them in:
  // "4800,9600" with "E,N" gives 4800 E, 4800 N, 9600 E, 9600 N.
  options.framings.clear();
  for (int baud : bauds) {
    for (char parity : parities) {
      for (int stop : stops) options.framings.push_back(ScanFraming{baud, parity, stop});
    }
  }
  // A reply cannot start before its request has gone out: a shorter wait can never see one.
  if (options.network) return true;
  // Each framing is checked, as the time on the wire depends on it; the first one too slow for the
  // timeout is named. The time is rounded up and equality refused: a request of 18.3 ms counts as
  // 19, so a timeout of 19 is rejected and 20 passes.
  for (const ScanFraming& framing : options.framings) {
    const auto request = std::chrono::ceil<std::chrono::milliseconds>(
        scan_line_settings(framing, options.timeout).wire_time(kScanRequestBytes));
    if (options.timeout <= request) {
      throw ScanUsageError("--timeout-ms: " + std::to_string(options.timeout.count()) +
                           " ms is no longer than a request takes on the wire at " +
                           std::to_string(framing.baud) + " baud (" +
                           std::to_string(request.count()) + " ms)");
    }
  }
  return true;
}
