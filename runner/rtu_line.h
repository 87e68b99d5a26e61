// A Modbus RTU line on a serial port through libmodbus: the port's framing and timeout, the
// 3.5-character silence between frames, and telling a failed frame from a port that is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "host/modbus_line.h"

typedef struct _modbus modbus_t;

struct RtuSettings {
  std::string port;
  int baud = 9600;
  char parity = 'N';  // 'N', 'E' or 'O'
  int data_bits = 8;
  int stop_bits = 1;
  std::chrono::milliseconds timeout{500};

  // Start bit, data bits, parity bit, stop bits.
  int bits_per_char() const { return 1 + data_bits + (parity == 'N' ? 0 : 1) + stop_bits; }
  // The silence that ends a frame: 3.5 characters, and a fixed 1.75 ms above 19200 baud.
  std::chrono::microseconds silence() const;
};

class RtuLine : public ModbusLine {
 public:
  explicit RtuLine(RtuSettings settings);
  ~RtuLine() override;
  RtuLine(const RtuLine&) = delete;
  RtuLine& operator=(const RtuLine&) = delete;

  // Opens the port with the line's framing; false with the reason in cause.
  bool open(std::string& cause);
  void close();
  bool is_open() const { return ctx_ != nullptr; }

  // One transaction; opens the port first when it is closed. After a failed frame the line is
  // flushed, at once and again before the next request; a port that fails (gone, hung up,
  // cannot be opened) is closed and port_lost() says so until the next success.
  LineResult read_holding_registers(int slave, int address, int count,
                                    std::uint16_t* out) override;
  bool port_lost() const { return port_lost_; }

  const RtuSettings& settings() const { return settings_; }
  // The longest one transaction can take: the silence, the response timeout, and the longest
  // frame with each byte just within the byte timeout.
  std::chrono::milliseconds longest_transaction() const;

 private:
  // How a reply's bytes came in: none within the response timeout, some and then none within
  // the byte timeout, a whole frame (with more bytes behind it in the same read), or a failed
  // wait or read (error).
  struct Received {
    enum State { nothing, cut_short, whole, whole_and_more, failed } state;
    int error;
  };

  void keep_silence();
  Received receive(std::uint8_t* frame, std::size_t capacity, std::size_t& size);
  std::chrono::milliseconds byte_timeout() const;

  RtuSettings settings_;
  modbus_t* ctx_ = nullptr;
  bool port_lost_ = false;
  bool reply_was_whole_ = false;  // the last transaction on the open port
  std::chrono::steady_clock::time_point quiet_since_{};
};

// What a libmodbus errno means on the line: "timeout", "bad CRC", "exception: ...", ...
std::string modbus_cause(int error);
// Whether a libmodbus errno says that the port itself failed rather than one frame.
bool is_port_failure(int error);
