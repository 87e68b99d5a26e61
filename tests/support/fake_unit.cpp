// The fake unit's thread, which answers each request read off the pty's master side in its mode.
#include "fake_unit.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "raw_pty.h"
#include "rtu_frames.h"

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;
// A read request on the wire: slave, function, two bytes of first register, two of register count,
// two of CRC.
constexpr std::size_t kRequestSize = 8;

// Takes the reason from errno, so it has to be called straight after the call that failed.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("fake unit: ") + what + ": " + std::strerror(errno));
}

}  // namespace

const char* unit_mode_name(UnitMode mode) {
  switch (mode) {
    case UnitMode::normal:
      return "normal";
    case UnitMode::twice:
      return "twice";
    case UnitMode::late:
      return "late";
    case UnitMode::noise:
      return "noise";
    case UnitMode::trickle:
      return "trickle";
    case UnitMode::paced:
      return "paced";
    case UnitMode::silent:
      return "silent";
    case UnitMode::wrong_slave:
      return "wrong_slave";
    case UnitMode::longer:
      return "longer";
    case UnitMode::held_copy:
      return "held_copy";
  }
  return "?";
}

// Word 0 keeps the low 16 bits of the number, so request 65537 reads as 1 again; word 1 is 201 and
// word 48 is 248.
std::uint16_t FakeUnit::word(long number, int i) {
  return i == 0 ? static_cast<std::uint16_t>(number) : static_cast<std::uint16_t>(200 + i);
}

// Registers go out high byte first. The default 98 data bytes make a frame of 103 with the three
// header bytes and the CRC. An odd count ends on a high byte: with 245 the last is that of word
// 122 (322, or 0x0142), so 0x01.
std::vector<std::uint8_t> FakeUnit::reply(int slave, long number, std::size_t data_bytes) {
  std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(slave), 0x03,
                                  static_cast<std::uint8_t>(data_bytes)};
  for (std::size_t i = 0; i < data_bytes; ++i) {
    const std::uint16_t w = word(number, static_cast<int>(i / 2));
    frame.push_back(static_cast<std::uint8_t>(i % 2 == 0 ? w >> 8 : w & 0xFF));
  }
  return with_crc(std::move(frame));
}

FakeUnit::FakeUnit(int slave, UnitTiming timing) : slave_(slave), timing_(timing) {
  RawPty pty = open_raw_pty("fake unit");
  master_ = pty.master;
  slave_side_ = pty.slave_side;
  port_ = std::move(pty.port);
  // Written once by the destructor and not read by the thread, so it stays readable and ends
  // whichever poll looks at it next.
  quit_ = eventfd(0, EFD_CLOEXEC);
  if (quit_ < 0) fail("eventfd");
  // Started last, because serve() uses the descriptors at once and without a lock.
  thread_ = std::thread([this] { serve(); });
}

FakeUnit::~FakeUnit() {
  const std::uint64_t one = 1;
  // Without this wake-up the join below could wait forever, hence the hard stop if it fails. The
  // descriptors are closed only after the join, when the thread can no longer use them.
  if (write(quit_, &one, sizeof one) != sizeof one) std::terminate();
  thread_.join();
  close(quit_);
  close(slave_side_);
  close(master_);
}

void FakeUnit::set_mode(UnitMode mode) {
  const std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
  // The general mode drops the modes set for single requests, so a test that needs both sets this
  // one first.
  by_request_.clear();
}

void FakeUnit::set_mode(long request, UnitMode mode) {
  const std::lock_guard<std::mutex> lock(mutex_);
  by_request_[request] = mode;
}

long FakeUnit::received() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

bool FakeUnit::wait_received(long n, std::chrono::milliseconds within) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, within, [&] { return received_ >= n; });
}

// done_ can jump by more than one: if request 2 comes in while request 1 is being answered, it
// goes from 0 to 2 and waits for either end together.
bool FakeUnit::wait_done(long n, std::chrono::milliseconds within) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, within, [&] { return done_ >= n; });
}

bool FakeUnit::wait_sent(std::size_t n, std::chrono::milliseconds within) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, within, [&] { return sent_ >= n; });
}

