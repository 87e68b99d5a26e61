// Fuzz body: arbitrary bytes as a unit's answer to a tq580's 49-register read, through smdhost's
// RtuLine (libmodbus on a pty) into the device. Only a correct frame may become a record, with
// exactly the frame's words; anything else is one failed poll that publishes nothing, and so is a
// correct frame with bytes behind it that the line reads along with it.
//
// Input: one flag byte, then the reply's bytes (at most kMaxReply are sent).
//   flag bit 0: 1 repairs the reply into a well-formed frame (address, function 3, byte count 98,
//     CRC over the first 101 bytes, padded with zeros to 103), so that the words and what follows
//     the frame get fuzzed past the frame check; 0 sends the bytes as they are.
//   flag bits 1-7: the unit address polled, 1 + that number.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "fuzz/fuzz_support.h"
#include "host/poll.h"
#include "runner/line/rtu_line.h"
#include "tests/support/rtu_frames.h"
#include "tq580/tq580.h"
#include "tq580/tq580_data.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using test_support::crc16;

constexpr std::size_t kMaxReply = 512;
constexpr std::size_t kFrameSize = 3 + 2 * TQ580::kRegisterCount + 2;  // 103
constexpr std::size_t kRequestSize = 8;
// Short, so that a silent or torn reply costs little; far above what a reply on a pty takes.
constexpr std::chrono::milliseconds kTimeout{20};
// How long the unit's side waits for the request before it calls the line silent.
constexpr int kRequestWaitMs = 5000;

void put_crc(std::uint8_t* frame, std::size_t size) {
  const std::uint16_t crc = crc16(frame, size);
  frame[size] = static_cast<std::uint8_t>(crc & 0xFF);
  frame[size + 1] = static_cast<std::uint8_t>(crc >> 8);
}

// Whether the reply opens with a correct answer from the unit to the 49-register read.
bool opens_with_good_frame(const Bytes& reply, int slave) {
  if (reply.size() < kFrameSize) return false;
  if (reply[0] != slave || reply[1] != 0x03 || reply[2] != 2 * TQ580::kRegisterCount) return false;
  const std::uint16_t crc = crc16(reply.data(), kFrameSize - 2);
  return reply[kFrameSize - 2] == (crc & 0xFF) && reply[kFrameSize - 1] == (crc >> 8);
}

// A tq580 device that counts the failed polls handed to it.
class Probe : public TQ580 {
 public:
  int on_error() override {
    ++errors;
    return 0;
  }
  int errors = 0;
};

// One pty pair for the whole process: the unit's (master) side here, smdhost's RtuLine on the
// other. This side also keeps the line's end open, so that the master never reads a hang-up and
// the line's input can be flushed between inputs.
class Wire {
 public:
  Wire() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) fail("openpty");
    termios tio{};
    if (tcgetattr(slave_, &tio) != 0) fail("tcgetattr");
    cfmakeraw(&tio);
    if (tcsetattr(slave_, TCSANOW, &tio) != 0) fail("tcsetattr");
    const int flags = fcntl(master_, F_GETFL);
    if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl");
    const char* path = ttyname(slave_);
    if (path == nullptr) fail("ttyname");
    RtuSettings settings;
    settings.port = path;
    // Above 19200 baud the silence between frames is a fixed 1.75 ms: the cheapest per input.
    settings.baud = 115200;
    settings.parity = 'E';
    settings.timeout = kTimeout;
    // Each input's leftovers are drained here; the line need not wait for quiet after a failure.
    settings.recovery = std::chrono::milliseconds(0);
    line_ = std::make_unique<RtuLine>(settings);
    if (const auto cause = line_->open()) {
      std::fprintf(stderr, "fuzz: cannot open %s: %s\n", path, fault_text(*cause).c_str());
      std::abort();
    }
  }

  RtuLine& line() { return *line_; }

  // The unit's side of one transaction: waits for the request, then sends the reply. Returns the
  // request as received (shorter than a request when none came in time).
  Bytes answer(const Bytes& reply) {
    Bytes request;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestWaitMs);
    while (request.size() < kRequestSize) {
      if (!wait_for(POLLIN, deadline)) return request;
      std::uint8_t buffer[kRequestSize];
      const ssize_t n = ::read(master_, buffer, kRequestSize - request.size());
      if (n > 0) request.insert(request.end(), buffer, buffer + n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return request;
    }
    std::size_t sent = 0;
    while (sent < reply.size()) {
      const ssize_t n = ::write(master_, reply.data() + sent, reply.size() - sent);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) fail("write");
      if (n < 0 && errno == EAGAIN && !wait_for(POLLOUT, deadline)) fail("write: the pty is full");
    }
    return request;
  }

  // Drops whatever is left of this input on both sides, so that nothing of it reaches the next:
  // reply bytes past what the line read, and any byte the line sent past the one request.
  // Returns how many bytes the line sent past its request.
  std::size_t drain() {
    tcflush(slave_, TCIFLUSH);
    std::size_t extra = 0;
    std::uint8_t buffer[256];
    for (;;) {
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) {
        extra += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return extra;
    }
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "fuzz: pty set-up failed: %s: %s\n", what, std::strerror(errno));
    std::abort();
  }

  bool wait_for(short events, std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{master_, events, 0};
      const int rc = ::poll(&fd, 1, static_cast<int>(left.count()));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::unique_ptr<RtuLine> line_;
};

