// The web server's connections: one thread accepts them and reads every request and writes every
// reply without blocking, TLS included, each within its deadline; a few threads answer the
// requests, from memory. A client that sends or reads slowly holds no answering thread, and a stop
// waits for no client.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runner/web/http_exchange.h"

struct HttpLimits {
  // From a connection's accept to its TLS handshake's end.
  std::chrono::milliseconds handshake{5000};
  // From a request's first byte to the end of its head and body.
  std::chrono::milliseconds request{5000};
  // A connection waiting for its next request (the first) is closed after this.
  std::chrono::milliseconds idle{5000};
  // From a reply being ready to its last byte written.
  std::chrono::milliseconds reply{60000};
  std::size_t connections = 512;  // open at once; further clients wait in the listen backlog
  std::size_t per_address = 64;   // open at once from one client address; more are closed at once
  std::size_t requests_per_connection = 100;
  std::size_t head_bytes = 16384;  // a longer head is answered as it is, and the connection closed
  std::size_t body_bytes = 4096;
  std::size_t answerers = 8;
};

// Answers one request (its head without Range headers, and its body). last: the connection closes
// after it.
using HttpAnswerer =
    std::function<HttpAnswer(std::string_view request, const HttpPeer& peer, bool last)>;

// A listening TCP socket on host:port (port 0: one the system picks), without SO_REUSEPORT, so
// that a second server on the same address is refused; -1 with errno set when it cannot be made.
int open_listening_socket(const std::string& host, int port);

class HttpConnections {
 public:
  // Takes listen_fd; tls may be null (plain HTTP) and must outlive this. Starts serving.
  HttpConnections(int listen_fd, SSL_CTX* tls, HttpAnswerer answer, HttpLimits limits = {});
  // Closes every connection at once and ends the threads, once their answers under way are done.
  ~HttpConnections();
  HttpConnections(const HttpConnections&) = delete;
  HttpConnections& operator=(const HttpConnections&) = delete;

  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
