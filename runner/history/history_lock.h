// The side lock file that keeps a history to one smdhost at a time: FILE.lock beside it, held
// with flock and holding the holder's pid, so that a second smdhost can say who has it.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>

class HistoryLock {
 public:
  // Another process holds the lock; pid is 0 when it could not be told.
  class InUse : public std::runtime_error {
   public:
    explicit InUse(pid_t holder) : std::runtime_error("in use"), pid(holder) {}
    pid_t pid;
  };

  // Takes the lock of the history at history_path. Throws InUse, or std::system_error when the
  // lock file cannot be made or locked.
  explicit HistoryLock(const std::string& history_path);
  // Removes the lock file if it is still the one this holds, then lets it go.
  ~HistoryLock();
  HistoryLock(const HistoryLock&) = delete;
  HistoryLock& operator=(const HistoryLock&) = delete;

  // The lock file at the path is still the one this holds (it may have been removed or replaced).
  bool still_held() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};
