// The simulated line: the pty and its stable link or the listening socket and its connections,
// the serving thread that frames requests and answers them through libmodbus, and the units'
// words, faults and counters behind one mutex.
#include "tq580_simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "host/modbus_crc.h"
#include "mbap_frame.h"
#include "pacing.h"
#include "register_model.h"
#include "rtu_frame.h"

namespace {

using Clock = std::chrono::steady_clock;
using tq580sim::Pacing;
using tq580sim::RegisterModel;

constexpr std::size_t kMaxFrame = 256;  // the longest RTU frame
// Connections served at once on TCP; one more is closed as it comes, as a device server does.
constexpr std::size_t kMaxPeers = 8;
// A split reply's bytes go out this far apart.
constexpr std::chrono::milliseconds kSplitGap{1};

std::string errno_text(int err) { return std::system_category().message(err); }

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct ModbusFree {
  void operator()(modbus_t* ctx) const { modbus_free(ctx); }
};
struct MappingFree {
  void operator()(modbus_mapping_t* mapping) const { modbus_mapping_free(mapping); }
};

std::pair<Fd, Fd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("cannot make a pipe: " + errno_text(errno));
  }
  return {Fd(fds[0]), Fd(fds[1])};
}

void drain(int fd) {
  std::array<char, 64> sink;
  while (::read(fd, sink.data(), sink.size()) > 0) {
  }
}

timespec to_timespec(Clock::duration d) {
  if (d < Clock::duration::zero()) d = Clock::duration::zero();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>(nanos.count());
  return ts;
}

// Where requests come from and replies go: the pty's master, or one TCP connection.
struct Peer {
  Fd socket;  // a connection's own; none for the pty, whose master the simulator holds
  int fd = -1;
  bool closed = false;  // dropped at the end of the serving round
  // Bytes of requests not yet framed, when the first of them and the last came in.
  std::vector<std::uint8_t> pending;
  Clock::time_point pending_seen{}, pending_last{};
};

struct Unit {
  Unit(unsigned seed, int slave)
      : model(seed, slave),
        mapping(modbus_mapping_new_start_address(0, 0, 0, 0, Tq580Simulator::kFirstRegister,
                                                 Tq580Simulator::kRegisterCount, 0, 0)) {
    if (!mapping) throw std::bad_alloc();
  }
  RegisterModel model;
  SimFault fault = SimFault::none;
  std::uint64_t fault_requests_left = 0;  // 0: the fault stays until it is switched
  Tq580Simulator::Registers last_reply{};
  std::uint64_t requests = 0;
  std::unique_ptr<modbus_mapping_t, MappingFree> mapping;
};

}  // namespace

struct Tq580Simulator::Impl {
  explicit Impl(SimOptions opts);
  ~Impl();

  Unit& unit(int slave);
  bool tcp() const { return options.link != SimLink::pty; }
  bool port_wanted() const;
  bool port_open() const { return tcp() ? listener.get() >= 0 : master.get() >= 0; }
  void open_port();
  void open_pty();
  void open_listener();
  void close_port();
  void remove_link();
  void wake();

  void serve();
  void reconcile_port();
  void accept_peers();
  bool wait_until(Clock::time_point deadline);
  void read_input(Peer& peer, Clock::time_point now);
  void take_frames(Peer& peer);
  void handle_frame(Peer& peer, const std::vector<std::uint8_t>& frame, Clock::time_point seen);
  std::vector<std::uint8_t> build_reply(Unit& u, const std::vector<std::uint8_t>& frame,
                                        SimFault fault);
  void send(Peer& peer, const std::vector<std::uint8_t>& reply, Clock::time_point start,
            std::size_t request_bytes, bool split);
  void write_out(Peer& peer, const std::uint8_t* data, std::size_t size);

  const SimOptions options;
  const Pacing pacing;
  std::string temp_dir;  // made for the link when the options name no link path
  std::string link_path;
  Fd wake_read, wake_write;    // self-pipe: stop and port changes wake the serving thread
  Fd reply_read, reply_write;  // modbus_reply writes replies here; the thread takes them out
  std::unique_ptr<modbus_t, ModbusFree> reply_ctx;