// Made once and never destroyed: the pty and the open line last the process, and nothing is torn
// down under a fuzzer that exits at any point.
Wire& wire() {
  static Wire* const kWire = new Wire;
  return *kWire;
}

// libFuzzer's timeout timer (SIGALRM) would otherwise break the line's write or wait off with
// EINTR, which smdhost never sees: it blocks its stop signals and handles no other. Held back for
// one transaction, the signal is handled right after it.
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

Bytes expected_request(int slave) {
  Bytes request{static_cast<std::uint8_t>(slave), 0x03,
                static_cast<std::uint8_t>(TQ580::kFirstRegister >> 8),
                static_cast<std::uint8_t>(TQ580::kFirstRegister & 0xFF), 0x00,
                static_cast<std::uint8_t>(TQ580::kRegisterCount), 0, 0};
  put_crc(request.data(), 6);
  return request;
}

Bytes make_reply(const std::uint8_t* data, std::size_t size, bool repair, int slave) {
  Bytes reply(data, data + std::min(size, kMaxReply));
  if (repair) {
    if (reply.size() < kFrameSize) reply.resize(kFrameSize, 0);
    reply[0] = static_cast<std::uint8_t>(slave);
    reply[1] = 0x03;
    reply[2] = static_cast<std::uint8_t>(2 * TQ580::kRegisterCount);
    put_crc(reply.data(), kFrameSize - 2);
  }
  return reply;
}

}  // namespace

int fuzz_one(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool repair = (data[0] & 1) != 0;
  const int slave = 1 + (data[0] >> 1);
  const Bytes reply = make_reply(data + 1, size - 1, repair, slave);

  Wire& pty = wire();
  auto host = std::make_shared<fuzz::RecordingController>();
  Probe device;
  fuzz::QuietStdout quiet;
  device.Init(host, 4711, Json::Value());
  device.InitSetting(Json::Value(Json::objectValue));

  const auto request = begin_poll(device);
  fuzz::require(request && request->address == TQ580::kFirstRegister &&
                    request->count == TQ580::kRegisterCount,
                "a poll reads the 49 registers from 0x4010");
  Bytes received;
  std::thread unit([&] { received = pty.answer(reply); });
  std::uint16_t words[SPModbus::kMaxRegisters] = {};
  std::optional<Fault> fault;
  {
    const HeldTimerSignal held;
    fault = pty.line().read_holding_registers(slave, request->address, request->count, words);
  }
  const LineResult result{!fault, fault ? fault_text(*fault) : std::string()};
  unit.join();
  finish_poll(device, result, words, request->count);
  const std::size_t extra = pty.drain();

  if (received != expected_request(slave)) {
    std::fprintf(stderr, "fuzz: the unit received %zu bytes:", received.size());
    for (std::uint8_t b : received) std::fprintf(stderr, " %02x", b);
    std::fprintf(stderr, " (line: %s)\n", result.ok ? "ok" : result.cause.c_str());
    fuzz::require(false, "the line sends the read the device asked for");
  }
  fuzz::require(extra == 0, "one poll sends one request");
  fuzz::require(!pty.line().port_lost(), "a bad reply never loses the port");
  if (result.ok) {
    fuzz::require(opens_with_good_frame(reply, slave), "only a correct frame is taken");
    const std::vector<unsigned char>& record = fuzz::require_one_cycle(*host);
    for (int k = 0; k < TQ580::kRegisterCount; ++k) {
      const auto i = static_cast<std::size_t>(k);
      const std::uint16_t sent =
          static_cast<std::uint16_t>(reply[3 + 2 * i] << 8 | reply[4 + 2 * i]);
      std::uint16_t kept;
      std::memcpy(&kept, record.data() + offsetof(TQ580_Data_t, regs) + 2 * i, sizeof kept);
      fuzz::require(kept == sent, "the record holds the frame's words");
    }
    fuzz::require(device.errors == 0, "a good poll is no error");
  } else {
    fuzz::require(host->published().empty() && host->saved().empty() && host->checks.empty(),
                  "a failed poll publishes, saves and checks nothing");
    fuzz::require(device.errors == 1, "a failed poll reaches the device's on_error once");
    const bool longer = reply.size() > kFrameSize;
    if (repair && result.cause != "timeout" && result.cause != "short frame" &&
        !(longer && result.cause == "bad data")) {
      // Only a late scheduler may fail a well-formed frame, or bytes behind it in the same read.
      std::fprintf(stderr, "fuzz: a correct frame failed: %s\n", result.cause.c_str());
      fuzz::require(false, "a correct frame is taken");
    }
  }
  return 0;
}
