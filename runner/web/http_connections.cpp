// The connections' thread polls every socket: a connection goes from its TLS handshake to reading
// a request, to waiting while a worker answers it, to writing the reply, and back to reading; each
// stage has a deadline, past which the connection is closed. Workers see the request's bytes and
// give back the reply's, and never touch a socket.
#include "runner/web/http_connections.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "runner/web/http_head.h"

namespace {

using Clock = std::chrono::steady_clock;

// After accept() runs out of descriptors, the listening socket is left alone this long, instead
// of being found ready again at once.
constexpr std::chrono::milliseconds kAcceptPause{100};

// A connection in answering is neither polled nor held to a deadline; it rests until take_answers
// moves it to writing.
enum class Stage { handshake, reading, answering, writing };

// Owned by Impl::connections and used by the connections' thread, so nothing in it is locked.
// Copying is deleted because the destructor releases the TLS object and the descriptor, which a
// copy would release again.
struct Connection {
  std::uint64_t id = 0;
  int fd = -1;
  SSL* ssl = nullptr;
  HttpPeer peer;
  std::string address;  // the client's address bytes, which the bound per address counts
  Stage stage = Stage::reading;
  short wants = POLLIN;  // what the socket must become ready for, for the stage to go on
  Clock::time_point deadline;
  bool started = false;  // the next request's first bytes are in
  bool last = false;     // the connection closes once the reply is written
  std::size_t requests = 0;
  std::string in;
  std::string out;
  std::size_t written = 0;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    // SSL_set_fd leaves closing the descriptor to the caller, so both are released here, the TLS
    // object first.
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

// Holds copies instead of a pointer to the Connection, so a worker needs no access to it. The id
// leads the answer back to its connection; a descriptor could not do that reliably, since the
// system reuses its number after a close.
struct Job {
  std::uint64_t id;
  std::string request;
  HttpPeer peer;
  bool last;
};

struct Done {
  std::uint64_t id;
  HttpAnswer answer;
};

std::string ip_text(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
  } else if (a.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
  }
  return text;
}

int port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

// The address bytes; an IPv4 client on a dual-stack socket counts as its IPv4 address.
std::string address_key(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a).sin_addr;
    return std::string(reinterpret_cast<const char*>(&in), sizeof in);
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&in6)) return std::string(reinterpret_cast<const char*>(&in6) + 12, 4);
  return std::string(reinterpret_cast<const char*>(&in6), sizeof in6);
}

}  // namespace

int open_listening_socket(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
    // getaddrinfo reports through its own return codes and need not set errno, which the caller
    // reads after -1.
    errno = EADDRNOTAVAIL;
    return -1;
  }
  int first_error = 0;
  int fd = -1;
  // Tries the resolved addresses in turn and stops at the first that binds and listens. When none
  // does, the first failure is the one reported.
  for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      if (first_error == 0) first_error = errno;
      continue;
    }
    // SO_REUSEADDR lets a restart bind while the last run's connections linger in TIME_WAIT; it
    // never lets two listeners share an address. SO_REUSEPORT, which would, stays off.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (a->ai_family == AF_INET6) {
      const int off = 0;
      // With this option off, a socket on the IPv6 wildcard address takes IPv4 clients too; they
      // show up as mapped addresses, which address_key turns back.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      if (first_error == 0) first_error = errno;
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  // Set only now, because close and freeaddrinfo may change errno.
  if (fd < 0) errno = first_error != 0 ? first_error : EADDRNOTAVAIL;
  return fd;
}

// A request travels from step through hand_over_if_whole into jobs, where a worker in work takes
// it; the answer goes into done, and wake brings the connections' thread to take_answers, which
// starts the writing. The mutex guards jobs, done and stopping; the connection maps need no lock
// because one thread uses them.
struct HttpConnections::Impl {
  const int listen_fd;
  const int wake_fd;
  SSL_CTX* const tls;
  const HttpAnswerer answer;
  const HttpLimits limits;
  int port = 0;

  // the connections' thread alone
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections;
  std::map<std::string, std::size_t> per_address;
  std::uint64_t next_id = 1;
  Clock::time_point accept_again{};
  bool accept_failing = false;

  // Ends the connections' thread, which reads it without the mutex; the workers go by stopping,
  // which the mutex guards.
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Job> jobs;
  std::vector<Done> done;
  bool stopping = false;

  std::vector<std::thread> answerers;
  std::thread loop;

