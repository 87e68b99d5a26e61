// The network line against a raw TCP peer that answers the first request with what a hostile or
// broken peer sends (another unit's reply, a longer one, a flood, headers no reply has, a late
// reply of an earlier transaction) and the second one correctly: the first gives its cause, or
// is passed over where Modbus TCP can tell it, and the second gives exactly its own words.
#include "runner/line/tcp_line.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/rtu_frames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Words = std::vector<std::uint16_t>;
using std::chrono::milliseconds;

constexpr int kAddress = 0x4010;
constexpr int kCount = 49;

// The values run upwards by one, so a reply that is shifted, cut or taken from another request
// differs from the expected words. words_of(100) is 100 to 148, words_of(200) is 200 to 248.
Words words_of(std::uint16_t first, int count = kCount) {
  Words w;
  for (int i = 0; i < count; ++i) w.push_back(static_cast<std::uint16_t>(first + i));
  return w;
}

// The MBAP frame of a function-3 reply of the unit carrying the words, for the request's
// transaction id plus skew.
Bytes mbap_reply(const Bytes& request, int unit, const Words& words, int skew = 0) {
  // The id is the first two request bytes, high byte first. Only its low 16 bits go into the
  // frame, so a skew of -1 on id 0 gives 0xFFFF, the id before it in a wrapping count.
  const int transaction = (request[0] << 8 | request[1]) + skew;
  // The MBAP length counts what follows the length field: unit, function, byte count and the data.
  // For 49 words that is 3 + 98 = 101, in a frame of 6 + 101 = 107 bytes.
  const std::size_t length = 3 + 2 * words.size();
  Bytes frame{static_cast<std::uint8_t>(transaction >> 8),
              static_cast<std::uint8_t>(transaction & 0xFF),
              0,
              0,
              static_cast<std::uint8_t>(length >> 8),
              static_cast<std::uint8_t>(length & 0xFF),
              static_cast<std::uint8_t>(unit),
              0x03,
              static_cast<std::uint8_t>(2 * words.size())};
  for (std::uint16_t w : words) {
    frame.push_back(static_cast<std::uint8_t>(w >> 8));
    frame.push_back(static_cast<std::uint8_t>(w & 0xFF));
  }
  return frame;
}

// A TCP peer on 127.0.0.1 that takes one connection and answers each request (of its fixed
// size) with what the script gives for it, by its number from 1.
class ScriptedPeer {
 public:
  using Script = std::function<Bytes(const Bytes& request, int number)>;

