// The simulator on a TCP port, spoken to with raw sockets: its replies in both modes, requests no
// gateway answers (short, out of step, a flood), more connections than it serves, and the port
// refused while it is gone and back where it was.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/modbus_crc.h"
#include "tq580_simulator.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
constexpr int kFirst = Tq580Simulator::kFirstRegister;
constexpr int kCount = Tq580Simulator::kRegisterCount;

// A client connection to 127.0.0.1:port; fd -1 when refused.
class Client {
 public:
  // Connects at once and blocks until that is settled. A refusal is not a test failure here: the
  // caller asks connected() and error().
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // Saved before close, which may overwrite errno.
      error_ = errno;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  int error() const { return error_; }

  void send(const Bytes& bytes) const {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the test program. A failed ASSERT leaves only this method, not the calling test.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads until n bytes are in, the peer closes, or nothing comes for within: what came.
  Bytes read(std::size_t n, milliseconds within = milliseconds(5000)) const {
    Bytes got;
    while (got.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      // The limit starts anew for each piece, so a reply that trickles in may take longer than
      // within altogether.
      if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) break;
      std::uint8_t buf[512];
      // Never takes more than is still wanted, so bytes beyond n stay in the socket for the next
      // read.
      const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) break;
      got.insert(got.end(), buf, buf + r);
    }
    return got;
  }
  // Whether the simulator has closed the connection (or reset it, unaccepted): the read ends
  // without bytes.
  bool closed_by_peer() const {
    pollfd p{fd_, POLLIN, 0};
    // No event within 5 seconds means the connection is still open. A byte that arrives also gives
    // false, as recv then returns 1.
    if (::poll(&p, 1, 5000) <= 0) return false;
    std::uint8_t byte;
    return ::recv(fd_, &byte, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// A Modbus TCP read request of 12 bytes: transaction 0xBEEF goes out as 0xBE 0xEF, the protocol is
// 0, and the length 6 counts what follows it: unit, function, address and count. The count has
// only its low byte filled in, so it must stay below 256.
Bytes mbap_read(std::uint16_t transaction, int unit, int address, int count) {
  return {static_cast<std::uint8_t>(transaction >> 8),
          static_cast<std::uint8_t>(transaction & 0xFF),
          0,
          0,
          0,
          6,
          static_cast<std::uint8_t>(unit),
          3,
          static_cast<std::uint8_t>(address >> 8),
          static_cast<std::uint8_t>(address & 0xFF),
          0,
          static_cast<std::uint8_t>(count)};
}

// The same read as an RTU frame. The CRC goes out low byte first, unlike the address, whose high
// byte comes first.
Bytes rtu_read(int unit, int address, int count) {
  Bytes b{static_cast<std::uint8_t>(unit),           3, static_cast<std::uint8_t>(address >> 8),
          static_cast<std::uint8_t>(address & 0xFF), 0, static_cast<std::uint8_t>(count)};
  const std::uint16_t crc = modbus_crc16(b.data(), b.size());
  b.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  b.push_back(static_cast<std::uint8_t>(crc >> 8));
  return b;
}

// One unit, number 4, with drift off, so registers() asked after a reply still gives the words it
// carried. Tests take the port from tcp_port() once the simulator has started.
std::unique_ptr<Tq580Simulator> serving(SimLink link) {
  SimOptions o;
  o.link = link;
  o.drift = false;
  auto sim = std::make_unique<Tq580Simulator>(o);
  sim->add_unit(4);
  sim->start();
  return sim;
}

// Registers come high byte first: 0x01 0x02 gives 258. A single byte left at the end is ignored.
std::vector<std::uint16_t> words_at(const Bytes& b, std::size_t offset) {
  std::vector<std::uint16_t> w;
  for (std::size_t i = offset; i + 1 < b.size(); i += 2) {
    w.push_back(static_cast<std::uint16_t>(b[i] << 8 | b[i + 1]));
  }
  return w;
}

TEST(SimOnTcp, ModbusTcpRepliesCarryTheRequestsHeaderAndTheUnitsWords) {
  auto sim = serving(SimLink::tcp_mbap);
  EXPECT_EQ(sim->device_path(), "tcp://127.0.0.1:" + std::to_string(sim->tcp_port()));
  Client c(sim->tcp_port());
  ASSERT_TRUE(c.connected());
  c.send(mbap_read(0xBEEF, 4, kFirst, kCount));
  const Bytes reply = c.read(9 + 2 * kCount);
  ASSERT_EQ(reply.size(), 9U + 2 * kCount);
  // For 49 words the byte count is 98 and the length 101 (unit, function, byte count and data),
  // which makes 107 bytes in all. The transaction must come back as it was sent.
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 9),
            (Bytes{0xBE, 0xEF, 0, 0, 0, 3 + 2 * kCount, 4, 3, 2 * kCount}));
  const auto words = sim->registers(4);
  EXPECT_EQ(words_at(Bytes(reply.begin() + 9, reply.end()), 0),
            std::vector<std::uint16_t>(words.begin(), words.end()));
}

TEST(SimOnTcp, RtuOverTcpRepliesAreTheFramesOfTheBus) {
  auto sim = serving(SimLink::tcp_rtu);
  Client c(sim->tcp_port());
  c.send(rtu_read(4, kFirst, kCount));
  const Bytes reply = c.read(5 + 2 * kCount);
  ASSERT_EQ(reply.size(), 5U + 2 * kCount);
  EXPECT_TRUE(modbus_crc_ok(reply.data(), reply.size()));
  const auto words = sim->registers(4);
  // Leaves out the 3 header bytes and the 2 CRC bytes; the 98 between them are the words.
  EXPECT_EQ(words_at(Bytes(reply.begin() + 3, reply.end() - 2), 0),
            std::vector<std::uint16_t>(words.begin(), words.end()));
}