  Impl(int fd, SSL_CTX* ctx, HttpAnswerer a, HttpLimits l)
      : listen_fd(fd),
        wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        tls(ctx),
        answer(std::move(a)),
        limits(l) {
    if (wake_fd < 0) {
      // No destructor runs when a constructor throws, so the listening socket, already taken over,
      // is closed here. errno is saved first because close may change it.
      const int e = errno;
      ::close(listen_fd);
      throw std::system_error(e, std::generic_category(), "eventfd");
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (getsockname(listen_fd, reinterpret_cast<sockaddr*>(&bound), &size) == 0) {
      port = port_of(bound);
    }
    // The threads start last, since they use the other members as soon as they run.
    for (std::size_t i = 0; i < limits.answerers; ++i) answerers.emplace_back([this] { work(); });
    loop = std::thread([this] { run(); });
  }

  // The order matters. Once the connections' thread has ended, nothing else uses the connections
  // and no new job can arrive, so both can be cleared. Workers finish the answer they are on and
  // still call wake after it, so wake_fd is closed only after they are joined.
  ~Impl() {
    stop = true;
    wake();
    loop.join();
    connections.clear();
    {
      const std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
      jobs.clear();
    }
    ready.notify_all();
    for (std::thread& t : answerers) t.join();
    ::close(wake_fd);
    ::close(listen_fd);
  }

  void wake() {
    const std::uint64_t one = 1;
    // Adds one to the eventfd's counter, which makes it readable for poll. The result can be
    // ignored: a write refused because the counter is full means a wake is already pending.
    [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      HttpAnswer a;
      try {
        // Runs without the lock and on up to limits.answerers threads at once, so the answerer
        // must bear concurrent calls. An exception leaving the thread would end the process; it is
        // turned into an empty reply instead, on which take_answers closes the connection.
        a = answer(job.request, job.peer, job.last);
      } catch (const std::exception& e) {
        std::cerr << "smdhost: http: a request from " << job.peer.ip << " failed: " << e.what()
                  << std::endl;
        a = HttpAnswer{{}, true};
      } catch (...) {
        std::cerr << "smdhost: http: a request from " << job.peer.ip << " failed" << std::endl;
        a = HttpAnswer{{}, true};
      }
      {
        const std::lock_guard<std::mutex> lock(mutex);
        done.push_back(Done{job.id, std::move(a)});
      }
      // Called after the answer is queued, so that the thread it wakes finds it there.
      wake();
    }
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    while (!stop) {
      const Clock::time_point now = Clock::now();
      fds.clear();
      polled.clear();
      fds.push_back(pollfd{wake_fd, POLLIN, 0});
      // At the connection limit or during the pause after a failed accept, the listening socket is
      // left out; with clients waiting it would stay ready and make poll return at once, over and
      // over.
      const bool accepting = connections.size() < limits.connections && now >= accept_again;
      if (accepting) fds.push_back(pollfd{listen_fd, POLLIN, 0});
      Clock::time_point next = now + std::chrono::hours(1);
      if (!accepting && now < accept_again) next = accept_again;
      for (auto& [id, c] : connections) {
        if (c->stage == Stage::answering) continue;
        fds.push_back(pollfd{c->fd, c->wants, 0});
        polled.push_back(c.get());
        next = std::min(next, c->deadline);
      }
      // Rounded up, because a remaining 0.4 ms cut to 0 would make the loop spin until the
      // deadline had really passed. A deadline already behind gives 0 through the max below.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(wait, 0)));
      if (n < 0 && errno != EINTR) {
        std::cerr << "smdhost: http: poll: " << std::strerror(errno) << std::endl;
        return;
      }
      if (stop) return;
      if (n > 0 && fds[0].revents != 0) take_answers();
      if (accepting && n > 0 && fds[1].revents != 0) accept_clients();
      const std::size_t first = accepting ? 2 : 1;
      // The pointers in polled are still good here: take_answers deals only with connections in
      // answering, which were not polled, accept_clients closes none but those it has just added,
      // and step closes no other than its own.
      for (std::size_t i = 0; n > 0 && i < polled.size(); ++i) {
        if (fds[first + i].revents != 0) step(*polled[i]);
      }
      close_overdue();
    }
  }

  void take_answers() {
    std::uint64_t count;
    // One read sets the counter back to 0, however many wakes it holds. It comes before the swap:
    // an answer queued after the swap is followed by a new wake, which a later read would have
    // swallowed.
    [[maybe_unused]] const ssize_t r = ::read(wake_fd, &count, sizeof count);
    std::vector<Done> taken;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      taken.swap(done);
    }
    for (Done& d : taken) {
      const auto found = connections.find(d.id);
      if (found == connections.end()) continue;
      Connection& c = *found->second;
      if (d.answer.reply.empty()) {
        close(c);
        continue;
      }
      c.out = std::move(d.answer.reply);
      c.written = 0;
      c.last = c.last || d.answer.close;
      c.stage = Stage::writing;
      c.deadline = Clock::now() + limits.reply;
      // Tries to write at once instead of waiting for poll. write_some sets wants if the socket is
      // full, so the value left from reading is not used for the reply.
      step(c);
    }
  }