  std::mutex lifecycle;  // one start or stop at a time
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<int, Unit> units;
  bool running = false;
  bool stop_requested = false;
  std::uint64_t port_attempts = 0;  // counts the thread's tries to follow a port change
  std::string port_error;           // why the last try to bring the port back failed
  // The pty, or the listening socket. While serving, only the thread opens or closes it, under
  // the mutex, so the thread may use the descriptors without it; the peers are the thread's.
  Fd master, slave_side;
  std::string pty_name;
  Fd listener;
  int bound_port = 0;  // kept, so that the port comes back where it was after port_gone
  std::vector<std::unique_ptr<Peer>> peers;
  std::thread thread;
};

Tq580Simulator::Impl::Impl(SimOptions opts)
    : options(std::move(opts)), pacing(options.baud, options.bits_per_char) {
  if (options.slow_reply_delay < std::chrono::milliseconds::zero()) {
    throw std::invalid_argument("slow_reply_delay must not be negative");
  }
  std::tie(wake_read, wake_write) = make_pipe();
  std::tie(reply_read, reply_write) = make_pipe();
  reply_ctx.reset(modbus_new_rtu("/dev/null", options.baud, 'E', 8, 1));
  if (!reply_ctx) throw std::runtime_error("cannot make a Modbus context: " + errno_text(errno));
  modbus_set_socket(reply_ctx.get(), reply_write.get());
  // libmodbus waits out the response timeout before some exception replies; nothing is to be
  // flushed from a pipe, so make that wait nil.
  modbus_set_response_timeout(reply_ctx.get(), 0, 1);

  if (tcp()) {
    if (options.tcp_port < 0 || options.tcp_port > 65535) {
      throw std::invalid_argument("the TCP port must be 0-65535, got " +
                                  std::to_string(options.tcp_port));
    }
    bound_port = options.tcp_port;
  } else if (options.link_path.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tq580-sim.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a directory for the link (" + pattern +
                               "): " + errno_text(errno));
    }
    temp_dir = pattern;
    link_path = temp_dir + "/tq580";
  } else {
    link_path = options.link_path;
  }
}

Tq580Simulator::Impl::~Impl() {
  close_port();
  if (!temp_dir.empty()) ::rmdir(temp_dir.c_str());
}

Unit& Tq580Simulator::Impl::unit(int slave) {
  auto it = units.find(slave);
  if (it == units.end()) {
    throw std::out_of_range("no unit " + std::to_string(slave) + " on this line");
  }
  return it->second;
}

bool Tq580Simulator::Impl::port_wanted() const {
  for (const auto& entry : units) {
    if (entry.second.fault == SimFault::port_gone) return false;
  }
  return true;
}

void Tq580Simulator::Impl::open_port() {
  if (tcp()) {
    open_listener();
  } else {
    open_pty();
  }
}

void Tq580Simulator::Impl::open_listener() {
  sockaddr_storage address{};
  socklen_t size = 0;
  const std::string& host = options.tcp_host;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(bound_port));
    size = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(bound_port));
    size = sizeof *v6;
  } else {
    throw std::runtime_error("cannot listen on \"" + host + "\": not a numeric IP address");
  }
  Fd l(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (l.get() < 0) throw std::runtime_error("cannot make a socket: " + errno_text(errno));
  // the port comes back after port_gone even while closed connections linger
  const int on = 1;
  ::setsockopt(l.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(l.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(l.get(), 16) != 0) {
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(bound_port) + ": " +
                             errno_text(errno));
  }
  socklen_t got = sizeof address;
  ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&address), &got);
  bound_port = ntohs(address.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  const bool v6_host = host.find(':') != std::string::npos;
  link_path = "tcp://" + (v6_host ? "[" + host + "]" : host) + ":" + std::to_string(bound_port);
  listener = std::move(l);
}

