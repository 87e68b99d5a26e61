// The bus's thread: requests framed off the pty's master side, the port's framing read from its
// slave side (the settings the scanning program gave it), and each unit's reply in its mode.
#include "pty_bus.h"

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
// A Modbus RTU read request is this long: address, function, two bytes of first register, two of
// count, two of CRC.
constexpr std::size_t kRequestSize = 8;

// Takes the reason from errno, so call it straight after the failed call, before anything else can
// change errno.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("pty bus: ") + what + ": " + std::strerror(errno));
}

speed_t speed_of(int baud) {
  switch (baud) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    default:
      throw std::invalid_argument("pty bus: no such baud rate");
  }
}

}  // namespace

const char* bus_unit_mode_name(BusUnitMode mode) {
  switch (mode) {
    case BusUnitMode::normal:
      return "normal";
    case BusUnitMode::late:
      return "late";
    case BusUnitMode::twice:
      return "twice";
    case BusUnitMode::wrong_slave:
      return "wrong_slave";
    case BusUnitMode::bad_crc:
      return "bad_crc";
    case BusUnitMode::exception:
      return "exception";
    case BusUnitMode::no_target:
      return "no_target";
    case BusUnitMode::other_length:
      return "other_length";
  }
  return "?";
}

// Unit 3's word 2 is 302; the highest address, 247, ends at 24748, well inside 16 bits.
std::uint16_t PtyBus::word(int slave, int i) { return static_cast<std::uint16_t>(100 * slave + i); }

PtyBus::PtyBus(BusFraming framing, std::map<int, BusUnitMode> units, std::chrono::milliseconds late)
    : framing_(framing), units_(std::move(units)), late_(late) {
  // Called only for its throw: an unsupported baud rate fails here, in the caller, before any
  // descriptor is open. First met in framing_matches, it would throw on the bus thread and end the
  // process.
  speed_of(framing_.baud);
  RawPty pty = open_raw_pty("pty bus");
  master_ = pty.master;
  slave_side_ = pty.slave_side;
  port_ = std::move(pty.port);
  quit_ = eventfd(0, EFD_CLOEXEC);
  if (quit_ < 0) fail("eventfd");
  // Started last, because serve uses the descriptors and fields set above.
  thread_ = std::thread([this] { serve(); });
}

PtyBus::~PtyBus() {
  const std::uint64_t one = 1;
  // Nobody reads quit_, so after this one write it stays readable and ends each later wait too. If
  // the write failed, the join below could block forever, hence the terminate. The descriptors are
  // closed only after the join, as the thread still uses them.
  if (write(quit_, &one, sizeof one) != sizeof one) std::terminate();
  thread_.join();
  close(quit_);
  close(slave_side_);
  close(master_);
}

long PtyBus::requests(int slave) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = requests_.find(slave);
  return it == requests_.end() ? 0 : it->second;
}

long PtyBus::misframed() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return misframed_;
}

// Terminal settings belong to the pty and not to one descriptor, so slave_side_ shows what the
// scanning program set through its own open of the port.
bool PtyBus::framing_matches() const {
  termios tio{};
  if (tcgetattr(slave_side_, &tio) != 0) return false;
  const int stops = (tio.c_cflag & CSTOPB) != 0 ? 2 : 1;
  return cfgetospeed(&tio) == speed_of(framing_.baud) && (tio.c_cflag & CSIZE) == CS8 &&
         stops == framing_.stop_bits;
}

// A sleep that the destructor can cut short: true when the whole time passed, false when quit_ was
// raised or ppoll failed. 300 ms becomes 0 s and 300000000 ns.
bool PtyBus::pause(std::chrono::nanoseconds d) const {
  pollfd quit{quit_, POLLIN, 0};
  const timespec ts{static_cast<time_t>(d.count() / 1000000000),
                    static_cast<long>(d.count() % 1000000000)};
  return ppoll(&quit, 1, &ts, nullptr) == 0;
}

