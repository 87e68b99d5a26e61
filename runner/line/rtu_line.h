// A Modbus RTU line on a serial port through libmodbus: the port's framing and timeouts, the
// 3.5-character silence between frames, a port held by one line only, and telling a failed frame
// from a port that is gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "runner/line/line.h"
#include "runner/output/events.h"

typedef struct _modbus modbus_t;

struct RtuSettings {
  std::string port;
  int baud = 9600;
  char parity = 'N';  // 'N', 'E' or 'O'
  int data_bits = 8;
  int stop_bits = 1;
  std::chrono::milliseconds timeout{500};
  // How long the line must be quiet after a failed transaction before the next request.
  std::chrono::milliseconds recovery{500};

  // Start bit, data bits, parity bit, stop bits.
  int bits_per_char() const { return 1 + data_bits + (parity == 'N' ? 0 : 1) + stop_bits; }
  // The silence that ends a frame: 3.5 characters, and a fixed 1.75 ms above 19200 baud.
  std::chrono::microseconds silence() const;
  // The time chars characters take on the wire.
  std::chrono::microseconds wire_time(std::size_t chars) const;
};

class RtuLine : public Line {
 public:
  explicit RtuLine(RtuSettings settings);
  ~RtuLine() override;
  RtuLine(const RtuLine&) = delete;
  RtuLine& operator=(const RtuLine&) = delete;

  // A descriptor that turns readable when the line is to stop: every wait of the line ends at
  // once then. Not owned; -1 (the default): none.
  void set_stop_fd(int fd) override { stop_fd_ = fd; }

  // Opens the port with the line's framing, for this line alone; the reason when it cannot
  // (port_in_use when another line or process holds it), none when it is open.
  std::optional<Fault> open() override;
  // The errno of the last open that failed; 0 after one that succeeded.
  int open_error() const override { return open_error_; }
  void close() override;
  bool is_open() const override { return ctx_ != nullptr; }

  // One transaction on the open port. Before each request the line waits until it has been quiet
  // for the silence that ends a frame (after a failed transaction: for the recovery time), and
  // discards what came in. A reply must be whole by the transaction's deadline: its timeout plus
  // twice the reply's time on the wire. A port that fails (gone, hung up, cannot be opened) is
  // closed and port_lost() says so until the next success; a transaction cut by the stop
  // descriptor fails with stopped() true. The fault, none when the registers are in out.
  std::optional<Fault> read_holding_registers(int slave, int address, int count,
                                              std::uint16_t* out) override;
  bool port_lost() const override { return port_lost_; }
  bool stopped() const override { return stopped_; }

  // The framing (for the line's events) and the silence (for its schedule).
  const RtuSettings& settings() const { return settings_; }
  // The longest one transaction can take: the quiet wait before the request and the reply's
  // deadline, each with the longest frame's time on the wire.
  std::chrono::milliseconds longest_transaction() const override;
  std::chrono::microseconds silence() const override { return settings_.silence(); }
  std::optional<std::chrono::microseconds> wire_time(std::size_t chars) const override {
    return settings_.wire_time(chars);
  }
  // "8E1 at 4800 baud"
  std::string framing() const override;

 private:
  using Clock = std::chrono::steady_clock;

  // How a reply's bytes came in: none within the response timeout, some and then none within
  // the byte timeout, not whole by the deadline, a whole frame, more bytes than the request asks
  // for, the stop descriptor, or a failed wait or read (error).
  struct Received {
    enum State { nothing, cut_short, overdue, whole, too_long, stop_seen, failed } state;
    int error;
  };
  enum class Wait { input, quiet, stop, failed };

  // The bytes of a reply that tell its length: address, function, byte count or exception code.
  static constexpr std::size_t kHeader = 3;

  Wait wait_for_input(Clock::time_point until, int& error) const;
  // Waits until the time on the stop descriptor alone; false when a stop came first.
  bool sleep_until(Clock::time_point until) const;
  // Reads and discards until the line has been quiet for quiet.
  Wait wait_for_quiet(Clock::duration quiet, int& error);
  Received receive(std::uint8_t* frame, std::size_t expected, std::size_t& size);
  std::chrono::milliseconds byte_timeout() const;
  // What a sleep for the rest of a reply waits beyond its time on the wire.
  std::chrono::microseconds reply_margin() const;
  std::optional<Fault> port_failed(int error);

  RtuSettings settings_;
  modbus_t* ctx_ = nullptr;
  int lock_fd_ = -1;  // holds the port's lock for as long as it is open
  int stop_fd_ = -1;
  int open_error_ = 0;
  bool port_lost_ = false;
  bool stopped_ = false;
  bool recovering_ = false;     // the last transaction failed: its reply may still come in
  std::size_t last_frame_ = 0;  // the length of the reply the last transaction waited for
  Clock::time_point quiet_since_{};
};

// What a libmodbus errno means on the line: a timeout, a bad CRC, the unit's exception, ...
Fault modbus_fault(int error);
// Whether a libmodbus errno says that the port itself failed rather than one frame.
bool is_port_failure(int error);