void Tq580Simulator::Impl::open_pty() {
  Fd m(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (m.get() < 0) throw std::runtime_error("cannot open a pseudo-terminal: " + errno_text(errno));
  std::array<char, PATH_MAX> name{};
  if (::grantpt(m.get()) != 0 || ::unlockpt(m.get()) != 0 ||
      ::ptsname_r(m.get(), name.data(), name.size()) != 0) {
    throw std::runtime_error("cannot set up a pseudo-terminal: " + errno_text(errno));
  }
  // The simulator keeps the slave side open itself, so the master never sees a hang-up while
  // clients come and go.
  Fd s(::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (s.get() < 0) {
    throw std::runtime_error(std::string("cannot open ") + name.data() + ": " + errno_text(errno));
  }
  termios tio{};
  if (::tcgetattr(s.get(), &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(s.get(), TCSANOW, &tio);
  }
  const int flags = ::fcntl(m.get(), F_GETFL);
  ::fcntl(m.get(), F_SETFL, flags | O_NONBLOCK);

  struct stat st {};
  if (::lstat(link_path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    throw std::runtime_error(link_path + " exists and is not a link; leaving it as it is");
  }
  // A fresh link renamed over the old one, so a client never finds the path missing or half made.
  const std::string fresh = link_path + ".new" + std::to_string(::getpid());
  ::unlink(fresh.c_str());
  if (::symlink(name.data(), fresh.c_str()) != 0) {
    throw std::runtime_error("cannot make the link " + link_path + ": " + errno_text(errno));
  }
  if (::rename(fresh.c_str(), link_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(fresh.c_str());
    throw std::runtime_error("cannot make the link " + link_path + ": " + errno_text(err));
  }
  master = std::move(m);
  slave_side = std::move(s);
  pty_name = name.data();
  auto peer = std::make_unique<Peer>();
  peer->fd = master.get();
  peers.push_back(std::move(peer));
}

void Tq580Simulator::Impl::close_port() {
  peers.clear();
  if (tcp()) {
    listener.reset();
    return;
  }
  if (master.get() < 0) return;
  remove_link();
  master.reset();
  slave_side.reset();
  pty_name.clear();
}

void Tq580Simulator::Impl::remove_link() {
  // Only our own link: whatever someone put there since stays.
  std::array<char, PATH_MAX> target{};
  const ssize_t n = ::readlink(link_path.c_str(), target.data(), target.size() - 1);
  if (n > 0 && pty_name == std::string(target.data(), static_cast<std::size_t>(n))) {
    ::unlink(link_path.c_str());
  }
}

void Tq580Simulator::Impl::wake() {
  const char byte = 1;
  // A full pipe already holds a wake-up, so a failed write loses nothing.
  [[maybe_unused]] const ssize_t n = ::write(wake_write.get(), &byte, 1);
}

void Tq580Simulator::Impl::reconcile_port() {
  if (port_wanted() == port_open()) return;
  if (port_open()) {
    close_port();
  } else {
    try {
      open_port();
      port_error.clear();
    } catch (const std::exception& e) {
      port_error = e.what();
    }
  }
  ++port_attempts;
  changed.notify_all();
}

void Tq580Simulator::Impl::accept_peers() {
  for (;;) {
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    auto peer = std::make_unique<Peer>();
    peer->socket.reset(fd);
    peer->fd = fd;
    if (peers.size() >= kMaxPeers) continue;  // closed as it goes
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    peers.push_back(std::move(peer));
  }
}

void Tq580Simulator::Impl::serve() {
  std::unique_lock<std::mutex> lock(mutex);
  while (!stop_requested) {
    reconcile_port();
    std::vector<pollfd> fds{{wake_read.get(), POLLIN, 0}};
    if (tcp() && listener.get() >= 0) fds.push_back({listener.get(), POLLIN, 0});
    const std::size_t first_peer = fds.size();
    std::optional<Clock::time_point> frame_ends;
    for (const auto& peer : peers) {
      fds.push_back({peer->fd, POLLIN, 0});
      // an RTU frame of a function whose length its bytes do not tell ends with the silence
      if (!peer->pending.empty() && options.link != SimLink::tcp_mbap) {
        const auto ends = peer->pending_last + pacing.frame_silence();
        if (!frame_ends || ends < *frame_ends) frame_ends = ends;
      }
    }
    std::optional<timespec> timeout;
    if (frame_ends) timeout = to_timespec(*frame_ends - Clock::now());
    lock.unlock();

    const int rc = ::ppoll(fds.data(), fds.size(), timeout ? &*timeout : nullptr, nullptr);
    if (rc > 0 && fds[0].revents != 0) drain(wake_read.get());
    if (rc > 0 && first_peer == 2 && fds[1].revents != 0) accept_peers();
    for (std::size_t i = first_peer; rc > 0 && i < fds.size(); ++i) {
      Peer& peer = *peers[i - first_peer];
      if (fds[i].revents == 0) continue;
      if ((fds[i].revents & POLLIN) != 0) {
        read_input(peer, Clock::now());
      } else if (tcp()) {
        peer.closed = true;
      } else {
        // The pty broke under us (the slave side is held open, so this is no client leaving):
        // make a new one rather than spin on it.
        lock.lock();
        close_port();
        lock.unlock();
        break;
      }
    }
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (!peers[i]->closed) take_frames(*peers[i]);
    }
    peers.erase(std::remove_if(peers.begin(), peers.end(),
                               [](const std::unique_ptr<Peer>& p) { return p->closed; }),
                peers.end());
    lock.lock();
  }
}

void Tq580Simulator::Impl::read_input(Peer& peer, Clock::time_point now) {
  std::array<std::uint8_t, 512> buf;
  for (;;) {
    const ssize_t n = ::read(peer.fd, buf.data(), buf.size());
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      // a connection that ends, or fails; a pty reads nothing when no client holds it
      if (tcp()) peer.closed = true;
      break;
    }
    if (n < 0) break;
    if (peer.pending.empty()) peer.pending_seen = now;
    peer.pending_last = now;
    peer.pending.insert(peer.pending.end(), buf.begin(), buf.begin() + n);
  }
  // A flood of bytes that never forms a frame is dropped rather than kept.
  if (peer.pending.size() > 4 * kMaxFrame) peer.pending.clear();
}

void Tq580Simulator::Impl::take_frames(Peer& peer) {
  std::vector<std::uint8_t>& pending = peer.pending;
  while (!pending.empty() && !peer.closed) {
    const bool mbap = options.link == SimLink::tcp_mbap;
    std::size_t take = 0;
    if (mbap) {
      take = tq580sim::mbap_request_length(pending.data(), pending.size());
      // out of step with the frames: a gateway drops such a connection
      if (take == SIZE_MAX) {
        peer.closed = true;
        return;
      }
      if (take == 0 || pending.size() < take) return;
    } else {
      const std::size_t need = tq580sim::request_length(pending.data(), pending.size());
      const bool quiet = Clock::now() >= peer.pending_last + pacing.frame_silence();
      if (need != 0 && pending.size() >= need) {
        take = need;
      } else if (quiet) {
        take = pending.size();  // the silence ends the frame, whatever its function said
      } else {
        return;  // more of the frame is still to come
      }
    }
    std::vector<std::uint8_t> frame(pending.begin(), pending.begin() + static_cast<long>(take));
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(take));
    const Clock::time_point seen = peer.pending_seen;
    peer.pending_seen = peer.pending_last;
    if (!mbap && (frame.size() > kMaxFrame || !modbus_crc_ok(frame.data(), frame.size()))) {
      // Out of step with the frames: what came with it is no request either.
      pending.clear();
      return;
    }
    handle_frame(peer, frame, seen);
  }
}

std::vector<std::uint8_t> Tq580Simulator::Impl::build_reply(Unit& u,
                                                            const std::vector<std::uint8_t>& frame,
                                                            SimFault fault) {
  modbus_t* ctx = reply_ctx.get();
  const std::uint8_t function = frame[1];
  bool carries_words = false;
  if (fault == SimFault::exception) {
    modbus_reply_exception(ctx, frame.data(), MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
  } else if (function != MODBUS_FC_READ_HOLDING_REGISTERS) {
    // The unit's registers are read-only: every other function is refused.
    modbus_reply_exception(ctx, frame.data(), MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
  } else {
    const auto& words = u.model.words();
    std::copy(words.begin(), words.end(), u.mapping->tab_registers);
    const int rc = modbus_reply(ctx, frame.data(), static_cast<int>(frame.size()), u.mapping.get());
    carries_words = rc > 0;
  }
  std::vector<std::uint8_t> reply;
  std::array<std::uint8_t, kMaxFrame + 16> buf;
  for (;;) {
    const ssize_t n = ::read(reply_read.get(), buf.data(), buf.size());
    if (n <= 0) break;
    reply.insert(reply.end(), buf.begin(), buf.begin() + n);
  }
  carries_words = carries_words && reply.size() > 2 && reply[1] == function;
  if (carries_words) {
    u.last_reply = u.model.words();
    if (options.drift) u.model.drift();
  }
  return reply;
}

void Tq580Simulator::Impl::handle_frame(Peer& peer, const std::vector<std::uint8_t>& frame,
                                        Clock::time_point seen) {
  const bool mbap = options.link == SimLink::tcp_mbap;
  const std::vector<std::uint8_t> request =
      mbap ? tq580sim::mbap_to_rtu(frame.data(), frame.size()) : frame;
  // a request shorter or longer than its function's is no request: a unit stays quiet
  const std::size_t length = tq580sim::request_length(request.data(), request.size());
  if (request.size() < 4 || (length != 0 && request.size() != length)) return;
  std::vector<std::uint8_t> reply;
  Clock::time_point start = seen;
  SimFault fault = SimFault::none;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = units.find(request[0]);
    if (it == units.end()) return;  // another unit's request, or a broadcast: a slave stays quiet
    Unit& u = it->second;
    ++u.requests;
    changed.notify_all();
    fault = u.fault;
    if (u.fault_requests_left > 0 && --u.fault_requests_left == 0) u.fault = SimFault::none;
    if (fault == SimFault::silent || fault == SimFault::port_gone) return;
    if (fault == SimFault::disconnect) {
      if (tcp()) peer.closed = true;
      return;
    }
    reply = build_reply(u, request, fault);
    if (fault == SimFault::slow_reply) start += options.slow_reply_delay;
  }
  reply = mbap ? tq580sim::rtu_to_mbap(reply, frame.data(), fault)
               : tq580sim::spoil_reply(std::move(reply), fault);
  if (fault == SimFault::duplicate) {
    const std::vector<std::uint8_t> once = reply;
    reply.insert(reply.end(), once.begin(), once.end());
  }
  send(peer, reply, start, frame.size(), fault == SimFault::split);
}

bool Tq580Simulator::Impl::wait_until(Clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stop_requested || port_wanted() != port_open()) return false;
    }
    const auto now = Clock::now();
    if (now >= deadline) return true;
    pollfd fd{wake_read.get(), POLLIN, 0};
    const timespec ts = to_timespec(deadline - now);
    if (::ppoll(&fd, 1, &ts, nullptr) > 0) drain(wake_read.get());
  }
}

