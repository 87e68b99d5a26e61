// The claim of a prefix or client id at a broker: a listening Unix socket bound to an abstract name
// made from the broker and the claimed name; a second process fails to bind it, and connecting to
// it learns the holder's pid from its credentials.
#include "runner/mqtt/mqtt_claim.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runner/config/strict_json.h"

namespace {

// Connections of refused smdhosts the holder never accepts stay queued; past this many a refusal
// cannot name the holder.
constexpr int kBacklog = 64;

std::string hex_hash(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

// The abstract name of what is claimed at the broker; the host as written, in lower case.
sockaddr_un address_of(const MqttConfig& config, const char* what, const std::string& name,
                       socklen_t& size) {
  std::string host = config.host;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string key = "smdhost-mqtt/" + std::string(what) + "/" +
                          hex_hash(host + "\n" + std::to_string(config.port) + "\n" + name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path[0] stays NUL: the abstract namespace
  std::memcpy(addr.sun_path + 1, key.data(), key.size());
  size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + key.size());
  return addr;
}

// The pid of the process that listens at the address; 0 when it cannot be told.
pid_t holder_of(const sockaddr_un& addr, socklen_t size) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  pid_t pid = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), size) == 0) {
    ucred cred{};
    socklen_t cred_size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_size) == 0) pid = cred.pid;
  }
  ::close(fd);
  return pid;
}

int claim(const MqttConfig& config, const std::string& config_file, const char* what,
          const std::string& member, const std::string& name, const std::string& doing) {
  socklen_t size = 0;
  const sockaddr_un addr = address_of(config, what, name, size);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw config_error(config_file, member,
                       std::string("cannot claim it on this machine: ") + std::strerror(errno));
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), size) == 0 &&
      ::listen(fd, kBacklog) == 0) {
    return fd;
  }
  const int err = errno;
  ::close(fd);
  const std::string broker = config.host + ":" + std::to_string(config.port);
  if (err != EADDRINUSE) {
    throw config_error(config_file, member,
                       std::string("cannot claim it on this machine: ") + std::strerror(err));
  }
  const pid_t pid = holder_of(addr, size);
  throw config_error(config_file, member,
                     "another smdhost on this machine" +
                         (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string()) + " " +
                         doing + " \"" + name + "\" at " + broker +
                         "; give each smdhost its own mqtt.topic_prefix and mqtt.client_id");
}

}  // namespace

MqttClaim::MqttClaim(const MqttConfig& config, const std::string& config_file) {
  prefix_fd_ = claim(config, config_file, "prefix", "mqtt.topic_prefix", config.topic_prefix,
                     "publishes under the topic prefix");
  try {
    client_fd_ = claim(config, config_file, "client", "mqtt.client_id", config.client_id,
                       "connects with the client id");
  } catch (...) {
    ::close(prefix_fd_);
    throw;
  }
}

MqttClaim::~MqttClaim() {
  ::close(client_fd_);
  ::close(prefix_fd_);
}
