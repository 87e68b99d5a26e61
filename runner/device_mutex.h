// The one lock around every call into a device and every event, so that the plug-in is called
// from one thread at a time and what a call prints keeps its place among the events.
#pragma once

#include <mutex>

#include "runner/stdout_batch.h"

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

 private:
  std::mutex mutex_;
  StdoutBatch* output_;
};

using DeviceLock = std::lock_guard<DeviceMutex>;
