// The history's readers in this process and the cut of its write-ahead log: a cut waits for the
// reads under way to end and holds new ones back meanwhile, so that no read of this process keeps
// the log from starting again, however long the scheduler keeps a reader from running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

class HistoryReadGate {
 public:
  // The gate of the file with that device and inode, shared by whoever asks for it.
  static std::shared_ptr<HistoryReadGate> of(dev_t device, ino_t inode);

  // One short read: waits while a cut is on, and is counted until it ends.
  class Read {
   public:
    explicit Read(HistoryReadGate& gate);
    ~Read();
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;

   private:
    HistoryReadGate& gate_;
  };

  // A cut: new reads wait until it ends; quiet() says whether the reads under way ended within
  // the bound.
  class Cut {
   public:
    Cut(HistoryReadGate& gate, std::chrono::milliseconds bound);
    ~Cut();
    Cut(const Cut&) = delete;
    Cut& operator=(const Cut&) = delete;
    bool quiet() const { return quiet_; }

   private:
    HistoryReadGate& gate_;
    bool quiet_ = false;
  };

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int reads_ = 0;
  bool cutting_ = false;
};
