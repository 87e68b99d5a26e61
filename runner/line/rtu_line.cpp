// The RTU line: libmodbus sets up the port and sends each request with its CRC; the reply is read
// here, as much at a time as has come in, waiting on the port and the stop descriptor together,
// and sleeping for the rest of a frame once its first bytes tell how long it is.
// One context per opened port, closed and freed again whenever the port fails, so that losing a
// port any number of times keeps no descriptor.
#include "runner/line/rtu_line.h"

#include <fcntl.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "host/modbus_timing.h"
#include "runner/line/line_framing.h"
#include "runner/line/rtu_reply.h"

namespace {

// Why a port could not be taken: another holder (our lock or an exclusive open), or the errno.
Fault open_fault(int error) {
  return error == EBUSY || error == EWOULDBLOCK ? Fault::of(Fault::Kind::port_in_use)
                                                : Fault::system_error(error);
}

// The Modbus exception codes that have a name (all but 9, which the protocol leaves out).
bool named_exception(int code) {
  return code >= MODBUS_EXCEPTION_ILLEGAL_FUNCTION && code < MODBUS_EXCEPTION_MAX &&
         code != MODBUS_EXCEPTION_NOT_DEFINED;
}

timespec to_timespec(std::chrono::nanoseconds d) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  ts.tv_nsec = static_cast<long>((d % std::chrono::seconds(1)).count());
  return ts;
}

}  // namespace

std::chrono::microseconds RtuSettings::silence() const {
  return rtu_frame_silence(baud, bits_per_char());
}

std::chrono::microseconds RtuSettings::wire_time(std::size_t chars) const {
  const long long bits = static_cast<long long>(chars) * bits_per_char();
  return std::chrono::microseconds((bits * 1000000LL + baud - 1) / baud);
}

Fault modbus_fault(int error) {
  using Kind = Fault::Kind;
  switch (error) {
    case ETIMEDOUT:
      return Fault::of(Kind::timeout);
    case EMBBADCRC:
      return Fault::of(Kind::bad_crc);
    case EMBBADDATA:
      return Fault::of(Kind::bad_data);
    case EMBBADEXC:
      return Fault::of(Kind::bad_exception_code);
    case EMBUNKEXC:
      return Fault::of(Kind::unknown_exception_code);
    case EMBMDATA:
      return Fault::of(Kind::too_many_data);
    case EMBBADSLAVE:
      return Fault::of(Kind::wrong_slave);
    default:
      break;
  }
  if (named_exception(error - MODBUS_ENOBASE)) {
    return Fault{Kind::exception, error - MODBUS_ENOBASE, {}};
  }
  return Fault::system_error(error);
}

bool is_port_failure(int error) {
  switch (error) {
    case EIO:
    case EBADF:
    case ENXIO:
    case ENODEV:
    case ENOENT:
    case EACCES:
    case EPIPE:
    case ECONNRESET:  // a port that was readable and gave nothing: its end is gone
      return true;
    default:
      return false;
  }
}

std::string RtuLine::framing() const { return framing_text(settings_); }

RtuLine::RtuLine(RtuSettings settings) : settings_(std::move(settings)) {}

RtuLine::~RtuLine() { close(); }

std::optional<Fault> RtuLine::open() {
  close();
  port_lost_ = true;
  stopped_ = false;
  const auto fail = [&](int error, Fault why) -> std::optional<Fault> {
    open_error_ = error;
    return why;
  };
  // The lock is taken on a descriptor of its own before libmodbus sets the port up, so that a
  // port in use is left exactly as its holder set it. flock holds for root too.
  const int lock = ::open(settings_.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (lock < 0) {
    const int error = errno;
    return fail(error, open_fault(error));
  }
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(lock);
    return fail(error, open_fault(error));
  }
  modbus_t* ctx = modbus_new_rtu(settings_.port.c_str(), settings_.baud, settings_.parity,
                                 settings_.data_bits, settings_.stop_bits);
  if (ctx == nullptr) {
    const int error = errno;
    ::close(lock);
    return fail(error, Fault{Fault::Kind::port_setup, error, {}});
  }
  if (modbus_connect(ctx) != 0) {
    const int error = errno;
    modbus_free(ctx);
    ::close(lock);
    return fail(error, open_fault(error));
  }
  // Programs that do not lock still cannot open the port meanwhile (root aside).
  ::ioctl(modbus_get_socket(ctx), TIOCEXCL);
  ctx_ = ctx;
  lock_fd_ = lock;
  port_lost_ = false;
  recovering_ = false;
  open_error_ = 0;
  quiet_since_ = Clock::now();
  return std::nullopt;
}

