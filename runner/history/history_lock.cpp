// The history's lock file, taken with flock before SQLite opens the database: SQLite's own POSIX
// locks are dropped by any close of the file in the process and cannot tell who holds them.
#include "runner/history/history_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace {

// Tries at a lock file that holders letting go keep removing under us.
constexpr int kAttempts = 100;
// How long a holder may take from locking the file to writing its pid into it.
constexpr std::chrono::milliseconds kPidWait{1000};

bool same_file(int fd, const std::string& path) {
  struct stat held {};
  struct stat at_path {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &at_path) == 0 &&
         held.st_dev == at_path.st_dev && held.st_ino == at_path.st_ino;
}

// The pid in the lock file, if it names a live process; else 0.
pid_t live_pid(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (end == text || pid <= 0 || pid > INT_MAX) return 0;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return 0;
  return static_cast<pid_t>(pid);
}

// A holder writes its pid just after it takes the lock, and the pid a holder left when it died
// names no live process: either way the pid to tell comes a moment later.
pid_t holder_pid(int fd) {
  const auto until = std::chrono::steady_clock::now() + kPidWait;
  for (;;) {
    const pid_t pid = live_pid(fd);
    if (pid != 0 || std::chrono::steady_clock::now() >= until) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The lock holds without the pid; only a second smdhost's message would lack it.
void write_pid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0) return;
  const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
  static_cast<void>(written);
}

}  // namespace

HistoryLock::HistoryLock(const std::string& history_path) : path_(history_path + ".lock") {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Not through a link: the file is truncated once locked.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path_);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) {
        const pid_t pid = holder_pid(fd);
        ::close(fd);
        throw InUse(pid);
      }
      ::close(fd);
      throw std::system_error(err, std::generic_category(), path_);
    }
    // A holder letting go removes the file before it unlocks it: a lock on a file that is no
    // longer at the path keeps nobody out.
    if (same_file(fd, path_)) {
      fd_ = fd;
      write_pid(fd_);
      return;
    }
    ::close(fd);
  }
  throw std::system_error(EAGAIN, std::generic_category(), path_);
}

HistoryLock::~HistoryLock() {
  if (still_held()) ::unlink(path_.c_str());
  ::close(fd_);
}

bool HistoryLock::still_held() const { return same_file(fd_, path_); }
