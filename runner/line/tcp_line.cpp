// The network line does its socket I/O itself rather than through libmodbus: libmodbus cannot put
// RTU frames on a socket, connects without a timeout or a stop, and takes any buffered frame for
// the reply. Every wait here is a ppoll on the socket and the stop descriptor together.
#include "runner/line/tcp_line.h"

#include <modbus/modbus.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "host/modbus_crc.h"
#include "runner/line/mbap_reply.h"
#include "runner/line/rtu_line.h"
#include "runner/line/rtu_reply.h"
#include "runner/line/tcp_connect.h"

namespace {

// Carries one Modbus read at a time over a TCP socket that stays open between reads. A read first
// drains leftover bytes with discard, sends its request with send_all and collects the reply with
// receive_rtu or receive_mbap; all of them wait through wait_for, which also watches the stop
// descriptor. A failed exchange that leaves the socket usable sets recovering_, so the next drain
// waits for quiet. A broken socket goes through connection_failed, after which open must succeed
// before another read can be sent.
timespec left_until(std::chrono::steady_clock::time_point until) {
  // A deadline already past becomes zero, which polls once without waiting; ppoll rejects a
  // negative time with EINVAL.
  const auto d = std::max(until - std::chrono::steady_clock::now(),
                          std::chrono::steady_clock::duration::zero());
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  // The remainder's count is taken as nanoseconds, so this relies on steady_clock ticking in them:
  // 2.5 s left gives 2 and 500000000.
  ts.tv_nsec = static_cast<long>((d % std::chrono::seconds(1)).count());
  return ts;
}

}  // namespace

TcpLine::TcpLine(TcpSettings settings) : settings_(std::move(settings)) {}

TcpLine::~TcpLine() { close(); }

std::string TcpLine::framing() const {
  return std::string(settings_.transport == LineTransport::rtu ? "RTU over TCP" : "Modbus TCP") +
         " to " + network_port_text(settings_.peer);
}

std::optional<Fault> TcpLine::open() {
  close();
  // Set before the attempt, so that a failed connect leaves the port reported as lost; only
  // success clears it.
  port_lost_ = true;
  stopped_ = false;
  TcpConnection c = tcp_connect(settings_.peer, settings_.connect_timeout, stop_fd_);
  if (c.fd < 0) {
    stopped_ = c.stopped;
    open_error_ = c.error;
    return c.fault;
  }
  fd_ = c.fd;
  open_error_ = 0;
  port_lost_ = false;
  // Late replies belong to the old socket, so a new connection needs no quiet wait and starts its
  // count of unanswered requests afresh.
  recovering_ = false;
  unanswered_ = 0;
  return std::nullopt;
}

void TcpLine::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second close harmless: open, connection_failed and the destructor all call it
    // without checking.
    fd_ = -1;
  }
}

TcpLine::Wait TcpLine::wait_for(short events, Clock::time_point until) const {
  pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
  const nfds_t count = stop_fd_ >= 0 ? 2 : 1;
  for (;;) {
    // Worked out again on each pass, so that a wait interrupted by a signal does not start its
    // full time over.
    const timespec left = left_until(until);
    const int rc = ::ppoll(fds, count, &left, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Wait::failed;
    // Looked at before the socket, so the stop wins when both are ready. Nothing is read from the
    // descriptor here, so a readable one ends later waits too.
    if (count == 2 && fds[1].revents != 0) return Wait::stop;
    // readable, writable, hung up or in error: the read or write tells which
    return rc == 0 ? Wait::quiet : Wait::input;
  }
}

TcpLine::Wait TcpLine::discard(Clock::duration quiet, int& error) {
  // what is still owed to a failed transaction comes within its timeout; a peer that never goes
  // quiet is given up on after that, so that polling goes on
  const auto limit = Clock::now() + quiet + settings_.timeout;
  auto quiet_until = Clock::now() + quiet;
  for (;;) {
    std::uint8_t discarded[512];
    std::size_t got = 0;
    const Wait wait =
        read_some(discarded, sizeof discarded, got, std::min(quiet_until, limit), error);
    // Quiet is the normal end; a stop or a failed socket is passed on for the caller to tell
    // apart.
    if (wait != Wait::input) return wait;
    const auto now = Clock::now();
    if (now >= limit) return Wait::quiet;
    // Each arrival restarts the quiet time, up to the limit: with 500 ms for both settings, bytes
    // at 400 and 800 ms would ask for quiet until 1300 ms, but the wait ends at 1000. With zero
    // quiet the deadline stays in the past, so the loop only empties the buffer.
    if (quiet > Clock::duration::zero()) quiet_until = now + quiet;
  }
}

bool TcpLine::send_all(const std::uint8_t* data, std::size_t size, Clock::time_point until,
                       int& error) {
  while (size > 0) {
    // Sending is tried first and waited for only when the socket takes no more. MSG_NOSIGNAL turns
    // a vanished peer into EPIPE instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      error = errno;
      return false;
    }
    // a peer that takes nothing for a whole timeout answers nothing either
    const Wait wait = wait_for(POLLOUT, until);
    if (wait == Wait::stop) {
      // The error stays untouched here, so the caller must look at stopped_ before it reads the
      // error.
      stopped_ = true;
      return false;
    }
    if (wait == Wait::quiet) {
      error = ETIMEDOUT;
      return false;
    }
    if (wait == Wait::failed) {
      error = errno;
      return false;
    }
  }
  return true;
}