  // The socket listens before the constructor returns, so a line can connect at once, even if the
  // thread has not yet reached accept.
  ScriptedPeer(std::size_t request_size, Script script)
      : request_size_(request_size), script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    // sin_port is still 0 here, so the kernel picks a free port and parallel test runs don't
    // collide. getsockname then writes the chosen port back into a.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(a.sin_port);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, because serve() uses the listener and the stop descriptor from its first poll
    // on.
    thread_ = std::thread([this] { serve(); });
  }
  // Nobody reads the eventfd, so after this write it stays readable and every later ready()
  // returns false. The join comes before the closes so that the thread never polls a closed
  // descriptor.
  ~ScriptedPeer() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(stop_);
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  // Waits for fd to be ready for events; false on the stop.
  bool ready(int fd, short events) const {
    // The stop is polled beside the descriptor, without a timeout, and wins when both are ready. A
    // hang-up or error on fd also counts as ready; the recv or send that follows then ends the
    // connection.
    pollfd fds[2] = {{fd, events, 0}, {stop_, POLLIN, 0}};
    return ::poll(fds, 2, -1) > 0 && fds[1].revents == 0;
  }

  void serve() {
    if (!ready(listener_, POLLIN)) return;
    // Non-blocking, so that a send to a line that has stopped reading returns with EAGAIN and the
    // wait happens in ready(), where the stop can end it.
    const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) return;
    while (answer(conn)) {
    }
    ::close(conn);
  }

  // Takes the next request and answers it; false once the line or the stop ends it.
  bool answer(int conn) {
    // TCP may deliver a request in pieces, so the loop gathers exactly request_size_ bytes. It
    // asks only for the rest, which leaves the bytes of a following request in the socket.
    Bytes request(request_size_);
    std::size_t got = 0;
    while (got < request_size_) {
      if (!ready(conn, POLLIN)) return false;
      const ssize_t n = ::recv(conn, request.data() + got, request_size_ - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    // Runs on the peer's thread, so whatever the script captures by reference must outlive the
    // peer. The increment comes first, which makes the first request number 1.
    const Bytes reply = script_(request, ++answered_);
    std::size_t sent = 0;
    while (sent < reply.size()) {
      if (!ready(conn, POLLOUT)) return false;
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would end the whole test process. A large reply may go out in several parts, which sent
      // keeps track of.
      const ssize_t n = ::send(conn, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) return false;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  const std::size_t request_size_;
  const Script script_;
  int listener_ = -1, stop_ = -1, port_ = 0;
  // Touched only by the peer's thread, in answer(), so it needs no lock.
  int answered_ = 0;
  std::thread thread_;
};

struct HostileCase {
  // Becomes part of the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  LineTransport transport;
  // the first answer; the second is always the right one
  std::function<Bytes(const Bytes& request)> first;
  const char* cause;  // empty: the first transaction succeeds with its own words
};

// GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostilePeer : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostilePeer, GivesItsCauseAndTheNextReplyIsTheNextRequests) {
  const HostileCase& c = GetParam();
  const bool rtu = c.transport == LineTransport::rtu;
  const Words first = words_of(100), second = words_of(200);
  // A read request has 8 bytes in RTU (unit, function, address, count, CRC) and 12 in Modbus TCP
  // (7 of header, 5 of function, address and count). The captured locals are declared before the
  // peer, so they are still alive when its destructor joins the thread.
  ScriptedPeer peer(rtu ? 8 : 12, [&](const Bytes& request, int number) {
    if (number == 1) return c.first(request);
    // Words from 300 mark a request beyond the two the test makes: if the line sent an extra one
    // by itself, the last check would see 300 instead of 200.
    const Words& w = number == 2 ? second : words_of(300);
    return rtu ? test_support::reply(1, w) : mbap_reply(request, 1, w);
  });
  TcpSettings settings;
  settings.peer = NetworkPort{"127.0.0.1", peer.port()};
  settings.transport = c.transport;
  settings.timeout = milliseconds(1000);
  settings.recovery = milliseconds(100);
  TcpLine line(settings);
  const auto opened = line.open();
  ASSERT_FALSE(opened) << fault_text(*opened);

  std::uint16_t out[kCount] = {};
  const auto fault = line.read_holding_registers(1, kAddress, kCount, out);
  if (*c.cause == '\0') {
    ASSERT_FALSE(fault) << fault_text(*fault);
    EXPECT_EQ(Words(out, out + kCount), first);
  } else {
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault_text(*fault), c.cause);
  }
  // The peer accepts a single connection, so the next read can only be answered if the line keeps
  // this one open after the fault.
  EXPECT_TRUE(line.is_open());
  const auto next = line.read_holding_registers(1, kAddress, kCount, out);
  ASSERT_FALSE(next) << fault_text(*next);
  // Bytes left over from the first answer must not leak into this read; had they been taken for
  // the reply, the words would not start at 200.
  EXPECT_EQ(Words(out, out + kCount), second);
}

// Byte 3 is the low byte of the protocol id, which is 0 for Modbus.
Bytes with_protocol(Bytes frame, std::uint8_t protocol) {
  frame[3] = protocol;
  return frame;
}

// Overwrites only the announced length; the frame itself keeps its size, so 0xFFFF promises far
// more than the 107 bytes sent.
Bytes with_length(Bytes frame, std::uint16_t length) {
  frame[4] = static_cast<std::uint8_t>(length >> 8);
  frame[5] = static_cast<std::uint8_t>(length & 0xFF);
  return frame;
}

// Joins both frames into one answer, so they go out back to back, with no request between them.
Bytes twice(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HostilePeer,
    ::testing::Values(
        HostileCase{"rtu_other_unit", LineTransport::rtu,
                    [](const Bytes&) { return test_support::reply(2, words_of(100)); },
                    "reply from the wrong slave"},
        HostileCase{"rtu_longer", LineTransport::rtu,
                    [](const Bytes&) { return test_support::reply(1, words_of(100, 50)); },
                    "bad data"},
        HostileCase{"rtu_flood", LineTransport::rtu,
                    [](const Bytes&) { return Bytes(65536, 0xFF); }, "bad data"},
        HostileCase{"rtu_exception", LineTransport::rtu,
                    [](const Bytes&) { return test_support::exception_reply(1, 3, 2); },
                    "exception: illegal data address"},
        HostileCase{"rtu_spoilt", LineTransport::rtu,
                    [](const Bytes&) {
                      Bytes b = test_support::reply(1, words_of(100));
                      // RTU data starts at byte 3, so byte 10 is the low byte of the fourth word:
                      // 103 (0x67) becomes 39 (0x27) while the CRC stays that of the old bytes.
                      b[10] ^= 0x40;
                      return b;
                    },
                    "bad CRC"},
        HostileCase{
            "mbap_protocol", LineTransport::modbus_tcp,
            [](const Bytes& r) { return with_protocol(mbap_reply(r, 1, words_of(100)), 1); },
            "bad data"},
        HostileCase{
            "mbap_length_huge", LineTransport::modbus_tcp,
            [](const Bytes& r) { return with_length(mbap_reply(r, 1, words_of(100)), 0xFFFF); },
            "bad data"},
        HostileCase{"mbap_other_unit", LineTransport::modbus_tcp,
                    [](const Bytes& r) { return mbap_reply(r, 9, words_of(100)); },
                    "reply from the wrong slave"},
        HostileCase{"mbap_longer", LineTransport::modbus_tcp,
                    [](const Bytes& r) { return mbap_reply(r, 1, words_of(100, 50)); }, "bad data"},
        HostileCase{"mbap_flood", LineTransport::modbus_tcp,
                    [](const Bytes&) { return Bytes(65536, 0xFF); }, "bad data"},
        HostileCase{"mbap_late_reply_first", LineTransport::modbus_tcp,
                    [](const Bytes& r) {
                      // The stale frame is well formed and from the right unit; only its
                      // transaction id, one below the request's, tells it apart. Taking it would
                      // give words from 900.
                      return twice(mbap_reply(r, 1, words_of(900), -1),
                                   mbap_reply(r, 1, words_of(100)));
                    },
                    ""},
        HostileCase{"mbap_duplicate", LineTransport::modbus_tcp,
                    [](const Bytes& r) {
                      // The spare copy carries the id of a transaction that is already finished,
                      // so the second read must pass over it to get 200 and not 100.
                      return twice(mbap_reply(r, 1, words_of(100)),
                                   mbap_reply(r, 1, words_of(100)));
                    },
                    ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
