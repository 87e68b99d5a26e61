// Fuzz body: arbitrary bytes as a network peer's answer to a tq580's 49-register read, through
// smdhost's TcpLine on a loopback connection, as RTU over TCP or Modbus TCP. Only the reply to the
// request may give words, and exactly its words: in RTU the frame the answer opens with, in Modbus
// TCP the frame with the request's transaction id behind any whole frames of other ones.
//
// Input: one flag byte, then the answer's bytes (at most kMaxReply are sent), after which the
// peer closes its side.
//   flag bit 0: 1 Modbus TCP, 0 RTU over TCP.
//   flag bit 1: 1 puts a well-formed reply to the request (its words from the bytes) in front of
//     the bytes, so that what follows a good frame gets fuzzed; 0 sends the bytes as they are.
//   flag bits 2-7: the unit address polled, 1 + that number.
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runner/line/tcp_line.h"
#include "tests/support/rtu_frames.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxReply = 512;
constexpr int kAddress = 0x4010;
constexpr int kCount = 49;
constexpr std::size_t kData = 2 * kCount;
constexpr std::size_t kRtuFrame = 3 + kData + 2;   // 103
constexpr std::size_t kMbapFrame = 7 + 2 + kData;  // 107
// Short, so that a silent or torn answer costs little; far above what loopback takes.
constexpr std::chrono::milliseconds kTimeout{20};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz: socket set-up failed: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// A listening socket on 127.0.0.1 for the whole process; each input is one connection to it.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
      fail("listen");
    }
    port_ = ntohs(a.sin_port);
  }
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

Listener& listener() {
  static Listener* const kListener = new Listener;
  return *kListener;
}

// Held back for one transaction, libFuzzer's timer signal is handled right after it, as in
// fuzz_line: smdhost's line threads never see EINTR from it.
class HeldTimerSignal {
 public:
  HeldTimerSignal() {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &saved_);
  }
  ~HeldTimerSignal() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  HeldTimerSignal(const HeldTimerSignal&) = delete;
  HeldTimerSignal& operator=(const HeldTimerSignal&) = delete;

 private:
  sigset_t saved_;
};

// The peer's side of one input: takes the connection and the request, sends the answer that
// answer() makes of it, and closes.
Bytes serve(std::size_t request_size, const std::function<Bytes(const Bytes&)>& answer) {
  pollfd p{listener().fd(), POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return {};
  const int conn = ::accept4(listener().fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return {};
  Bytes request(request_size);
  std::size_t got = 0;
  while (got < request_size) {
    pollfd c{conn, POLLIN, 0};
    if (::poll(&c, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(conn, request.data() + got, request_size - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  request.resize(got);
  if (got == request_size) {
    const Bytes reply = answer(request);
    // one write: a peer's answer as it would leave a device server in one segment
    [[maybe_unused]] const ssize_t n = ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
  ::close(conn);
  return request;
}

Bytes good_reply(bool mbap, const Bytes& request, int slave, const std::uint8_t* words) {
  Bytes pdu{static_cast<std::uint8_t>(slave), 0x03, static_cast<std::uint8_t>(kData)};
  pdu.insert(pdu.end(), words, words + kData);
  if (!mbap) return test_support::with_crc(pdu);
  Bytes frame{request[0], request[1], 0, 0, 0, static_cast<std::uint8_t>(pdu.size())};
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  return frame;
}

// Where the reply to the request starts in the answer, as a peer's stream tells it: RTU, the
// start if a good frame is there; Modbus TCP, the first frame with the request's transaction id
// behind whole frames of others. None when there is no such frame.
std::optional<std::size_t> reply_offset(bool mbap, const Bytes& answer, const Bytes& request,
                                        int slave) {
  if (!mbap) {
    if (answer.size() < kRtuFrame || answer[0] != slave || answer[1] != 3 || answer[2] != kData ||
        test_support::crc16(answer.data(), kRtuFrame - 2) !=
            (answer[kRtuFrame - 2] | answer[kRtuFrame - 1] << 8)) {
      return std::nullopt;
    }
    return 0;
  }
  std::size_t at = 0;
  while (at + 7 <= answer.size()) {
    const std::size_t length = std::size_t{answer[at + 4]} << 8 | answer[at + 5];
    if (answer[at + 2] != 0 || answer[at + 3] != 0 || length < 3 || length > 258) break;
    if (answer[at] == request[0] && answer[at + 1] == request[1]) {
      const bool good = at + kMbapFrame <= answer.size() && length == 3 + kData &&
                        answer[at + 6] == slave && answer[at + 7] == 3 && answer[at + 8] == kData;
      return good ? std::optional<std::size_t>(at) : std::nullopt;
    }
    at += 6 + length;
  }
  return std::nullopt;
}

}  // namespace

int fuzz_one(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool mbap = (data[0] & 1) != 0;
  const bool repair = (data[0] & 2) != 0;
  const int slave = 1 + (data[0] >> 2);
  const Bytes bytes(data + 1, data + 1 + std::min(size - 1, kMaxReply));

  TcpSettings settings;
  settings.peer = NetworkPort{"127.0.0.1", listener().port()};
  settings.transport = mbap ? LineTransport::modbus_tcp : LineTransport::rtu;
  settings.timeout = kTimeout;
  settings.recovery = std::chrono::milliseconds(0);
  TcpLine line(settings);

  Bytes request, answer;
  std::thread peer([&] {
    request = serve(mbap ? 12 : 8, [&](const Bytes& r) {
      Bytes words(kData, 0);
      std::copy_n(bytes.begin(), std::min(bytes.size(), kData), words.begin());
      answer = repair ? good_reply(mbap, r, slave, words.data()) : Bytes();
      answer.insert(answer.end(), bytes.begin(), bytes.end());
      return answer;
    });
  });
  std::uint16_t words[kCount] = {};
  std::optional<Fault> fault;
  {
    const HeldTimerSignal held;
    fault = line.open();
    fuzz::require(!fault, "the line connects to a listening peer");
    fault = line.read_holding_registers(slave, kAddress, kCount, words);
  }
  peer.join();
  fuzz::require(request.size() == (mbap ? 12U : 8U), "the line sends its request whole");

  const std::optional<std::size_t> at = reply_offset(mbap, answer, request, slave);
  if (!fault) {
    fuzz::require(at.has_value(), "only the reply to the request is taken");
    const std::size_t first = *at + (mbap ? 9 : 3);
    for (int k = 0; k < kCount; ++k) {
      const auto i = static_cast<std::size_t>(k);
      const std::uint16_t sent =
          static_cast<std::uint16_t>(answer[first + 2 * i] << 8 | answer[first + 2 * i + 1]);
      fuzz::require(words[i] == sent, "the words are the reply's");
    }
  } else if (repair && bytes.empty()) {
    // a well-formed reply alone fails only when a late scheduler outruns the timeout
    const std::string cause = fault_text(*fault);
    if (cause != "timeout" && cause != "short frame") {
      std::fprintf(stderr, "fuzz: a correct reply failed: %s\n", cause.c_str());
      fuzz::require(false, "a correct reply is taken");
    }
  }
  return 0;
}