TcpLine::Wait TcpLine::read_some(std::uint8_t* frame, std::size_t want, std::size_t& size,
                                 Clock::time_point until, int& error) {
  for (;;) {
    const Wait wait = wait_for(POLLIN, until);
    if (wait != Wait::input) {
      if (wait == Wait::failed) error = errno;
      return wait;
    }
    // size must be below want: a recv of zero bytes returns 0, which would be taken for a close by
    // the peer.
    const ssize_t n = ::recv(fd_, frame + size, want - size, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error = errno;
      return Wait::failed;
    }
    if (n == 0) {
      error = 0;  // closed by the peer
      return Wait::failed;
    }
    size += static_cast<std::size_t>(n);
    return Wait::input;
  }
}

TcpLine::Received TcpLine::receive_rtu(std::uint8_t* frame, std::size_t expected, std::size_t& size,
                                       int& error) {
  size = 0;
  for (;;) {
    // one byte past the expected reply is read with it, so that a longer reply is seen
    switch (read_some(frame, expected + 1, size, size == 0 ? first_due_ : whole_due_, error)) {
      case Wait::stop:
        return Received::stop_seen;
      case Wait::failed:
        return Received::failed;
      case Wait::quiet:
        return size == 0 ? Received::nothing : Received::cut_short;
      case Wait::input:
        break;
    }
    const std::size_t length = rtu_reply::frame_length(frame, size);
    // For two registers nine bytes are expected: a tenth byte, or nine whose own length asks for
    // more, ends the wait at once instead of running to the deadline.
    if (size > expected || (size == expected && length > expected)) {
      size = expected;
      return Received::too_long;
    }
    // A frame may be whole before the expected size is reached; bytes after its end are cut off.
    if (size >= length) {
      size = length;
      return Received::whole;
    }
  }
}

TcpLine::Received TcpLine::receive_mbap(std::uint8_t* frame, std::uint16_t transaction,
                                        std::size_t& size, int& error) {
  bool other_seen = false;
  for (;;) {
    size = 0;
    std::size_t length = mbap_reply::kHeader;
    while (size < length) {
      // Once any frame has begun, even one of another transaction, the first-byte deadline has
      // been met and only the later one counts.
      const bool started = size > 0 || other_seen;
      // Reads stop at the end of the header, then of the frame, so that bytes of a following frame
      // stay in the socket for the next pass.
      switch (read_some(frame, length, size, started ? whole_due_ : first_due_, error)) {
        case Wait::stop:
          return Received::stop_seen;
        case Wait::failed:
          return Received::failed;
        case Wait::quiet:
          if (size == 0) return other_seen ? Received::other_transaction : Received::nothing;
          return Received::cut_short;
        case Wait::input:
          break;
      }
      if (size == mbap_reply::kHeader && length == mbap_reply::kHeader) {
        length = mbap_reply::frame_length(frame);
        // a header no reply has: the stream is out of step, and what follows is no reply either
        if (length == 0) return Received::too_long;
      }
    }
    // a late reply to an earlier request, or a duplicate: passed over, the right one may follow
    if (mbap_reply::transaction(frame) == transaction) return Received::whole;
    other_seen = true;
  }
}

std::optional<Fault> TcpLine::connection_failed(Fault why) {
  // The late reply that recovering_ guards against is lost with the socket, so the flag is cleared
  // too.
  close();
  port_lost_ = true;
  recovering_ = false;
  return why;
}

std::chrono::milliseconds TcpLine::longest_transaction() const {
  // a connect (its lookup within it), the quiet wait, sending, and the reply by its last deadline
  const Clock::duration quiet = settings_.recovery + settings_.timeout;
  // With the default settings this is 3000 + 1000 + 1500 = 5500 ms. Sending and reply share
  // deadlines counted from one instant and end within twice the timeout, so one timeout is to
  // spare.
  return std::chrono::ceil<std::chrono::milliseconds>(settings_.connect_timeout + quiet +
                                                      3 * settings_.timeout);
}

