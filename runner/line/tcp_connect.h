// A TCP connection to a network line's peer: the name looked up off the calling thread, each
// address tried in turn, all within the connect timeout and ended at once by the stop descriptor.
#pragma once

#include <chrono>
#include <optional>

#include "runner/config/network_port.h"
#include "runner/output/events.h"

struct TcpConnection {
  int fd = -1;                 // connected, non-blocking, with keepalive and no delay; -1 when none
  std::optional<Fault> fault;  // why there is none
  int error = 0;               // the errno behind the fault, 0 for one that has none
  bool stopped = false;        // the stop descriptor ended the try
};

// Connects to the peer within the time; stop_fd (-1: none) ends every wait at once.
TcpConnection tcp_connect(const NetworkPort& peer, std::chrono::milliseconds within, int stop_fd);
