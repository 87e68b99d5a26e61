// The libmodbus RTU line: one context per opened port, closed and freed again whenever the port
// fails, so that losing a port any number of times keeps no descriptor.
#include "runner/rtu_line.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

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
    case ECONNRESET:  // libmodbus's word for a read that found the end of the port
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
  const auto ms = settings_.timeout.count();
  modbus_set_response_timeout(ctx, static_cast<std::uint32_t>(ms / 1000),
                              static_cast<std::uint32_t>(ms % 1000) * 1000U);
  // Between the characters of one reply a line is never quiet for long; a torn reply fails
  // after this, well inside the response timeout, which is how it is told from no reply.
  const auto byte_ms = std::max<long long>(1, std::min<long long>(ms / 2, 100));
  modbus_set_byte_timeout(ctx, static_cast<std::uint32_t>(byte_ms / 1000),
                          static_cast<std::uint32_t>(byte_ms % 1000) * 1000U);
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

LineResult RtuLine::read_holding_registers(int slave, int address, int count,
                                           std::uint16_t* out) {
  if (ctx_ == nullptr) {
    std::string cause;
    if (!open(cause)) return LineResult{false, cause};
  }
  if (modbus_set_slave(ctx_, slave) != 0) {
    return LineResult{false, "slave " + std::to_string(slave) + " is not a unit address"};
  }
  keep_silence();
  // After a failed transaction, a reply later than its timeout may still come in; it is no
  // answer to this request. After a whole reply nothing more is owed, and stray bytes would fail
  // this one transaction, which is flushed then.
  if (!reply_was_whole_) modbus_flush(ctx_);
  reply_was_whole_ = false;
  const auto sent = std::chrono::steady_clock::now();
  const int rc = modbus_read_registers(ctx_, address, count, out);
  const int error = errno;
  quiet_since_ = std::chrono::steady_clock::now();
  if (rc == count) {
    port_lost_ = false;
    reply_was_whole_ = true;
    return LineResult{true, {}};
  }
  if (rc >= 0) {
    modbus_flush(ctx_);
    return LineResult{false, "short reply: " + std::to_string(rc) + " of " +
                                 std::to_string(count) + " registers"};
  }
  if (is_port_failure(error)) {
    close();
    port_lost_ = true;
    return LineResult{false, std::strerror(error)};
  }
  // A reply that comes after its timeout must not pass for the answer to the next request.
  modbus_flush(ctx_);
  // The wait for the first byte is the whole response timeout, so a timeout that came sooner
  // was the wait inside a reply that stopped short.
  if (error == ETIMEDOUT && quiet_since_ - sent < settings_.timeout) {
    return LineResult{false, "short frame"};
  }
  return LineResult{false, modbus_cause(error)};
}
