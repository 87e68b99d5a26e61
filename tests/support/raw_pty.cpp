// The raw pseudo-terminal pair that the fake unit and the fake bus serve on.
#include "raw_pty.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace test_support {

// Opens the pair, then sets up both ends in turn. RawPty has no destructor, so a failing step goes
// through fail, which closes whatever is open before it throws; a descriptor still at -1 is
// skipped.
RawPty open_raw_pty(const char* who) {
  RawPty pty;
  const auto fail = [&](const char* what) {
    // The message is copied before the close calls, since close may change errno and a later
    // strerror call may reuse its buffer.
    const std::string reason = std::strerror(errno);
    if (pty.master >= 0) close(pty.master);
    if (pty.slave_side >= 0) close(pty.slave_side);
    throw std::runtime_error(std::string(who) + ": " + what + ": " + reason);
  };
  if (openpty(&pty.master, &pty.slave_side, nullptr, nullptr, nullptr) != 0) fail("openpty");
  for (const int fd : {pty.master, pty.slave_side}) {
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) fail("fcntl");
  }
  termios tio{};
  if (tcgetattr(pty.slave_side, &tio) != 0) fail("tcgetattr");
  cfmakeraw(&tio);
  if (tcsetattr(pty.slave_side, TCSANOW, &tio) != 0) fail("tcsetattr");
  // The flags are read first so that O_NONBLOCK is added to them rather than replacing them.
  const int flags = fcntl(pty.master, F_GETFL);
  if (flags < 0 || fcntl(pty.master, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl");
  std::array<char, PATH_MAX> name{};
  if (ttyname_r(pty.slave_side, name.data(), name.size()) != 0) fail("ttyname_r");
  pty.port = name.data();
  return pty;
}

}  // namespace test_support
