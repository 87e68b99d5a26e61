// A real Mosquitto broker for a test or a benchmark: /usr/sbin/mosquitto on 127.0.0.1 on a free
// port, with a configuration written here (persistence off, its log in a file), started and
// stopped by its pid, every wait bounded. It can be stopped and started again on the same port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace mqtt_test {

inline constexpr const char* kBrokerProgram = "/usr/sbin/mosquitto";

// A TCP port on 127.0.0.1 that nothing listens on now.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    throw std::runtime_error(std::string("no free port: ") + std::strerror(errno));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

class Broker {
 public:
  // listener_extra goes under the listener (TLS files), extra after it (password_file, ...).
  Broker(const std::string& dir, const std::string& listener_extra = "",
         const std::string& extra = "allow_anonymous true\n")
      : port_(free_port()),
        config_(dir + "/mosquitto-" + std::to_string(port_) + ".conf"),
        log_(dir + "/mosquitto-" + std::to_string(port_) + ".log") {
    const passwd* me = ::getpwuid(::geteuid());
    std::ofstream(config_) << "listener " << port_ << " 127.0.0.1\n"
                           << listener_extra << extra
                           << "persistence false\n"
                           // run as whoever runs the test, root included, to read its files
                           << "user " << (me != nullptr ? me->pw_name : "root") << "\n"
                           << "log_dest file " << log_ << "\nlog_type all\n";
    start();
  }
  ~Broker() { stop(); }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  int port() const { return port_; }
  bool running() const { return pid_ > 0; }

  // Starts it on its port and waits until it accepts connections.
  void start() {
    if (pid_ > 0) return;
    const char* argv[] = {kBrokerProgram, "-c", config_.c_str(), nullptr};
    // what it says goes to its log file; its warning at the start (run as root) to nowhere
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned =
        posix_spawn(&pid_, kBrokerProgram, &quiet, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error(std::string("cannot start ") + kBrokerProgram);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(port_)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("mosquitto ended at its start; its log:\n" + log());
      }
      if (std::chrono::steady_clock::now() > until) {
        stop();
        throw std::runtime_error("mosquitto does not listen on port " + std::to_string(port_));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // SIGTERM, and SIGKILL when it has not ended within five seconds.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }

  // Holds it still: a broker that neither answers nor closes its connections.
  void pause() const { ::kill(pid_, SIGSTOP); }
  // Lets a paused broker go on, with what its connections sent meanwhile.
  void resume() const { ::kill(pid_, SIGCONT); }
  // Ends it at once (SIGKILL), paused or not: what it had not read is gone.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string log() const {
    std::ifstream in(log_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  int port_;
  std::string config_;
  std::string log_;
  pid_t pid_ = -1;
};

}  // namespace mqtt_test
