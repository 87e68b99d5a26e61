// The outbox without history: a bounded queue in memory that drops what has waited longest when it
// is full, and counts by seq the records and alarms it dropped.
#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "runner/mqtt/mqtt_outbox.h"

namespace {

// The seqs of one kind of message dropped, as runs ("3-9, 12"): a drop takes the oldest message not
// handed out, so the seqs come in rising order.
class SeqRuns {
 public:
  void add(std::int64_t seq) {
    if (!runs_.empty() && runs_.back().second + 1 == seq) {
      runs_.back().second = seq;
    } else {
      runs_.emplace_back(seq, seq);
    }
  }
  void describe(std::string& out, const char* kind) const {
    if (runs_.empty()) return;
    out += out.empty() ? "" : ", ";
    out += std::string(kind) + " seq ";
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      if (i != 0) out += ", ";
      out += std::to_string(runs_[i].first);
      if (runs_[i].second != runs_[i].first) out += "-" + std::to_string(runs_[i].second);
    }
  }

 private:
  std::vector<std::pair<std::int64_t, std::int64_t>> runs_;
};

// How many messages were dropped, and which records and alarms among them.
class DropTally {
 public:
  void add(const MqttMessage& m) {
    ++count_;
    if (m.seq != 0) (m.alarm ? alarms_ : records_).add(m.seq);
  }
  MqttDrops take() {
    MqttDrops drops{count_, {}};
    records_.describe(drops.which, "records");
    alarms_.describe(drops.which, "alarms");
    *this = {};
    return drops;
  }

 private:
  long long count_ = 0;
  SeqRuns records_;
  SeqRuns alarms_;
};

class MemoryOutbox : public MqttOutbox {
 public:
  explicit MemoryOutbox(std::size_t limit) : limit_(limit) {}

  void append(MqttMessage message) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    message.id = ++last_id_;
    if (queue_.size() >= limit_) drop_one();
    queue_.push_back(std::move(message));
  }

  std::vector<MqttMessage> next(std::size_t limit) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<MqttMessage> out;
    for (auto it = first_after(handed_out_); it != queue_.end() && out.size() < limit; ++it) {
      out.push_back(*it);
    }
    if (!out.empty()) handed_out_ = out.back().id;
    ever_handed_out_ = std::max(ever_handed_out_, handed_out_);
    return out;
  }

  bool acknowledge(std::int64_t id, bool) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    while (!queue_.empty() && queue_.front().id <= id) queue_.pop_front();
    acknowledged_ = std::max(acknowledged_, id);
    handed_out_ = std::max(handed_out_, acknowledged_);
    return true;
  }

  void rewind() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    handed_out_ = acknowledged_;
  }

  MqttDrops take_drops() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    return dropped_.take();
  }

  // A QoS 0 message not acknowledged was never written whole: libmosquitto acknowledges it once
  // written.
  MqttStopDrops drop_waiting() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    DropTally unsent, unacknowledged;
    for (const MqttMessage& m : queue_) {
      (m.qos > 0 && m.id <= ever_handed_out_ ? unacknowledged : unsent).add(m);
    }
    queue_.clear();
    return {unsent.take(), unacknowledged.take()};
  }

 private:
  std::deque<MqttMessage>::iterator first_after(std::int64_t id) {
    return std::upper_bound(queue_.begin(), queue_.end(), id,
                            [](std::int64_t i, const MqttMessage& m) { return i < m.id; });
  }

  // A message once handed out may have reached the broker, its acknowledgement lost with the
  // connection: the oldest one never handed out goes first, so that a drop is never delivered.
  void drop_one() {
    auto victim = first_after(ever_handed_out_);
    if (victim == queue_.end()) victim = queue_.begin();
    dropped_.add(*victim);
    queue_.erase(victim);
  }

  const std::size_t limit_;
  std::mutex mutex_;
  std::deque<MqttMessage> queue_;  // by id
  std::int64_t last_id_ = 0;
  std::int64_t handed_out_ = 0;
  std::int64_t ever_handed_out_ = 0;
  std::int64_t acknowledged_ = 0;
  DropTally dropped_;
};

}  // namespace

std::unique_ptr<MqttOutbox> make_memory_outbox(std::size_t limit) {
  return std::make_unique<MemoryOutbox>(limit);
}
