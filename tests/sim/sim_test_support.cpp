// Clients and raw ports for the simulator's end-to-end tests.
#include "sim_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace simtest {

namespace {
// Reads errno, so call it right after the failing call, before anything else can overwrite it.
// With ENOENT, "open /x" becomes "open /x: No such file or directory".
std::runtime_error os_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::system_category().message(errno));
}
}  // namespace

// modbus_new_rtu only sets up the context; the device is opened in connect(), so a missing path
// shows there and doesn't throw here.
Client::Client(const std::string& path, int slave, std::chrono::milliseconds timeout)
    : ctx_(modbus_new_rtu(path.c_str(), 4800, 'E', 8, 1)) {
  if (ctx_ == nullptr) throw os_error("modbus_new_rtu " + path);
  modbus_set_slave(ctx_, slave);
  set_timeout(timeout);
}

// modbus_free does not close the device, so close() has to come first or the descriptor leaks.
Client::~Client() {
  close();
  modbus_free(ctx_);
}

// Closing first lets a test reconnect without leaking the previous descriptor.
bool Client::connect() {
  close();
  connected_ = modbus_connect(ctx_) == 0;
  return connected_;
}

void Client::close() {
  if (connected_) modbus_close(ctx_);
  connected_ = false;
}

void Client::set_timeout(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  // libmodbus takes seconds and microseconds apart and refuses a microsecond part of a full second
  // or more: 1500 ms becomes 1 and 500000.
  modbus_set_response_timeout(ctx_, static_cast<std::uint32_t>(ms / 1000),
                              static_cast<std::uint32_t>(ms % 1000 * 1000));
  // The bytes of one reply follow each other closely, even paced (2.3 ms a character).
  modbus_set_byte_timeout(ctx_, 0, 100000);
}

Client::Read Client::read(int address, int count) {
  Read result;
  result.words.resize(static_cast<std::size_t>(count));
  // Cleared so that an old errno can't pass for this read's; a failure that sets none is reported
  // as EIO, which keeps error nonzero.
  errno = 0;
  const int rc = modbus_read_registers(ctx_, address, count, result.words.data());
  if (rc != count) {
    result.error = errno == 0 ? EIO : errno;
    result.words.clear();
  }
  return result;
}

RawPort::RawPort(const std::string& path)
    : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
  if (fd_ < 0) throw os_error("open " + path);
  // Raw mode stops the terminal layer from echoing, translating or interpreting frame bytes, and
  // the flush drops what was queued earlier.
  termios tio{};
  ::tcgetattr(fd_, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(fd_, TCSANOW, &tio);
  ::tcflush(fd_, TCIOFLUSH);
}

RawPort::~RawPort() { ::close(fd_); }

void RawPort::send(const std::vector<std::uint8_t>& bytes) {
  if (::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw os_error("write request");
  }
}

std::vector<std::uint8_t> RawPort::receive(std::size_t count, std::chrono::milliseconds quiet) {
  return read_bytes(fd_, count, quiet);
}

std::vector<std::uint8_t> read_bytes(int fd, std::size_t count, std::chrono::milliseconds quiet) {
  std::vector<std::uint8_t> got;
  while (got.size() < count) {
    pollfd p{fd, POLLIN, 0};
    // The quiet time starts anew with every chunk, so the total wait can be longer than quiet.
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    std::uint8_t buf[512];
    // Takes up to 512 bytes whatever count says, so the result can exceed count and surplus bytes
    // stay visible to the test.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

std::vector<std::uint8_t> data_reply(int slave, const Tq580Simulator::Registers& words, int first,
                                     int count) {
  return test_support::reply(slave, slice(words, first, count));
}

// first is an index into words, not a register address, and first + count must not pass the end: 2
// and 3 give words 2, 3 and 4.
std::vector<std::uint16_t> slice(const Tq580Simulator::Registers& words, int first, int count) {
  return {words.begin() + first, words.begin() + first + count};
}

// The count includes ".", ".." and the descriptor opendir itself holds, so only the difference
// between two calls is meaningful.
int count_open_fds() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

}  // namespace simtest