// Writes on after a partial write or an interrupted call; false means quit or an error, perhaps
// with part of the frame already sent.
bool PtyBus::send(const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = write(master_, bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd fds[2] = {{master_, POLLOUT, 0}, {quit_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return false;
      // Without this, a full pty that nobody reads would keep the thread here and the destructor
      // in its join.
      if (fds[1].revents != 0) return false;
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

// FIONREAD on the slave side counts the bytes the scanning program has yet to read. Gives up after
// five seconds or on quit.
bool PtyBus::wait_taken() const {
  const auto until = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    int waiting = 0;
    if (ioctl(slave_side_, FIONREAD, &waiting) != 0 || waiting == 0) return true;
    if (Clock::now() >= until || !pause(std::chrono::microseconds(200))) return false;
  }
}

// Runs on the bus thread, so a mode that waits also delays the requests behind it.
void PtyBus::answer(int slave, BusUnitMode mode) {
  std::vector<std::uint16_t> words;
  for (int i = 0; i < kRegisterCount; ++i) words.push_back(word(slave, i));
  const std::vector<std::uint8_t> frame = reply(slave, words);
  switch (mode) {
    case BusUnitMode::normal:
      send(frame);
      return;
    case BusUnitMode::late:
      if (pause(late_)) send(frame);
      return;
    case BusUnitMode::twice:
      // The port must be empty and 20 ms must pass, so that the second copy arrives apart from the
      // first instead of in the same read.
      if (!send(frame) || !wait_taken() || !pause(std::chrono::milliseconds(20))) return;
      send(frame);
      return;
    case BusUnitMode::wrong_slave:
      // Address 5 answers as 6, and 247 wraps to 1, which keeps the result within 1 to 247.
      send(reply(slave % 247 + 1, words));
      return;
    case BusUnitMode::bad_crc: {
      std::vector<std::uint8_t> spoilt = frame;
      // XOR with a non-zero value always changes the byte, so the CRC cannot match by chance.
      spoilt.back() ^= 0x5A;
      send(spoilt);
      return;
    }
    case BusUnitMode::exception:
      send(exception_reply(slave, 0x03, 0x02));
      return;
    case BusUnitMode::no_target:
      send(exception_reply(slave, 0x03, 0x0B));
      return;
    case BusUnitMode::other_length:
      send(reply(slave, std::vector<std::uint16_t>(words.begin(), words.begin() + 10)));
      return;
  }
}

void PtyBus::serve() {
  for (;;) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {quit_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Checked before reading, so waiting requests do not put off the end.
    if (fds[1].revents != 0) return;
    std::uint8_t buffer[512];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) continue;
    // Only this thread touches input_, so it needs no lock. A request split over two reads stays
    // here until its rest arrives.
    input_.insert(input_.end(), buffer, buffer + n);
    while (input_.size() >= kRequestSize) {
      // A byte that does not start a read of the register block is skipped, to keep in step.
      const std::vector<std::uint8_t> head =
          read_request(input_[0], kFirstRegister, kRegisterCount);
      // The expected request is built with the first byte as its address. With three stray bytes
      // before a request, three passes drop one byte each and the fourth matches.
      if (!std::equal(head.begin(), head.end(), input_.begin())) {
        input_.erase(input_.begin());
        continue;
      }
      const int slave = input_[0];
      input_.erase(input_.begin(), input_.begin() + kRequestSize);
      // Read once, so the count and the decision to answer agree even if the port is set anew in
      // between.
      const bool framed = framing_matches();
      {
        // Counted before the answer, so a test that has the reply also sees its request counted.
        // The lock ends before answer, whose waits would otherwise block requests and misframed.
        const std::lock_guard<std::mutex> lock(mutex_);
        if (framed) {
          ++requests_[slave];
        } else {
          ++misframed_;
        }
      }
      const auto unit = units_.find(slave);
      // An address without a unit is counted but gets silence.
      if (framed && unit != units_.end()) answer(slave, unit->second);
    }
  }
}

}  // namespace test_support