// False when the unit is destroyed meanwhile: every wait of the thread's own ends at once then.
bool FakeUnit::pause(std::chrono::nanoseconds d) const {
  pollfd quit{quit_, POLLIN, 0};
  // ppoll takes nanoseconds, where poll would cut a character time of 2292 us to 2 ms. A wait of
  // 230 ms becomes 0 s and 230000000 ns.
  const timespec ts{static_cast<time_t>(d.count() / 1000000000),
                    static_cast<long>(d.count() % 1000000000)};
  return ppoll(&quit, 1, &ts, nullptr) == 0;
}

bool FakeUnit::send(const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = write(master_, bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      const std::lock_guard<std::mutex> lock(mutex_);
      // Counted after each write, not once per frame, so wait_sent() can see a reply that is
      // partly out. The lock is taken here, so no caller may hold mutex_.
      sent_ += static_cast<std::size_t>(n);
      changed_.notify_all();
    } else if (n < 0 && errno == EAGAIN) {
      // The pty has no room: wait for some without a time limit, but let the destructor break in
      // through quit_.
      pollfd fds[2] = {{master_, POLLOUT, 0}, {quit_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return false;
      if (fds[1].revents != 0) return false;
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Polls the queue every 200 us for at most two seconds. False, for a reader that leaves bytes
// behind or for a unit being destroyed, makes answer() leave out the extra bytes.
bool FakeUnit::wait_taken() const {
  // The bytes in the line's input that its reader has not taken yet.
  const auto until = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    int waiting = 0;
    if (ioctl(slave_side_, FIONREAD, &waiting) != 0 || waiting == 0) return true;
    if (Clock::now() >= until || !pause(std::chrono::microseconds(200))) return false;
  }
}

// Runs on the serving thread with mutex_ free. A send or pause that returns false ends the answer
// early, and serve() then carries on to its next look at quit_.
void FakeUnit::answer(long number, UnitMode mode) {
  const std::vector<std::uint8_t> frame = reply(slave_, number);
  switch (mode) {
    case UnitMode::normal:
      send(frame);
      return;
    case UnitMode::twice:
      // The pause comes before wait_taken() because written bytes reach the port's queue a moment
      // later: a look made at once could find 0 waiting and take the reply for read.
      if (!send(frame) || !pause(timing_.extra_after) || !wait_taken()) return;
      send(frame);
      return;
    case UnitMode::noise:
      if (!send(frame) || !pause(timing_.extra_after) || !wait_taken()) return;
      send({static_cast<std::uint8_t>(slave_), 0x03, 0x62, 0x00});  // the start of a frame
      return;
    case UnitMode::late:
      if (pause(timing_.late)) send(frame);
      return;
    case UnitMode::trickle:
      // The 5 are the three header bytes and the CRC, so 245 data bytes make the 250-byte frame.
      for (std::uint8_t byte : reply(slave_, number, kTrickleBytes - 5)) {
        if (!send({byte}) || !pause(timing_.trickle_gap)) return;
      }
      return;
    case UnitMode::paced: {
      // each byte at its time from the first, so that the pace holds however late a wake-up is
      auto due = Clock::now();
      for (std::size_t i = 0; i < frame.size(); ++i) {
        // With 103 bytes the pauses fall before bytes 34 and 68. They move the due time itself, so
        // all later bytes shift with them.
        if (i == frame.size() / 3 || i == 2 * frame.size() / 3) due += timing_.pause;
        const auto now = Clock::now();
        // A byte already overdue goes out without a wait, which lets the sender catch up after a
        // late wake-up.
        if (due > now && !pause(due - now)) return;
        if (!send({frame[i]})) return;
        due += timing_.char_time;
      }
      return;
    }
    case UnitMode::silent:
      return;
    case UnitMode::wrong_slave:
      // Stays within Modbus addresses 1 to 247: slave 1 answers as 2, and 247 wraps to 1.
      send(reply(slave_ % 247 + 1, number));
      return;
    case UnitMode::longer: {
      std::vector<std::uint8_t> longer = frame;
      longer.push_back(0x00);
      send(longer);
      return;
    }
    case UnitMode::held_copy:
      if (!send(frame) || !pause(timing_.extra_after) || !wait_taken()) return;
      hold_input(frame);
      return;
  }
}

void FakeUnit::hold_input(const std::vector<std::uint8_t>& bytes) {
  // With VMIN at 255 and no VTIME a poll of the port tells of input only once 255 bytes wait;
  // the bytes are in its input queue all the same, for a read or a flush to take.
  if (tcgetattr(slave_side_, &released_) != 0) fail("tcgetattr");
  termios held = released_;
  held.c_cc[VMIN] = 255;
  held.c_cc[VTIME] = 0;
  if (tcsetattr(slave_side_, TCSANOW, &held) != 0) fail("tcsetattr");
  // Set before the send, so that the port's settings are restored at the next request even if the
  // send fails.
  held_ = true;
  if (!send(bytes)) return;
  // a write to the pty reaches the port's queue a moment later, from a kernel worker
  const auto until = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    int waiting = 0;
    // Returning only once the copy is queued, or after two seconds, means wait_done() normally
    // reports it when it is already in the port.
    if (ioctl(slave_side_, FIONREAD, &waiting) != 0 ||
        static_cast<std::size_t>(waiting) >= bytes.size() || Clock::now() >= until ||
        !pause(std::chrono::microseconds(200))) {
      return;
    }
  }
}

void FakeUnit::release_input() {
  if (!held_) return;
  held_ = false;
  // TCSANOW leaves the queued input alone, so bytes the line has neither read nor flushed become
  // visible to its polls again.
  if (tcsetattr(slave_side_, TCSANOW, &released_) != 0) fail("tcsetattr");
}

void FakeUnit::count_request() {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++received_;
  changed_.notify_all();
}

void FakeUnit::drop_pending() {
  // Whatever the line sent while this unit was busy: whole requests are counted, none answered.
  std::uint8_t buffer[512];
  for (;;) {
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n > 0) {
      input_.insert(input_.end(), buffer, buffer + n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  // input_ may also hold what serve() read behind the answered request. It is cut into steps of 8
  // and matched by slave address alone; of 20 bytes two steps are looked at and the last 4 are
  // dropped.
  for (std::size_t at = 0; at + kRequestSize <= input_.size(); at += kRequestSize) {
    if (input_[at] == slave_) count_request();
  }
  input_.clear();
}

void FakeUnit::serve() {
  // The six bytes before the CRC of the one request answered; for slave 1 they are 01 03 40 10 00
  // 31.
  const std::vector<std::uint8_t> head{static_cast<std::uint8_t>(slave_),
                                       0x03,
                                       static_cast<std::uint8_t>(kFirstRegister >> 8),
                                       static_cast<std::uint8_t>(kFirstRegister & 0xFF),
                                       0x00,
                                       static_cast<std::uint8_t>(kRegisterCount)};
  for (;;) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {quit_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    std::uint8_t buffer[512];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) continue;
    input_.insert(input_.end(), buffer, buffer + n);
    while (input_.size() >= kRequestSize) {
      // A byte that does not start a read of this unit is skipped, so the unit keeps in step.
      const bool is_read = std::equal(head.begin(), head.end(), input_.begin()) &&
                           crc16(input_.data(), 6) == (input_[6] | input_[7] << 8);
      if (!is_read) {
        input_.erase(input_.begin());
        continue;
      }
      input_.erase(input_.begin(), input_.begin() + kRequestSize);
      // the line has sent its request: what was held before it is the line's to see now
      release_input();
      // Counted before the number is read below, so the first request is number 1.
      count_request();
      UnitMode mode;
      long number;
      {
        // The lock covers only the choice of mode: answer() may take long, and send() locks mutex_
        // itself.
        const std::lock_guard<std::mutex> lock(mutex_);
        number = received_;
        const auto it = by_request_.find(number);
        mode = it == by_request_.end() ? mode_ : it->second;
      }
      answer(number, mode);
      // Empties input_, so the inner loop ends after each answer; it also counts late arrivals
      // before done_ takes over received_.
      drop_pending();
      const std::lock_guard<std::mutex> lock(mutex_);
      done_ = received_;
      changed_.notify_all();
    }
  }
}

}  // namespace test_support
