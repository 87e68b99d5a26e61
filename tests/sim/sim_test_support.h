// Helpers for the simulator's end-to-end tests: a libmodbus client on the simulator's link and a
// raw byte-level port for what goes on the wire; frames, children and folders from tests/support.
#pragma once

#include <modbus/modbus.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/rtu_frames.h"
#include "tests/support/temp_dir.h"
#include "tq580_simulator.h"

namespace simtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::Child;
using test_support::exception_reply;
using test_support::read_request;
using test_support::TempDir;
using test_support::with_crc;

// A plain libmodbus RTU master at 4800 8E1, as the host's line is.
class Client {
 public:
  struct Read {
    int error = 0;  // errno of the failed read, 0 when it worked
    std::vector<std::uint16_t> words;
  };

  explicit Client(const std::string& path, int slave = 1,
                  std::chrono::milliseconds timeout = 300ms);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connect();  // false when the device cannot be opened
  void close();
  void set_slave(int slave) { modbus_set_slave(ctx_, slave); }
  void set_timeout(std::chrono::milliseconds timeout);
  Read read(int address, int count);
  int fd() const { return modbus_get_socket(ctx_); }

 private:
  modbus_t* ctx_;
  bool connected_ = false;
};

// The link opened as a raw serial port: write request frames, read the reply bytes.
class RawPort {
 public:
  explicit RawPort(const std::string& path);
  ~RawPort();
  RawPort(const RawPort&) = delete;
  RawPort& operator=(const RawPort&) = delete;

  // Writes the bytes as they are, in one write.
  void send(const std::vector<std::uint8_t>& bytes);
  // Reads until `count` bytes are in or `quiet` passes without a byte; returns what came.
  std::vector<std::uint8_t> receive(std::size_t count, std::chrono::milliseconds quiet = 300ms);

 private:
  int fd_;
};

// Reads from fd until `count` bytes are in or `quiet` passes without a byte.
std::vector<std::uint8_t> read_bytes(int fd, std::size_t count, std::chrono::milliseconds quiet);

// The reply a correct unit gives to a read of `count` words from word `first` of `words`.
std::vector<std::uint8_t> data_reply(int slave, const Tq580Simulator::Registers& words, int first,
                                     int count);
std::vector<std::uint16_t> slice(const Tq580Simulator::Registers& words, int first, int count);

int count_open_fds();

}  // namespace simtest