struct BadRequest {
  const char* name;
  SimLink link;
  Bytes bytes;
  bool closes;  // the simulator drops the connection; else it stays quiet and serves on
};

void PrintTo(const BadRequest& c, std::ostream* os) { *os << c.name; }

class SimOnTcpBadRequest : public ::testing::TestWithParam<BadRequest> {};

TEST_P(SimOnTcpBadRequest, IsNotAnsweredAndTheNextRequestIs) {
  const BadRequest& c = GetParam();
  auto sim = serving(c.link);
  {
    // This client's scope ends before the good one connects, so the last check stands on a fresh
    // connection.
    Client bad(sim->tcp_port());
    bad.send(c.bytes);
    if (c.closes) {
      EXPECT_TRUE(bad.closed_by_peer());
    } else {
      // A read that ends empty could also mean a closed connection; the request sent next on the
      // same socket settles that.
      EXPECT_TRUE(bad.read(1, milliseconds(300)).empty());
      bad.send(c.link == SimLink::tcp_mbap ? mbap_read(7, 4, kFirst, kCount)
                                           : rtu_read(4, kFirst, kCount));
      EXPECT_FALSE(bad.read(1).empty());
    }
  }
  Client good(sim->tcp_port());
  good.send(c.link == SimLink::tcp_mbap ? mbap_read(8, 4, kFirst, kCount)
                                        : rtu_read(4, kFirst, kCount));
  EXPECT_EQ(good.read(c.link == SimLink::tcp_mbap ? 9 + 2 * kCount : 5 + 2 * kCount).size(),
            c.link == SimLink::tcp_mbap ? 9U + 2 * kCount : 5U + 2 * kCount);
}

// In mbap_short_read the header is sound and announces the 2 bytes that follow, so the next
// request's start is known and the connection stays. With another protocol number or a length of
// 65535 the header itself is wrong and the connection is closed. The RTU cases carry no such
// header, and a good frame after the bad bytes must still be answered, even after 20000 of them.
INSTANTIATE_TEST_SUITE_P(
    Requests, SimOnTcpBadRequest,
    ::testing::Values(
        // a read of holding registers without its address and count
        BadRequest{"mbap_short_read", SimLink::tcp_mbap, {0, 1, 0, 0, 0, 2, 4, 3}, false},
        BadRequest{
            "mbap_protocol", SimLink::tcp_mbap, {0, 1, 0, 5, 0, 6, 4, 3, 0x40, 0x10, 0, 49}, true},
        BadRequest{"mbap_length_huge", SimLink::tcp_mbap, {0, 1, 0, 0, 0xFF, 0xFF, 4, 3}, true},
        BadRequest{"mbap_other_unit", SimLink::tcp_mbap, mbap_read(1, 9, kFirst, kCount), false},
        BadRequest{"rtu_bad_crc", SimLink::tcp_rtu, {4, 3, 0x40, 0x10, 0, 49, 0, 0}, false},
        BadRequest{"rtu_flood", SimLink::tcp_rtu, Bytes(20000, 0xFF), false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SimOnTcp, ServesEightConnectionsAndClosesTheRest) {
  auto sim = serving(SimLink::tcp_mbap);
  std::vector<std::unique_ptr<Client>> clients;
  // All twelve are opened before the first request and kept in the vector, so no place becomes
  // free for a later one during the count.
  for (int i = 0; i < 12; ++i) clients.push_back(std::make_unique<Client>(sim->tcp_port()));
  int served = 0, closed = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    clients[i]->send(mbap_read(static_cast<std::uint16_t>(i), 4, kFirst, kCount));
    const Bytes reply = clients[i]->read(9 + 2 * kCount);
    if (reply.size() == 9U + 2 * kCount) {
      // The transaction number is the client's index, which shows that each reply came back on the
      // connection that asked.
      EXPECT_EQ(reply[1], i);
      ++served;
    } else {
      EXPECT_TRUE(reply.empty());
      ++closed;
    }
  }
  EXPECT_EQ(served, 8);
  EXPECT_EQ(closed, 4);
}

TEST(SimOnTcp, PortGoneRefusesConnectionsUntilItIsBackOnTheSamePort) {
  auto sim = serving(SimLink::tcp_rtu);
  // Kept from before the fault, to show afterwards that the same port is in use again.
  const int port = sim->tcp_port();
  Client before(port);
  ASSERT_TRUE(before.connected());
  sim->set_fault(4, SimFault::port_gone);
  EXPECT_TRUE(before.closed_by_peer());
  // ECONNREFUSED means that nothing listens on the port any more; a connection accepted and then
  // closed would not count.
  Client refused(port);
  EXPECT_FALSE(refused.connected());
  EXPECT_EQ(refused.error(), ECONNREFUSED);
  sim->set_fault(4, SimFault::none);
  EXPECT_EQ(sim->tcp_port(), port);
  Client after(port);
  ASSERT_TRUE(after.connected());
  after.send(rtu_read(4, kFirst, kCount));
  EXPECT_EQ(after.read(5 + 2 * kCount).size(), 5U + 2 * kCount);
}

}  // namespace
