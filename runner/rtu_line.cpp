// The RTU line: libmodbus sets up the port and sends each request with its CRC; the reply is read
// here, as much at a time as has come in, where libmodbus reads each part of a frame with a wait
// and a read of its own. One context per opened port, closed and freed again whenever the port
// fails, so that losing a port any number of times keeps no descriptor.
#include "runner/rtu_line.h"

#include <modbus/modbus.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "runner/rtu_reply.h"

std::chrono::microseconds RtuSettings::silence() const {
  if (baud > 19200) return std::chrono::microseconds(1750);
  const long long bits_x2 = 7LL * bits_per_char();  // 3.5 characters, doubled to stay integral
  return std::chrono::microseconds((bits_x2 * 1000000LL + 2LL * baud - 1) / (2LL * baud));
}

std::string modbus_cause(int error) {
  switch (error) {
    case ETIMEDOUT:
      return "timeout";
    case EMBBADCRC:
      return "bad CRC";
    case EMBBADDATA:
      return "bad data";
    case EMBBADEXC:
      return "bad exception code";
    case EMBUNKEXC:
      return "unknown exception code";
    case EMBMDATA:
      return "too many data";
    case EMBBADSLAVE:
      return "reply from the wrong slave";
    case EMBXILFUN:
      return "exception: illegal function";
    case EMBXILADD:
      return "exception: illegal data address";
    case EMBXILVAL:
      return "exception: illegal data value";
    case EMBXSFAIL:
      return "exception: slave device failure";
    case EMBXACK:
      return "exception: acknowledge";
    case EMBXSBUSY:
      return "exception: slave device busy";
    case EMBXNACK:
      return "exception: negative acknowledge";
    case EMBXMEMPAR:
      return "exception: memory parity error";
    case EMBXGPATH:
      return "exception: gateway path unavailable";
    case EMBXGTAR:
      return "exception: gateway target failed to respond";
    default:
      return modbus_strerror(error);
  }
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

RtuLine::RtuLine(RtuSettings settings) : settings_(std::move(settings)) {}

RtuLine::~RtuLine() { close(); }

bool RtuLine::open(std::string& cause) {
  close();
  modbus_t* ctx = modbus_new_rtu(settings_.port.c_str(), settings_.baud, settings_.parity,
                                 settings_.data_bits, settings_.stop_bits);
  if (ctx == nullptr) {
    cause = std::string("cannot set up the port: ") + modbus_strerror(errno);
    port_lost_ = true;
    return false;
  }
  if (modbus_connect(ctx) != 0) {
    cause = std::strerror(errno);
    modbus_free(ctx);
    port_lost_ = true;
    return false;
  }
  ctx_ = ctx;
  port_lost_ = false;
  reply_was_whole_ = false;
  quiet_since_ = std::chrono::steady_clock::now();
  return true;
}

void RtuLine::close() {
  if (ctx_ == nullptr) return;
  modbus_close(ctx_);
  modbus_free(ctx_);
  ctx_ = nullptr;
}

void RtuLine::keep_silence() {
  // libmodbus sends at once; the silence before a request is the line's to keep. One absolute
  // sleep: no clock reading of its own, and a signal cannot stretch it.
  const auto until = (quiet_since_ + settings_.silence()).time_since_epoch();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(until).count());
  ts.tv_nsec = static_cast<long>((until % std::chrono::seconds(1)).count());
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

RtuLine::Received RtuLine::receive(std::uint8_t* frame, std::size_t capacity, std::size_t& size) {
  const int fd = modbus_get_socket(ctx_);
  size = 0;
  // The first byte within the response timeout, each next one within the byte timeout.
  int wait_ms = static_cast<int>(settings_.timeout.count());
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int rc = ::poll(&ready, 1, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Received{Received::failed, errno};
    }
    if (rc == 0) return Received{size == 0 ? Received::nothing : Received::cut_short, 0};
    // More than the frame may be read: bytes behind it in the same read are seen, not left for
    // the next request.
    const ssize_t n = ::read(fd, frame + size, capacity - size);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Received{Received::failed, errno};
    }
    if (n == 0) return Received{Received::failed, ECONNRESET};  // readable and empty: hung up
    size += static_cast<std::size_t>(n);
    const std::size_t wanted = rtu_reply::frame_length(frame, size);
    if (size >= wanted) {
      const bool trailing = size > wanted;
      size = wanted;
      return Received{trailing ? Received::whole_and_more : Received::whole, 0};
    }
    wait_ms = static_cast<int>(byte_timeout().count());
  }
}

std::chrono::milliseconds RtuLine::byte_timeout() const {
  // Between the characters of one reply a line is never quiet for long; a torn reply fails
  // after this, well inside the response timeout.
  return std::chrono::milliseconds(
      std::max<long long>(1, std::min<long long>(settings_.timeout.count() / 2, 100)));
}

std::chrono::milliseconds RtuLine::longest_transaction() const {
  const auto silence = std::chrono::ceil<std::chrono::milliseconds>(settings_.silence());
  return silence + settings_.timeout +
         static_cast<long long>(rtu_reply::kMaxFrame - 1) * byte_timeout();
}

LineResult RtuLine::read_holding_registers(int slave, int address, int count, std::uint16_t* out) {
  if (ctx_ == nullptr) {
    std::string cause;
    if (!open(cause)) return LineResult{false, cause};
  }
  if (slave < 1 || slave > 247) {
    return LineResult{false, "slave " + std::to_string(slave) + " is not a unit address"};
  }
  if (count < 1 || 2 * count > 255 || address < 0 || address > 0xFFFF) {
    return LineResult{false, "cannot read " + std::to_string(count) + " registers from " +
                                 std::to_string(address)};
  }
  keep_silence();
  // After a failed transaction, a reply later than its timeout may still come in; it is no
  // answer to this request. After a whole reply nothing more is owed, and stray bytes would fail
  // this one transaction, which is flushed then.
  if (!reply_was_whole_) modbus_flush(ctx_);
  reply_was_whole_ = false;
  const std::uint8_t request[6] = {
      static_cast<std::uint8_t>(slave),        0x03,
      static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address & 0xFF),
      static_cast<std::uint8_t>(count >> 8),   static_cast<std::uint8_t>(count & 0xFF)};
  Received received{Received::failed, 0};
  std::uint8_t frame[rtu_reply::kMaxFrame + 1];  // room to see a byte behind the longest frame
  std::size_t size = 0;
  if (modbus_send_raw_request(ctx_, request, sizeof request) < 0) {
    received.error = errno;
  } else {
    received = receive(frame, sizeof frame, size);
  }
  quiet_since_ = std::chrono::steady_clock::now();

  int error = received.error;
  switch (received.state) {
    case Received::whole:
    case Received::whole_and_more:
      error = rtu_reply::check(frame, size, slave, count, out);
      if (error == 0) {
        port_lost_ = false;
        reply_was_whole_ = received.state == Received::whole;
        return LineResult{true, {}};
      }
      break;
    case Received::nothing:
      error = ETIMEDOUT;
      break;
    case Received::cut_short:
      modbus_flush(ctx_);
      return LineResult{false, "short frame"};
    case Received::failed:
      if (is_port_failure(error)) {
        close();
        port_lost_ = true;
        return LineResult{false, std::strerror(error)};
      }
      break;
  }
  // A reply that comes after its timeout must not pass for the answer to the next request.
  modbus_flush(ctx_);
  return LineResult{false, modbus_cause(error)};
}
