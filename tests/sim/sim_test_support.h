// Helpers for the simulator's end-to-end tests: a libmodbus client on the simulator's link, a raw
// byte-level port for what goes on the wire, and child processes whose output is read with a
// deadline.
#pragma once

#include <modbus/modbus.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tq580_simulator.h"

namespace simtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
// An exception reply for the function.
std::vector<std::uint8_t> exception_reply(int slave, int function, int code);
// The frame with its CRC appended.
std::vector<std::uint8_t> with_crc(std::vector<std::uint8_t> frame);
// A read-holding-registers request, CRC included.
std::vector<std::uint8_t> read_request(int slave, int address, int count);

std::vector<std::uint16_t> slice(const Tq580Simulator::Registers& words, int first, int count);

// A program run with its standard output and error on pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output, without its newline; empty when the deadline passes or
  // the output ends first.
  std::string read_line(std::chrono::milliseconds timeout = 10s);
  // Reads both outputs to their end (or the deadline), then reaps the child; returns the wait
  // status, or -1 when the deadline passed (the child is then killed).
  int wait(std::chrono::milliseconds timeout = 20s);
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool pump(Clock::time_point deadline);  // one round of reading; false when the deadline passed

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::size_t out_taken_ = 0;  // bytes of out_ already handed out by read_line
};

int count_open_fds();

// A fresh temporary directory, removed with what is left in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace simtest
