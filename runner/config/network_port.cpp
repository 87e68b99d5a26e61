// Taking "tcp://HOST:PORT" apart: a host of the characters names and addresses are made of, and
// a decimal port; nothing else may follow.
#include "runner/config/network_port.h"

#include <cctype>

namespace {

// Splits a network port into host and number, and writes such a pair back as text. is_network_port
// must have accepted the text before parse_network_port sees it, as the parser cuts off the
// scheme's length without comparing it. The host is read in bracketed or plain form, and both then
// share the check of the port digits. On failure the result is empty and why holds the reason.
bool host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

}  // namespace

bool is_network_port(const std::string& port) { return port.rfind(kNetworkScheme, 0) == 0; }

std::optional<NetworkPort> parse_network_port(const std::string& port, std::string& why) {
  const std::string rest = port.substr(std::string(kNetworkScheme).size());
  NetworkPort out;
  std::string::size_type colon;
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    // A close at 1 means "[]", an empty address.
    if (close == std::string::npos || close == 1) {
      why = "an IPv6 address goes between [ and ]";
      return std::nullopt;
    }
    out.host = rest.substr(1, close - 1);
    for (char c : out.host) {
      if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') {
        why = "an IPv6 address holds hexadecimal digits, colons and dots only";
        return std::nullopt;
      }
    }
    // The colon must follow the bracket directly. In "[::1]:4001" close is 4, the host is "::1"
    // and the colon is at 5.
    colon = close + 1;
    if (colon >= rest.size() || rest[colon] != ':') {
      why = "the port is missing after the address";
      return std::nullopt;
    }
  } else {
    // An IPv6 address without brackets is split at its last colon, and the colons left in the host
    // then fail host_char.
    colon = rest.rfind(':');
    if (colon == std::string::npos) {
      why = "the port is missing after the host";
      return std::nullopt;
    }
    out.host = rest.substr(0, colon);
    if (out.host.empty()) {
      why = "the host is missing";
      return std::nullopt;
    }
    for (char c : out.host) {
      if (!host_char(c)) {
        why = "a host name holds letters, digits, dots, dashes and underscores only";
        return std::nullopt;
      }
    }
  }
  const std::string digits = rest.substr(colon + 1);
  long value = 0;
  // Five digits at most keep value within 99999, so it cannot overflow. Leading zeros are
  // accepted: "00502" gives 502.
  bool ok = !digits.empty() && digits.size() <= 5;
  for (char c : digits) {
    ok = ok && std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (ok) value = value * 10 + (c - '0');
  }
  if (!ok || value < 1 || value > 65535) {
    why = "the port must be a number 1-65535";
    return std::nullopt;
  }
  out.port = static_cast<int>(value);
  return out;
}

std::string network_port_text(const NetworkPort& port) {
  // Only an IPv6 host can hold a colon after parsing, so it gets its brackets back: "::1" and 4001
  // give "[::1]:4001". The scheme is not added.
  const bool v6 = port.host.find(':') != std::string::npos;
  return (v6 ? "[" + port.host + "]" : port.host) + ":" + std::to_string(port.port);
}
