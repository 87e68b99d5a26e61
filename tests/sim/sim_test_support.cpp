// Clients, raw ports and child processes for the simulator's end-to-end tests.
#include "sim_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "host/modbus_crc.h"

extern char** environ;

namespace simtest {

namespace {
std::runtime_error os_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::system_category().message(errno));
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}
}  // namespace

Client::Client(const std::string& path, int slave, std::chrono::milliseconds timeout)
    : ctx_(modbus_new_rtu(path.c_str(), 4800, 'E', 8, 1)) {
  if (ctx_ == nullptr) throw os_error("modbus_new_rtu " + path);
  modbus_set_slave(ctx_, slave);
  set_timeout(timeout);
}

Client::~Client() {
  close();
  modbus_free(ctx_);
}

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
  modbus_set_response_timeout(ctx_, static_cast<std::uint32_t>(ms / 1000),
                              static_cast<std::uint32_t>(ms % 1000 * 1000));
  // The bytes of one reply follow each other closely, even paced (2.3 ms a character).
  modbus_set_byte_timeout(ctx_, 0, 100000);
}

Client::Read Client::read(int address, int count) {
  Read result;
  result.words.resize(static_cast<std::size_t>(count));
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
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    std::uint8_t buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

std::vector<std::uint8_t> data_reply(int slave, const Tq580Simulator::Registers& words, int first,
                                     int count) {
  std::vector<std::uint8_t> reply{static_cast<std::uint8_t>(slave), 3,
                                  static_cast<std::uint8_t>(2 * count)};
  for (int i = first; i < first + count; ++i) {
    const std::uint16_t word = words.at(static_cast<std::size_t>(i));
    reply.push_back(static_cast<std::uint8_t>(word >> 8));
    reply.push_back(static_cast<std::uint8_t>(word & 0xFF));
  }
  return with_crc(std::move(reply));
}

std::vector<std::uint8_t> exception_reply(int slave, int function, int code) {
  std::vector<std::uint8_t> reply{static_cast<std::uint8_t>(slave),
                                  static_cast<std::uint8_t>(function | 0x80),
                                  static_cast<std::uint8_t>(code)};
  return with_crc(std::move(reply));
}

std::vector<std::uint8_t> with_crc(std::vector<std::uint8_t> frame) {
  const std::uint16_t crc = modbus_crc16(frame.data(), frame.size());
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

std::vector<std::uint8_t> read_request(int slave, int address, int count) {
  return with_crc({static_cast<std::uint8_t>(slave), 3, static_cast<std::uint8_t>(address >> 8),
                   static_cast<std::uint8_t>(address & 0xFF), static_cast<std::uint8_t>(count >> 8),
                   static_cast<std::uint8_t>(count & 0xFF)});
}

std::vector<std::uint16_t> slice(const Tq580Simulator::Registers& words, int first, int count) {
  return {words.begin() + first, words.begin() + first + count};
}

Child::Child(const std::vector<std::string>& argv) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw os_error("pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) throw os_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (rc != 0) {
    pid_ = -1;
    errno = rc;
    throw os_error("spawn " + argv[0]);
  }
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool Child::pump(Clock::time_point deadline) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (::poll(fds, 2, remaining_ms(deadline)) <= 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0) continue;
    int& fd = i == 0 ? out_fd_ : err_fd_;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      ::close(fd);
      fd = -1;
    } else {
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
    }
  }
  return true;
}

std::string Child::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto newline = out_.find('\n', out_taken_);
    if (newline != std::string::npos) {
      std::string line = out_.substr(out_taken_, newline - out_taken_);
      out_taken_ = newline + 1;
      return line;
    }
    if ((out_fd_ < 0 && err_fd_ < 0) || !pump(deadline)) return {};
  }
}

int Child::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (!pump(deadline)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

int count_open_fds() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tq580-sim-test.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw os_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace simtest
