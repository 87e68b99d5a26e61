// One Modbus line as its thread and the scan see it, whatever carries it: a serial port (RTU), a
// socket to a serial device server (RTU over TCP) or to a Modbus TCP gateway.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "runner/output/events.h"

class Line {
 public:
  virtual ~Line() = default;

  // A descriptor that turns readable when the line is to stop: every wait of the line ends at
  // once then (opening, connecting and a name lookup too). Not owned; -1 (the default): none.
  virtual void set_stop_fd(int fd) = 0;

  // Opens the port or connects, for this line alone; the reason when it cannot, none when it is
  // open. An open cut by the stop descriptor fails with stopped() true.
  virtual std::optional<Fault> open() = 0;
  // The errno of the last open that failed (0 when its cause is none); 0 after one that
  // succeeded.
  virtual int open_error() const = 0;
  virtual void close() = 0;
  virtual bool is_open() const = 0;

  // One transaction: what is buffered from before is discarded, the request sent, and its own
  // reply checked. A port or connection that fails is closed and port_lost() says so until the
  // next success; a transaction cut by the stop descriptor fails with stopped() true. The fault,
  // none when the registers are in out.
  virtual std::optional<Fault> read_holding_registers(int slave, int address, int count,
                                                      std::uint16_t* out) = 0;
  virtual bool port_lost() const = 0;
  virtual bool stopped() const = 0;

  // The longest one open or transaction can take, for the thread's deadline.
  virtual std::chrono::milliseconds longest_transaction() const = 0;
  // The quiet kept between frames before a request (zero where the far end keeps it).
  virtual std::chrono::microseconds silence() const = 0;
  // The time chars characters take on the line's own wire; none for a network line, whose
  // serial side is the device server's and has no baud smdhost knows.
  virtual std::optional<std::chrono::microseconds> wire_time(std::size_t chars) const = 0;
  // For the line's events: "8E1 at 4800 baud", "RTU over TCP to 192.0.2.10:4001".
  virtual std::string framing() const = 0;
};

// Why a read of count registers from address of a slave is no request a line can send; none
// when it is one.
inline std::optional<Fault> bad_read_request(int slave, int address, int count) {
  if (slave < 1 || slave > 247) {
    return Fault::of(Fault::Kind::bad_request,
                     "slave " + std::to_string(slave) + " is not a unit address");
  }
  if (count < 1 || 2 * count > 255 || address < 0 || address > 0xFFFF) {
    return Fault::of(Fault::Kind::bad_request, "cannot read " + std::to_string(count) +
                                                   " registers from " + std::to_string(address));
  }
  return std::nullopt;
}
