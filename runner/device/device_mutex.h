// The one lock around every call into a device and every event, so that the plug-in is called
// from one thread at a time and what a call prints keeps its place among the events.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "runner/output/stdout_batch.h"

class DeviceMutex {
 public:
  // With output, standard output is held while the lock is taken, so that what one call into a
  // device makes goes out together when the call ends.
  explicit DeviceMutex(StdoutBatch* output) : output_(output) {}
  DeviceMutex(const DeviceMutex&) = delete;
  DeviceMutex& operator=(const DeviceMutex&) = delete;

  void lock() {
    contenders_.fetch_add(1);
    mutex_.lock();
    if (output_ != nullptr) output_->hold();
  }
  void unlock() {
    if (before_unlock_) before_unlock_();
    if (output_ != nullptr) output_->release();
    mutex_.unlock();
    contenders_.fetch_sub(1);
    if (after_unlock_) after_unlock_();
  }
  // Whether no thread holds the lock or waits for it: the devices pause.
  bool idle() const { return contenders_.load() == 0; }

  // before runs under the lock at the end of every hold, whoever holds it, so that work waiting
  // for the lock (the history's releases) is done by the holders of a busy lock instead of a
  // waiter; after runs once the lock is let go, for what need not hold it up (waking other
  // threads). Set before the lock is used by more than one thread.
  void set_unlock_hooks(std::function<void()> before, std::function<void()> after) {
    before_unlock_ = std::move(before);
    after_unlock_ = std::move(after);
  }

  // What standard output holds so far under the lock, taken out to go later; and put back, in
  // its place among what the holder writes. The caller holds the lock.
  std::string take_output() { return output_ != nullptr ? output_->take_held() : std::string(); }
  bool holds_output() const { return output_ != nullptr && output_->holds(); }
  void put_output(const std::string& bytes) {
    if (output_ != nullptr) output_->put_held(bytes);
  }

 private:
  std::mutex mutex_;
  std::atomic<int> contenders_{0};  // holding the lock or waiting for it
  StdoutBatch* output_;
  std::function<void()> before_unlock_;
  std::function<void()> after_unlock_;
};

using DeviceLock = std::lock_guard<DeviceMutex>;
