// A stop request for the runner: set once, from any thread, and every wait of the runner's
// threads ends at once when it comes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class StopSignal {
 public:
  using Clock = std::chrono::steady_clock;

  void request() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      requested_ = true;
    }
    changed_.notify_all();
  }

  bool requested() const { return requested_.load(); }

  // Waits until the time; false when a stop came first.
  bool wait_until(Clock::time_point when) {
    if (when <= Clock::now()) return !requested();
    std::unique_lock<std::mutex> lock(mutex_);
    return !changed_.wait_until(lock, when, [this] { return requested(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Set under mutex_, for the wait; read without it when the time has passed already.
  std::atomic<bool> requested_{false};
};
