// The gates of the history files this process reads, one a file, and the waits of reads and cuts.
#include "runner/history/history_read_gate.h"

#include <map>
#include <utility>

std::shared_ptr<HistoryReadGate> HistoryReadGate::of(dev_t device, ino_t inode) {
  static std::mutex mutex;
  static std::map<std::pair<dev_t, ino_t>, std::weak_ptr<HistoryReadGate>> gates;
  const std::lock_guard<std::mutex> lock(mutex);
  // the gates of files no one uses any longer go
  for (auto it = gates.begin(); it != gates.end();) {
    it = it->second.expired() ? gates.erase(it) : std::next(it);
  }
  std::weak_ptr<HistoryReadGate>& kept = gates[{device, inode}];
  std::shared_ptr<HistoryReadGate> gate = kept.lock();
  if (!gate) {
    gate = std::make_shared<HistoryReadGate>();
    kept = gate;
  }
  return gate;
}

HistoryReadGate::Read::Read(HistoryReadGate& gate) : gate_(gate) {
  std::unique_lock<std::mutex> lock(gate_.mutex_);
  gate_.changed_.wait(lock, [this] { return !gate_.cutting_; });
  ++gate_.reads_;
}

HistoryReadGate::Read::~Read() {
  {
    const std::lock_guard<std::mutex> lock(gate_.mutex_);
    --gate_.reads_;
  }
  gate_.changed_.notify_all();
}

HistoryReadGate::Cut::Cut(HistoryReadGate& gate, std::chrono::milliseconds bound) : gate_(gate) {
  std::unique_lock<std::mutex> lock(gate_.mutex_);
  gate_.cutting_ = true;
  quiet_ = gate_.changed_.wait_for(lock, bound, [this] { return gate_.reads_ == 0; });
}

HistoryReadGate::Cut::~Cut() {
  {
    const std::lock_guard<std::mutex> lock(gate_.mutex_);
    gate_.cutting_ = false;
  }
  gate_.changed_.notify_all();
}
