// A stop request for the runner: set once, from any thread, and every wait of the runner's
// threads ends at once when it comes, those on the lines' ports through a descriptor.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>

class StopSignal {
 public:
  using Clock = std::chrono::steady_clock;

  StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~StopSignal() { ::close(fd_); }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void request() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      requested_ = true;
    }
    changed_.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
  }

  bool requested() const { return requested_.load(); }
  // Readable from the stop on.
  int fd() const { return fd_; }

  // Waits until the time; false when a stop came first.
  bool wait_until(Clock::time_point when) {
    if (when <= Clock::now()) return !requested();
    std::unique_lock<std::mutex> lock(mutex_);
    return !changed_.wait_until(lock, when, [this] { return requested(); });
  }

 private:
  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Set under mutex_, for the wait; read without it when the time has passed already.
  std::atomic<bool> requested_{false};
};