void Tq580Simulator::Impl::send(Peer& peer, const std::vector<std::uint8_t>& reply,
                                Clock::time_point start, std::size_t request_bytes, bool split) {
  if (split) {
    if (!wait_until(start)) return;
    for (std::size_t i = 0; i < reply.size(); ++i) {
      if (i > 0 && !wait_until(Clock::now() + kSplitGap)) return;
      write_out(peer, reply.data() + i, 1);
    }
    return;
  }
  if (!options.paced) {
    if (wait_until(start)) write_out(peer, reply.data(), reply.size());
    return;
  }
  std::size_t sent = 0;
  while (sent < reply.size()) {
    const auto now = Clock::now();
    std::size_t due = sent;
    while (due < reply.size() && pacing.reply_byte_due(start, request_bytes, due) <= now) ++due;
    if (due > sent) {
      write_out(peer, reply.data() + sent, due - sent);
      sent = due;
    } else if (!wait_until(pacing.reply_byte_due(start, request_bytes, sent))) {
      return;  // stopped, or the port is going: the rest of the reply is lost with it
    }
  }
}

void Tq580Simulator::Impl::write_out(Peer& peer, const std::uint8_t* data, std::size_t size) {
  while (size > 0 && !peer.closed) {
    // a connection the client closed must not end the process with SIGPIPE
    const ssize_t n =
        tcp() ? ::send(peer.fd, data, size, MSG_NOSIGNAL) : ::write(peer.fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A client that never reads fills the pty; a real line would lose those bytes too.
    if (n <= 0) {
      if (tcp() && !(n < 0 && errno == EAGAIN)) peer.closed = true;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

Tq580Simulator::Tq580Simulator(SimOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

Tq580Simulator::~Tq580Simulator() { stop(); }

void Tq580Simulator::add_unit(int slave) {
  if (slave < 1 || slave > 247) {
    throw std::invalid_argument("unit address must be 1-247, got " + std::to_string(slave));
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->units.count(slave) != 0) {
    throw std::invalid_argument("unit " + std::to_string(slave) + " is already on this line");
  }
  impl_->units.emplace(std::piecewise_construct, std::forward_as_tuple(slave),
                       std::forward_as_tuple(impl_->options.seed, slave));
}

void Tq580Simulator::start() {
  std::lock_guard<std::mutex> life(impl_->lifecycle);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->running) throw std::logic_error("already serving on " + impl_->link_path);
  if (impl_->port_wanted()) impl_->open_port();
  impl_->stop_requested = false;
  try {
    impl_->thread = std::thread([this] { impl_->serve(); });
  } catch (...) {
    impl_->close_port();
    throw;
  }
  impl_->running = true;
}

void Tq580Simulator::stop() {
  std::lock_guard<std::mutex> life(impl_->lifecycle);
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->running) return;
    impl_->stop_requested = true;
  }
  impl_->wake();
  impl_->thread.join();
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->close_port();
  impl_->running = false;
  impl_->changed.notify_all();
}

const std::string& Tq580Simulator::device_path() const { return impl_->link_path; }

int Tq580Simulator::tcp_port() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->tcp() ? impl_->bound_port : 0;
}

void Tq580Simulator::set_fault_for(int slave, SimFault fault, std::uint64_t requests) {
  if (fault == SimFault::port_gone) {
    throw std::invalid_argument("port_gone concerns the whole line, not a number of requests");
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Unit& u = impl_->unit(slave);
  u.fault = requests == 0 ? SimFault::none : fault;
  u.fault_requests_left = requests;
}

void Tq580Simulator::set_fault(int slave, SimFault fault) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->unit(slave).fault = fault;
  impl_->unit(slave).fault_requests_left = 0;
  if (!impl_->running || impl_->port_wanted() == impl_->port_open()) return;
  // The port follows at once: the thread closes or reopens it, and this waits until it has.
  const std::uint64_t attempt = impl_->port_attempts;
  impl_->wake();
  impl_->changed.wait(lock, [&] {
    return impl_->port_attempts != attempt || !impl_->running || impl_->stop_requested;
  });
  if (impl_->port_wanted() && !impl_->port_open() && !impl_->port_error.empty()) {
    throw std::runtime_error(impl_->port_error);
  }
}

void Tq580Simulator::set_register(int slave, int index, std::uint16_t value) {
  if (index < 0 || index >= kRegisterCount) {
    throw std::out_of_range("register index must be 0-" + std::to_string(kRegisterCount - 1) +
                            ", got " + std::to_string(index));
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->unit(slave).model.pin(index, value);
}

Tq580Simulator::Registers Tq580Simulator::registers(int slave) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->unit(slave).model.words();
}

Tq580Simulator::Registers Tq580Simulator::last_reply(int slave) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->unit(slave).last_reply;
}

std::uint64_t Tq580Simulator::requests(int slave) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->unit(slave).requests;
}

bool Tq580Simulator::wait_for_requests(int slave, std::uint64_t count,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  const Unit& u = impl_->unit(slave);
  return impl_->changed.wait_for(lock, timeout, [&] { return u.requests >= count; });
}
