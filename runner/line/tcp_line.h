// A network line: one TCP connection to a serial device server (RTU frames with their CRC through
// the socket) or a Modbus TCP gateway (MBAP header, the device's slave as unit id), kept open
// between polls, with each reply held to its own request as on a serial line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "runner/config/network_port.h"
#include "runner/line/line.h"

struct TcpSettings {
  NetworkPort peer;
  LineTransport transport = LineTransport::rtu;
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds timeout{500};
  // How long the connection must be quiet after a failed transaction before the next request.
  std::chrono::milliseconds recovery{500};
  // Transactions in a row without a byte of reply after which the connection is closed and
  // opened anew: a half-open socket, or a gateway that keeps a dead session.
  int reopen_after = 3;
};

class TcpLine : public Line {
 public:
  explicit TcpLine(TcpSettings settings);
  ~TcpLine() override;
  TcpLine(const TcpLine&) = delete;
  TcpLine& operator=(const TcpLine&) = delete;

  void set_stop_fd(int fd) override { stop_fd_ = fd; }
  // Looks the host up and connects, within the connect timeout.
  std::optional<Fault> open() override;
  int open_error() const override { return open_error_; }
  void close() override;
  bool is_open() const override { return fd_ >= 0; }

  // The request goes out once the connection holds nothing from before (after a failed
  // transaction: once it has been quiet for the recovery time). The first byte of the reply is
  // due within the timeout and the whole reply within twice it (a device server forwards the
  // bytes at its serial line's pace). With Modbus TCP a frame of another transaction is passed
  // over, and the reply must carry the request's unit id.
  std::optional<Fault> read_holding_registers(int slave, int address, int count,
                                              std::uint16_t* out) override;
  bool port_lost() const override { return port_lost_; }
  bool stopped() const override { return stopped_; }

  std::chrono::milliseconds longest_transaction() const override;
  std::chrono::microseconds silence() const override { return std::chrono::microseconds{0}; }
  std::optional<std::chrono::microseconds> wire_time(std::size_t) const override {
    return std::nullopt;
  }
  // "RTU over TCP to 192.0.2.10:4001", "Modbus TCP to 192.0.2.10:502"
  std::string framing() const override;

 private:
  using Clock = std::chrono::steady_clock;
  enum class Wait { input, quiet, stop, failed };
  // How a reply came in: none by the first deadline, some but not whole by the last, whole, more
  // than the request asks for, frames of other transactions only, the stop, a failed socket.
  enum class Received { nothing, cut_short, whole, too_long, other_transaction, stop_seen, failed };

  Wait wait_for(short events, Clock::time_point until) const;
  // Reads and discards what has come: until the connection has been quiet for quiet (zero: what
  // is buffered now). Fails when the peer has closed it.
  Wait discard(Clock::duration quiet, int& error);
  bool send_all(const std::uint8_t* data, std::size_t size, Clock::time_point until, int& error);
  Received receive_rtu(std::uint8_t* frame, std::size_t expected, std::size_t& size, int& error);
  Received receive_mbap(std::uint8_t* frame, std::uint16_t transaction, std::size_t& size,
                        int& error);
  // Reads what has come into frame[size, want); Wait::input when it got bytes.
  Wait read_some(std::uint8_t* frame, std::size_t want, std::size_t& size, Clock::time_point until,
                 int& error);
  std::optional<Fault> connection_failed(Fault why);

  TcpSettings settings_;
  int fd_ = -1;
  int stop_fd_ = -1;
  int open_error_ = 0;
  bool port_lost_ = false;
  bool stopped_ = false;
  bool recovering_ = false;  // the last transaction failed: its reply may still come in
  int unanswered_ = 0;       // transactions in a row that got no byte of reply
  std::uint16_t transaction_ = 0;
  // The deadlines of the reply under way: its first byte, and the whole of it.
  Clock::time_point first_due_{}, whole_due_{};
};
