// The name lookup runs on a thread of its own that owns its result with the waiter, so that a
// resolver that takes seconds holds neither a stop nor the connect timeout: the waiter leaves, and
// the lookup ends on its own and frees what it found. Numeric addresses need no lookup.
#include "runner/line/tcp_connect.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Keepalive probes after 10 s idle, every 5 s, 3 unanswered: a dead peer is found within 25 s
// even between polls far apart.
constexpr int kKeepIdleS = 10;
constexpr int kKeepIntervalS = 5;
constexpr int kKeepCount = 3;

// Shared by the waiter and the lookup thread through a shared_ptr. Whichever lets go last frees
// the address list and closes the eventfd, so a late answer still has a valid descriptor to write
// to.
struct Lookup {
  explicit Lookup(int fd) : done_fd(fd) {}
  ~Lookup() {
    if (result != nullptr) ::freeaddrinfo(result);
    ::close(done_fd);
  }
  // Guards result, rc and error between the two threads; done_fd is const and needs no lock.
  std::mutex mutex;
  addrinfo* result = nullptr;
  int rc = EAI_AGAIN;
  int error = 0;  // errno, for EAI_SYSTEM
  const int done_fd;
};

// With AI_NUMERICSERV the port, passed as text, is never looked up as a service name. SOCK_STREAM
// keeps an address from being listed once per socket type.
addrinfo hints_for(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  return hints;
}

// A time already past becomes zero, since ppoll rejects a negative timeout; it then checks once
// without sleeping. 2.5 s left gives tv_sec 2 and tv_nsec 500000000.
timespec left_until(Clock::time_point until) {
  const auto d = std::max(until - Clock::now(), Clock::duration::zero());
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  ts.tv_nsec = static_cast<long>((d % std::chrono::seconds(1)).count());
  return ts;
}

enum class Waited { ready, timeout, stop, failed };

// Waits for events on fd, or the stop, until the time.
Waited wait_for(int fd, short events, int stop_fd, Clock::time_point until) {
  pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  const nfds_t count = stop_fd >= 0 ? 2 : 1;
  for (;;) {
    // Worked out anew each round, so that a signal does not stretch the wait beyond its end.
    const timespec left = left_until(until);
    const int rc = ::ppoll(fds, count, &left, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Waited::failed;
    // Checked before fd, so a stop wins when both are ready.
    if (count == 2 && fds[1].revents != 0) return Waited::stop;
    // Ready also covers an error or hang-up on fd; the caller has to ask which it was.
    return rc == 0 ? Waited::timeout : Waited::ready;
  }
}

TcpConnection fail(int error) {
  return TcpConnection{-1, Fault::system_error(error), error, false};
}

TcpConnection stopped() {
  TcpConnection c;
  c.fault = Fault::of(Fault::Kind::stopped);
  c.stopped = true;
  return c;
}

// The lookup's answer: the addresses (owned by the lookup), or the connection's failure.
struct Resolved {
  // Keeps the address list alive while the caller walks it; null when failure is set.
  std::shared_ptr<Lookup> lookup;
  std::optional<TcpConnection> failure;
};

Resolved resolve(const NetworkPort& peer, Clock::time_point until, int stop_fd) {
  const std::string service = std::to_string(peer.port);
  const int done = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (done < 0) return Resolved{nullptr, fail(errno)};
  // From here the Lookup owns the eventfd, so no return below closes it by hand.
  auto lookup = std::make_shared<Lookup>(done);
  const addrinfo numeric = hints_for(AI_NUMERICHOST);
  addrinfo* found = nullptr;
  // A numeric parse does not wait on a name server, so it can run on the caller's thread; no other
  // thread shares the result yet, so it is stored without the lock.
  if (::getaddrinfo(peer.host.c_str(), service.c_str(), &numeric, &found) == 0) {
    lookup->result = found;
    lookup->rc = 0;
    return Resolved{lookup, std::nullopt};
  }
  try {
    // Host and service are captured as copies because the detached thread may outlive this call
    // and peer.
    std::thread([lookup, host = peer.host, service] {
      const addrinfo hints = hints_for(0);
      addrinfo* result = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
      const int error = errno;
      {
        const std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->result = result;
        lookup->rc = rc;
        lookup->error = error;
      }
      // Written only after the result is stored, so a waiter woken by it finds the answer
      // complete.
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(lookup->done_fd, &one, sizeof one);
    }).detach();
  } catch (const std::system_error& e) {
    return Resolved{nullptr, fail(e.code().value())};
  }
  switch (wait_for(lookup->done_fd, POLLIN, stop_fd, until)) {
    case Waited::stop:
      // Only the waiter's share is dropped here; the thread's own share keeps the Lookup until
      // getaddrinfo returns.
      return Resolved{nullptr, stopped()};
    case Waited::timeout:
      return Resolved{nullptr,
                      TcpConnection{-1,
                                    Fault::of(Fault::Kind::name_lookup,
                                              "cannot resolve " + peer.host +
                                                  ": no answer within the connect timeout"),
                                    0, false}};
    case Waited::failed:
      return Resolved{nullptr, fail(errno)};
    case Waited::ready:
      break;
  }
  const std::lock_guard<std::mutex> lock(lookup->mutex);
  if (lookup->rc != 0) {
    // For EAI_SYSTEM the reason is in errno, which is per thread, hence the copy the lookup thread
    // saved.
    const std::string why = lookup->rc == EAI_SYSTEM ? std::string(std::strerror(lookup->error))
                                                     : std::string(::gai_strerror(lookup->rc));
    return Resolved{nullptr, TcpConnection{-1,
                                           Fault::of(Fault::Kind::name_lookup,
                                                     "cannot resolve " + peer.host + ": " + why),
                                           0, false}};
  }
  return Resolved{lookup, std::nullopt};
}

void keep_alive(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  // a request is one small segment: sent at once, not held for the next
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

TcpConnection tcp_connect(const NetworkPort& peer, std::chrono::milliseconds within, int stop_fd) {
  // One deadline covers the lookup and all connection attempts: with 3000 ms and a lookup of 1000
  // ms, the addresses share the remaining 2000 ms.
  const auto until = Clock::now() + within;
  Resolved resolved = resolve(peer, until, stop_fd);
  if (resolved.failure) return *resolved.failure;
  // Reported only if the list holds no address; otherwise each failed attempt replaces it.
  int last_error = EHOSTUNREACH;
  for (const addrinfo* a = resolved.lookup->result; a != nullptr; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    int error = 0;
    // On a non-blocking socket this may succeed at once, fail at once, or go on in the background
    // with EINPROGRESS.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        switch (wait_for(fd, POLLOUT, stop_fd, until)) {
          case Waited::stop:
            ::close(fd);
            return stopped();
          case Waited::timeout:
            error = ETIMEDOUT;
            break;
          case Waited::failed:
            error = errno;
            break;
          case Waited::ready: {
            socklen_t size = sizeof error;
            // Writability only says that the attempt has ended. SO_ERROR replaces the EINPROGRESS
            // still in error with the outcome: 0 when connected, or for example ECONNREFUSED.
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
            break;
          }
        }
      }
    }
    if (error == 0) {
      keep_alive(fd);
      // The caller now owns the descriptor, which is still non-blocking.
      return TcpConnection{fd, std::nullopt, 0, false};
    }
    ::close(fd);
    last_error = error;
    // A refused address leads on to the next one while time remains; a timeout ends the attempts.
    if (error == ETIMEDOUT || Clock::now() >= until) break;
  }
  return fail(last_error);
}