  void accept_clients() {
    while (connections.size() < limits.connections) {
      sockaddr_storage peer{};
      socklen_t size = sizeof peer;
      const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &size,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // Only the first of a run of failures is logged; the next successful accept clears the
        // flag.
        if (!accept_failing) {
          std::cerr << "smdhost: http: cannot accept a connection: " << std::strerror(errno)
                    << std::endl;
        }
        accept_failing = true;
        accept_again = Clock::now() + kAcceptPause;
        return;
      }
      accept_failing = false;
      std::string key = address_key(peer);
      std::size_t& from_there = per_address[key];
      if (from_there >= limits.per_address) {
        ::close(fd);
        continue;
      }
      ++from_there;
      auto c = std::make_unique<Connection>();
      c->id = next_id++;
      c->fd = fd;
      c->address = std::move(key);
      c->peer.ip = ip_text(peer);
      c->peer.port = port_of(peer);
      sockaddr_storage local{};
      size = sizeof local;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
        c->peer.local_ip = ip_text(local);
        c->peer.local_port = port_of(local);
      }
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      Connection& added = *c;
      // The connection is counted and in the map before TLS is set up, so that a failure there can
      // be undone by close alone.
      connections.emplace(c->id, std::move(c));
      if (tls != nullptr) {
        added.ssl = SSL_new(tls);
        if (added.ssl == nullptr || SSL_set_fd(added.ssl, fd) != 1) {
          close(added);
          continue;
        }
        SSL_set_accept_state(added.ssl);
        added.stage = Stage::handshake;
        added.deadline = Clock::now() + limits.handshake;
      } else {
        wait_for_request(added);
      }
    }
  }

  void wait_for_request(Connection& c) {
    c.stage = Stage::reading;
    c.wants = POLLIN;
    // Bytes left in c.in belong to a request sent ahead of the last reply. Its time runs from now
    // under limits.request, while an empty buffer gets limits.idle.
    c.started = !c.in.empty();
    c.deadline = Clock::now() + (c.started ? limits.request : limits.idle);
  }

  // Goes on with the connection's stage as far as its socket lets it.
  void step(Connection& c) {
    // The stages are tested in the order a connection passes through them, so one call can finish
    // a reply and go straight on to the next request. That is needed when its bytes are already in
    // c.in, since poll reports only what is still in the socket.
    if (c.stage == Stage::handshake) {
      ERR_clear_error();
      const int r = SSL_accept(c.ssl);
      if (r != 1) {
        if (!wants_more(c, r)) close(c);
        return;
      }
      wait_for_request(c);
    }
    if (c.stage == Stage::writing) {
      if (!write_some(c)) {
        close(c);
        return;
      }
      if (c.written < c.out.size()) return;
      if (c.last) {
        // Tells the client that the TLS stream ends here, without waiting for its own notice in
        // return.
        if (c.ssl != nullptr) SSL_shutdown(c.ssl);
        close(c);
        return;
      }
      c.out.clear();
      wait_for_request(c);
    }
    if (c.stage == Stage::reading) {
      const Read r = read_some(c);
      // a client that has sent its request and closed its side still gets the reply
      if (r == Read::failed || (!hand_over_if_whole(c, r == Read::ended) && r == Read::ended)) {
        close(c);
      }
    }
  }

  // Whether a TLS call that returned r waits for the socket (and for what), rather than failed.
  static bool wants_more(Connection& c, int r) {
    // The stage does not tell which way TLS must go on: a write may have to read first, and a read
    // to write. So wants comes from the error code.
    switch (SSL_get_error(c.ssl, r)) {
      case SSL_ERROR_WANT_READ:
        c.wants = POLLIN;
        return true;
      case SSL_ERROR_WANT_WRITE:
        c.wants = POLLOUT;
        return true;
      default:
        return false;
    }
  }

  enum class Read { open, ended, failed };

  // Takes what has come in, up to the longest request.
  Read read_some(Connection& c) {
    const std::size_t most = limits.head_bytes + limits.body_bytes;
    char buffer[16384];
    // Reads until the socket has no more or the limit is reached, by default 16384 + 4096 = 20480
    // bytes. Stopping earlier could leave decrypted bytes inside the TLS object, where poll does
    // not see them.
    while (c.in.size() < most) {
      const std::size_t room = std::min(sizeof buffer, most - c.in.size());
      ssize_t n;
      if (c.ssl != nullptr) {
        // SSL_get_error also looks at the thread's error queue, so an error left there by another
        // connection would be taken for this one's.
        ERR_clear_error();
        const int r = SSL_read(c.ssl, buffer, static_cast<int>(room));
        if (r <= 0) {
          if (SSL_get_error(c.ssl, r) == SSL_ERROR_ZERO_RETURN) return Read::ended;
          return wants_more(c, r) ? Read::open : Read::failed;
        }
        n = r;
      } else {
        n = ::recv(c.fd, buffer, room, 0);
        if (n == 0) return Read::ended;
        if (n < 0) {
          if (errno == EINTR) continue;
          c.wants = POLLIN;
          return errno == EAGAIN || errno == EWOULDBLOCK ? Read::open : Read::failed;
        }
      }
      c.in.append(buffer, static_cast<std::size_t>(n));
      // Set once for a request, so later bytes do not extend the deadline and a client sending one
      // byte at a time gains nothing.
      if (!c.started) {
        c.started = true;
        c.deadline = Clock::now() + limits.request;
      }
    }
    return Read::open;
  }

  // Writes what the socket takes of the reply; false when the client has gone.
  bool write_some(Connection& c) {
    while (c.written < c.out.size()) {
      const std::size_t left = c.out.size() - c.written;
      if (c.ssl != nullptr) {
        ERR_clear_error();
        // A TLS write that has to wait must be repeated with the same data and length. It is,
        // since neither out nor written changes until it succeeds. The cap of 1 MiB keeps the
        // length within an int.
        const int r = SSL_write(c.ssl, c.out.data() + c.written,
                                static_cast<int>(std::min<std::size_t>(left, 1 << 20)));
        if (r <= 0) return wants_more(c, r);
        c.written += static_cast<std::size_t>(r);
      } else {
        // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE, which by
        // default ends the process.
        const ssize_t n = ::send(c.fd, c.out.data() + c.written, left, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          c.wants = POLLOUT;
          return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        c.written += static_cast<std::size_t>(n);
      }
    }
    return true;
  }

  // Hands the next request to a worker once all of it is in, or once its head is too long;
  // whether it did. ended: nothing more comes, the connection closes after this request.
  bool hand_over_if_whole(Connection& c, bool ended) {
    const RequestExtent e = measure_request(c.in, limits.body_bytes);
    std::string request;
    bool last = false;
    if (e.complete && e.head <= limits.head_bytes) {
      // With a head of 200 bytes and a body of 50, 230 bytes wait for more, while 300 hand over
      // 250 and keep 50 for the next request. When the extent is not certain, the head goes alone
      // and the connection closes after the reply, since the next request's start is unknown.
      if (e.certain && c.in.size() < e.head + e.body) return false;
      const std::string_view in(c.in);
      request = without_range(in.substr(0, e.head));
      request.append(in.substr(e.head, e.certain ? e.body : 0));
      c.in.erase(0, e.head + (e.certain ? e.body : 0));
      last = !e.certain;
    } else if (e.complete || c.in.size() >= limits.head_bytes) {
      request = without_range(c.in);
      c.in.clear();
      last = true;
    } else {
      return false;
    }
    ++c.requests;
    // The worker gets the same value in its job, so that the reply can say that the connection
    // closes.
    c.last = last || ended || c.requests >= limits.requests_per_connection;
    c.stage = Stage::answering;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      jobs.push_back(Job{c.id, std::move(request), c.peer, c.last});
    }
    ready.notify_one();
    return true;
  }

  void close_overdue() {
    const Clock::time_point now = Clock::now();
    // Collected first, because close erases from the map this loop walks.
    std::vector<Connection*> overdue;
    for (auto& [id, c] : connections) {
      if (c->stage != Stage::answering && c->deadline <= now) overdue.push_back(c.get());
    }
    for (Connection* c : overdue) close(*c);
  }

  // Destroys c, whose destructor releases the TLS object and the socket, so a caller must not
  // touch it afterwards. An address whose count falls to 0 is dropped, which keeps per_address
  // from growing with each client that has come and gone.
  void close(Connection& c) {
    const auto counted = per_address.find(c.address);
    if (counted != per_address.end() && --counted->second == 0) per_address.erase(counted);
    connections.erase(c.id);
  }
};

HttpConnections::HttpConnections(int listen_fd, SSL_CTX* tls, HttpAnswerer answer,
                                 HttpLimits limits)
    : impl_(std::make_unique<Impl>(listen_fd, tls, std::move(answer), limits)) {}

// Defined here, where Impl is complete, as unique_ptr needs to delete it.
HttpConnections::~HttpConnections() = default;

int HttpConnections::port() const { return impl_->port; }
