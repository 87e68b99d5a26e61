// Clients that attack the web server: raw TCP connections from a chosen loopback address, and a
// slow client that trickles its request (or its TLS handshake) one byte at a time, reconnecting
// each time the server cuts it off, and keeps how long each of its connections lasted.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace web_test {

// A connected TCP socket to 127.0.0.1:port from the loopback address from; -1 when it cannot be
// made. Reads and writes on it give up after 10 s.
inline int connect_to(int port, const char* from = "127.0.0.1") {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval bound{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// The first bytes a TLS client sends: its ClientHello, made by OpenSSL into memory.
inline std::string client_hello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);  // wants the server's reply, which never comes
  std::string hello;
  char buffer[4096];
  for (int n; (n = BIO_read(out, buffer, sizeof buffer)) > 0;) hello.append(buffer, n);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// A client that sends one byte of its request every 1.5 s, reconnecting whenever the server
// closes its connection, until it is destroyed.
class SlowClient {
 public:
  enum class Kind {
    head,       // a plain HTTP request's head
    handshake,  // a TLS ClientHello
    tls_head,   // a request's head after a whole TLS handshake
  };
  static constexpr std::chrono::milliseconds kPace{1500};

  SlowClient(int port, Kind kind) : port_(port), kind_(kind) {
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~SlowClient() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(stop_fd_, &one, sizeof one);
    thread_.join();
    close(stop_fd_);
  }
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;

  // Whether n bytes have been sent on one connection within the limit.
  bool wait_trickled(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return sent_.wait_for(lock, limit, [&] { return trickled_ >= n; });
  }
  // How long each connection the server closed had lasted, from its connect.
  std::vector<std::chrono::milliseconds> cut_off_after() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return cut_offs_;
  }
  // Connections that could not be made or set up.
  std::size_t failures() const { return failures_; }

 private:
  using Clock = std::chrono::steady_clock;

  void run() {
    // a write after the server has closed gives EPIPE here, not a SIGPIPE that ends the tests
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const std::string head =
        "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(2000, 'a');
    const std::string bytes = kind_ == Kind::handshake ? client_hello() : head;
    SSL_CTX* ctx = kind_ == Kind::tls_head ? SSL_CTX_new(TLS_client_method()) : nullptr;
    for (bool stopping = false; !stopping;) {
      set_trickled(0);
      const int fd = connect_to(port_);
      const Clock::time_point connected = Clock::now();
      SSL* ssl = nullptr;
      if (fd >= 0 && ctx != nullptr) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
          SSL_free(ssl);
          close(fd);
          ++failures_;
          stopping = wait(-1);
          continue;
        }
        fcntl(fd, F_SETFL, O_NONBLOCK);  // so that reading a session ticket never waits
      }
      if (fd < 0) {
        ++failures_;
        stopping = wait(-1);
        continue;
      }
      for (std::size_t at = 0; at < bytes.size(); ++at) {
        const bool sent = ssl != nullptr ? SSL_write(ssl, &bytes[at], 1) == 1
                                         : send(fd, &bytes[at], 1, MSG_NOSIGNAL) == 1;
        if (!sent) break;
        set_trickled(at + 1);
        stopping = wait(fd);
        if (stopping || closed_by_server(fd, ssl)) break;
      }
      if (!stopping) {
        const std::lock_guard<std::mutex> lock(mutex_);
        cut_offs_.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connected));
      }
      if (ssl != nullptr) SSL_free(ssl);
      close(fd);
    }
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  void set_trickled(std::size_t n) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      trickled_ = n;
    }
    sent_.notify_all();
  }

  // Waits one pace, or less if fd becomes readable; whether the client is to stop.
  bool wait(int fd) {
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
    poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(kPace.count()));
    return fds[0].revents != 0;
  }

  // The server has closed the connection (or answered, which a head cut short never gets);
  // over TLS, a session ticket that comes after the handshake is not an end.
  static bool closed_by_server(int fd, SSL* ssl) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    if (ssl == nullptr) return true;
    char c;
    const int r = SSL_read(ssl, &c, 1);
    return r > 0 || SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ;
  }

  const int port_;
  const Kind kind_;
  int stop_fd_ = -1;
  std::atomic<std::size_t> failures_{0};
  mutable std::mutex mutex_;
  std::condition_variable sent_;
  std::size_t trickled_ = 0;
  std::vector<std::chrono::milliseconds> cut_offs_;
  std::thread thread_;
};

}  // namespace web_test