void RtuLine::close() {
  if (ctx_ != nullptr) {
    ::ioctl(modbus_get_socket(ctx_), TIOCNXCL);
    modbus_close(ctx_);
    modbus_free(ctx_);
    ctx_ = nullptr;
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

RtuLine::Wait RtuLine::wait_for_input(Clock::time_point until, int& error) const {
  pollfd fds[2] = {{modbus_get_socket(ctx_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  const nfds_t count = stop_fd_ >= 0 ? 2 : 1;
  for (;;) {
    const timespec left = to_timespec(std::max(until - Clock::now(), Clock::duration::zero()));
    const int rc = ::ppoll(fds, count, &left, nullptr);
    if (rc < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return Wait::failed;
    }
    if (count == 2 && fds[1].revents != 0) return Wait::stop;
    // Readable, hung up or in error: the read tells which.
    return rc == 0 ? Wait::quiet : Wait::input;
  }
}

bool RtuLine::sleep_until(Clock::time_point until) const {
  pollfd stop{stop_fd_, POLLIN, 0};
  const nfds_t count = stop_fd_ >= 0 ? 1 : 0;
  for (;;) {
    const timespec left = to_timespec(std::max(until - Clock::now(), Clock::duration::zero()));
    const int rc = ::ppoll(&stop, count, &left, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    return rc <= 0;
  }
}

RtuLine::Received RtuLine::receive(std::uint8_t* frame, std::size_t expected, std::size_t& size) {
  const int fd = modbus_get_socket(ctx_);
  size = 0;
  // The first byte within the response timeout, each next one within the byte timeout, and the
  // whole reply by the deadline, so that a unit trickling bytes cannot hold the line.
  const auto start = Clock::now();
  const auto deadline = start + settings_.timeout + 2 * settings_.wire_time(expected);
  auto until = start + settings_.timeout;
  // Once bytes are in, the line sleeps for the rest of what they tell of the frame (its header,
  // then the frame the header gives) for its time on the wire and a margin, instead of waking
  // for every byte. A reply that is behind that when the sleep ends is followed byte by byte.
  bool in_step = true;
  std::size_t awaited = 0;  // the bytes the sleep under way is for
  // The first read: the bytes after it are due at the wire's pace from then on.
  Clock::time_point first_read{};
  std::size_t first_size = 0;
  for (;;) {
    int error = 0;
    Wait wait;
    if (in_step && size > 0) {
      const auto due = first_read + settings_.wire_time(awaited - first_size) + reply_margin();
      if (!sleep_until(std::min(due, deadline))) return Received{Received::stop_seen, 0};
      wait = wait_for_input(Clock::now(), error);
      // Nothing at all in the time the bytes take on the wire: the byte timeout runs on from the
      // last read.
      if (wait == Wait::quiet) {
        in_step = false;
        continue;
      }
    } else {
      wait = wait_for_input(until, error);
    }
    switch (wait) {
      case Wait::stop:
        return Received{Received::stop_seen, 0};
      case Wait::failed:
        return Received{Received::failed, error};
      case Wait::quiet:
        if (size == 0) return Received{Received::nothing, 0};
        return Received{until >= deadline ? Received::overdue : Received::cut_short, 0};
      case Wait::input:
        break;
    }
    // One byte past the expected reply is read with it, so that a longer reply is seen.
    const ssize_t n = ::read(fd, frame + size, expected + 1 - size);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Received{Received::failed, errno};
    }
    if (n == 0) return Received{Received::failed, ECONNRESET};  // readable and empty: hung up
    const bool slept = in_step && size > 0;
    size += static_cast<std::size_t>(n);
    if (!slept && first_size == 0) {
      first_read = Clock::now();
      first_size = size;
    }
    const std::size_t length = rtu_reply::frame_length(frame, size);
    if (size > expected || (size == expected && length > expected)) {
      size = expected;
      return Received{Received::too_long, 0};
    }
    if (size >= length) {
      size = length;
      return Received{Received::whole, 0};
    }
    until = std::min(Clock::now() + byte_timeout(), deadline);
    if (slept && size < awaited) in_step = false;
    awaited = std::min(size < kHeader ? kHeader : length, expected + 1);
  }
}

RtuLine::Wait RtuLine::wait_for_quiet(Clock::duration quiet, int& error) {
  // What is still owed to the last transaction comes in at most a frame's time after it; a line
  // that never goes quiet is given up on after that, so that polling goes on.
  const int fd = modbus_get_socket(ctx_);
  const auto limit = Clock::now() + quiet + 2 * settings_.wire_time(last_frame_);
  auto quiet_until = quiet_since_ + quiet;
  for (;;) {
    const Wait wait = wait_for_input(std::min(quiet_until, limit), error);
    if (wait != Wait::input) return wait;
    std::uint8_t discarded[256];
    const ssize_t n = ::read(fd, discarded, sizeof discarded);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error = errno;
      return Wait::failed;
    }
    if (n == 0) {
      error = ECONNRESET;
      return Wait::failed;
    }
    quiet_since_ = Clock::now();
    if (quiet_since_ >= limit) return Wait::quiet;
    quiet_until = quiet_since_ + quiet;
  }
}

std::chrono::milliseconds RtuLine::byte_timeout() const {
  // Between the characters of one reply a line is never quiet for long; a torn reply fails
  // after this, well inside the response timeout.
  return std::chrono::milliseconds(
      std::max<long long>(1, std::min<long long>(settings_.timeout.count() / 2, 100)));
}

std::chrono::microseconds RtuLine::reply_margin() const {
  // Room for a unit's or converter's lag behind the wire; never more than the byte timeout, so
  // that a pause a sleep hides is one the byte timeout would let pass.
  return std::min<std::chrono::microseconds>(
      settings_.wire_time(1) + std::chrono::microseconds(500), byte_timeout());
}

std::chrono::milliseconds RtuLine::longest_transaction() const {
  // The quiet wait before the request, then the reply by its deadline: each may run past its own
  // time by twice the longest frame's time on the wire.
  const Clock::duration longest_frame = 2 * settings_.wire_time(rtu_reply::kMaxFrame);
  const Clock::duration quiet =
      std::max(Clock::duration(settings_.silence()), Clock::duration(settings_.recovery));
  return std::chrono::ceil<std::chrono::milliseconds>(quiet + longest_frame + settings_.timeout +
                                                      longest_frame);
}

std::optional<Fault> RtuLine::port_failed(int error) {
  close();
  port_lost_ = true;
  recovering_ = false;
  return Fault::system_error(error);
}

std::optional<Fault> RtuLine::read_holding_registers(int slave, int address, int count,
                                                     std::uint16_t* out) {
  stopped_ = false;
  // The line's owner opens the port, with its back-off and events.
  if (ctx_ == nullptr) return Fault::of(Fault::Kind::port_not_open);
  if (const auto bad = bad_read_request(slave, address, count)) return bad;
  // libmodbus sends at once: the line keeps the silence that ends a frame itself, and after a
  // failed transaction waits longer, for a reply later than its timeout that may still come in.
  // Whatever comes in meanwhile, or is still waiting, answers no request of this one.
  const Clock::duration silence = settings_.silence();
  int error = 0;
  switch (wait_for_quiet(
      recovering_ ? std::max(silence, Clock::duration(settings_.recovery)) : silence, error)) {
    case Wait::stop:
      stopped_ = true;
      return Fault::of(Fault::Kind::stopped);
    case Wait::failed:
      if (is_port_failure(error)) return port_failed(error);
      return modbus_fault(error);
    case Wait::quiet:
    case Wait::input:
      recovering_ = false;
      break;
  }
  ::tcflush(modbus_get_socket(ctx_), TCIFLUSH);
  const std::uint8_t request[6] = {
      static_cast<std::uint8_t>(slave),        0x03,
      static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address & 0xFF),
      static_cast<std::uint8_t>(count >> 8),   static_cast<std::uint8_t>(count & 0xFF)};
  const std::size_t expected = 5 + 2 * static_cast<std::size_t>(count);
  last_frame_ = expected;
  Received received{Received::failed, 0};
  std::uint8_t frame[rtu_reply::kMaxFrame + 1];  // room to see a byte behind the longest frame
  std::size_t size = 0;
  if (modbus_send_raw_request(ctx_, request, sizeof request) < 0) {
    received.error = errno;
  } else {
    received = receive(frame, expected, size);
  }
  quiet_since_ = Clock::now();

  error = received.error;
  switch (received.state) {
    case Received::whole:
      error = rtu_reply::check(frame, size, slave, count, out);
      if (error == 0) {
        port_lost_ = false;
        return std::nullopt;
      }
      break;
    case Received::too_long:
      error = EMBBADDATA;
      break;
    case Received::nothing:
    case Received::overdue:
      error = ETIMEDOUT;
      break;
    case Received::cut_short:
      recovering_ = true;
      return Fault::of(Fault::Kind::short_frame);
    case Received::stop_seen:
      stopped_ = true;
      return Fault::of(Fault::Kind::stopped);
    case Received::failed:
      if (is_port_failure(error)) return port_failed(error);
      break;
  }
  recovering_ = true;
  return modbus_fault(error);
}