std::optional<Fault> TcpLine::read_holding_registers(int slave, int address, int count,
                                                     std::uint16_t* out) {
  stopped_ = false;
  if (fd_ < 0) return Fault::of(Fault::Kind::port_not_open);
  if (const auto bad = bad_read_request(slave, address, count)) return bad;
  // An error of 0 is how read_some marks an orderly close by the peer; anything else is an errno.
  const auto closed_or = [&](int error) {
    return connection_failed(error == 0 ? Fault::of(Fault::Kind::peer_closed)
                                        : Fault::system_error(error));
  };
  int error = 0;
  switch (
      discard(recovering_ ? Clock::duration(settings_.recovery) : Clock::duration::zero(), error)) {
    case Wait::stop:
      // recovering_ is kept, so a drain cut off by the stop is done again by the next read.
      stopped_ = true;
      return Fault::of(Fault::Kind::stopped);
    case Wait::failed:
      return closed_or(error);
    case Wait::quiet:
    case Wait::input:
      recovering_ = false;
      break;
  }

  const bool rtu = settings_.transport == LineTransport::rtu;
  std::uint8_t request[12];
  std::size_t request_size = 0;
  std::size_t expected = 0;
  if (rtu) {
    const std::uint8_t pdu[6] = {
        static_cast<std::uint8_t>(slave),        0x03,
        static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address & 0xFF),
        static_cast<std::uint8_t>(count >> 8),   static_cast<std::uint8_t>(count & 0xFF)};
    std::copy(pdu, pdu + 6, request);
    const std::uint16_t crc = modbus_crc16(request, 6);
    // RTU sends the CRC low byte first, unlike the address and count, which go high byte first.
    request[6] = static_cast<std::uint8_t>(crc & 0xFF);
    request[7] = static_cast<std::uint8_t>(crc >> 8);
    request_size = 8;
    // Slave, function, byte count and two CRC bytes, plus two bytes a register: 10 registers make
    // 25.
    expected = 5 + 2 * static_cast<std::size_t>(count);
  } else {
    // Wraps from 65535 to 0, which does no harm as numbers are only compared for equality.
    ++transaction_;
    mbap_reply::request(transaction_, slave, address, count, request);
    request_size = 12;
  }
  const auto sent = Clock::now();
  // Both deadlines count from before the send, so a slow send uses up reply time: at 500 ms they
  // fall 500 and 1000 ms after it starts.
  first_due_ = sent + settings_.timeout;
  whole_due_ = sent + 2 * settings_.timeout;
  if (!send_all(request, request_size, first_due_, error)) {
    if (stopped_) return Fault::of(Fault::Kind::stopped);
    if (error == ETIMEDOUT) {
      recovering_ = true;
      return Fault::of(Fault::Kind::timeout);
    }
    return closed_or(error);
  }

  // The extra byte is room for the one receive_rtu reads past the expected reply.
  std::uint8_t frame[mbap_reply::kMaxFrame + 1];
  std::size_t size = 0;
  const Received received = rtu ? receive_rtu(frame, expected, size, error)
                                : receive_mbap(frame, transaction_, size, error);
  // Even a broken or foreign frame shows that something answers, so only complete silence adds up
  // towards a reopen.
  if (received != Received::nothing) unanswered_ = 0;
  int modbus_error = 0;
  switch (received) {
    case Received::whole:
      modbus_error = rtu ? rtu_reply::check(frame, size, slave, count, out)
                         : mbap_reply::check(frame, size, slave, count, out);
      if (modbus_error == 0) return std::nullopt;
      break;
    case Received::too_long:
      modbus_error = EMBBADDATA;
      break;
    case Received::nothing:
      recovering_ = true;
      // With reopen_after at 3, two silent requests report a timeout; the third closes the
      // connection and reports no_replies with the count 3.
      if (++unanswered_ >= settings_.reopen_after) {
        const Fault why{Fault::Kind::no_replies, unanswered_, {}};
        unanswered_ = 0;
        return connection_failed(why);
      }
      return Fault::of(Fault::Kind::timeout);
    case Received::other_transaction:
      recovering_ = true;
      return Fault::of(Fault::Kind::wrong_transaction);
    case Received::cut_short:
      recovering_ = true;
      return Fault::of(Fault::Kind::short_frame);
    case Received::stop_seen:
      stopped_ = true;
      return Fault::of(Fault::Kind::stopped);
    case Received::failed:
      return closed_or(error);
  }
  // Reached by a reply that was too long or failed its check: the connection is kept, and the next
  // read waits for quiet first.
  recovering_ = true;
  return modbus_fault(modbus_error);
}
