// A network line's port, "tcp://HOST:PORT", told from a serial device path and taken apart, and
// the ways requests travel on such a line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// How requests travel on a network line: RTU frames with their CRC through the socket (a serial
// device server), or Modbus TCP with its MBAP header (a gateway).
enum class LineTransport : std::uint8_t { rtu, modbus_tcp };

struct NetworkPort {
  std::string host;  // a name, an IPv4 address, or an IPv6 one without its brackets
  int port = 0;      // 1-65535
};

inline constexpr const char* kNetworkScheme = "tcp://";

// Whether the port names a network line at all (it starts with "tcp://").
bool is_network_port(const std::string& port);
// The host and port of "tcp://HOST:PORT" ("tcp://[::1]:502" for IPv6); none, with what is wrong
// in why, when the text is not one.
std::optional<NetworkPort> parse_network_port(const std::string& port, std::string& why);
// "192.0.2.10:4001", "[::1]:502".
std::string network_port_text(const NetworkPort& port);
