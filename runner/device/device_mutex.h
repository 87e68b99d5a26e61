// The lock around every call into a device, so that the plug-in is called from one thread at a
// time, and around what those calls print, so that it keeps its place among the events: the
// sinks that write standard output run under it too.
#pragma once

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
    mutex_.lock();
    if (output_ != nullptr) output_->hold();
  }
  void unlock() {
    if (output_ != nullptr) output_->release();
    mutex_.unlock();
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
  StdoutBatch* output_;
};

using DeviceLock = std::lock_guard<DeviceMutex>;
