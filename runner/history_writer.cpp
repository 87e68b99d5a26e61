// The history writer: each commit takes every record queued since the last one (up to a bound),
// so that many lines cost one transaction; a record's events go out only once it is in the
// database, so that whatever smdhost has reported survives it being killed. Committing and
// releasing are threads of their own, so that the next batch is written while the last one goes
// out under the device lock.
#include "runner/history_writer.h"

#include <pthread.h>

#include <algorithm>
#include <iterator>
#include <utility>

HistoryWriter::HistoryWriter(History& history, DeviceMutex& devices, EventSink& sink)
    : history_(history),
      devices_(devices),
      sink_(sink),
      committer_([this] { commit_loop(); }),
      releaser_([this] { release_loop(); }) {
  devices_.set_unlock_hooks([this] { release_committed(); }, [this] { wake(); });
}

HistoryWriter::~HistoryWriter() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
  }
  queued_cv_.notify_one();
  committer_.join();
  releaser_.join();
  devices_.set_unlock_hooks(nullptr, nullptr);
}

std::uint64_t HistoryWriter::submit(Save save, std::uint64_t after) {
  std::string output = devices_.take_output();
  if (!save.row && save.events.empty() && output.empty()) return after;
  std::uint64_t ticket;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Queued{std::move(save), std::move(output)});
    ticket = ++submitted_;
  }
  wake_committer_ = true;
  return ticket;
}

std::uint64_t HistoryWriter::submit_output(std::uint64_t after) {
  if (!devices_.holds_output()) return after;
  return submit(Save{}, after);
}

void HistoryWriter::wait_released(std::uint64_t ticket) {
  if (released(ticket)) return;
  std::unique_lock<std::mutex> lock(mutex_);
  released_cv_.wait(lock, [&] { return released(ticket); });
}

void HistoryWriter::commit_loop() {
  pthread_setname_np(pthread_self(), "history");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queued_cv_.wait(lock, [this] { return !queue_.empty() || finishing_; });
    if (queue_.empty()) break;
    // taken whole when it fits, so that the hand-overs meanwhile wait for no copying, and the
    // queue keeps room for as many
    std::vector<Queued> batch;
    if (queue_.size() <= kMaxBatch) {
      batch.swap(queue_);
      queue_.reserve(batch.size());
    } else {
      const auto taken = static_cast<std::ptrdiff_t>(kMaxBatch);
      batch.assign(std::make_move_iterator(queue_.begin()),
                   std::make_move_iterator(queue_.begin() + taken));
      queue_.erase(queue_.begin(), queue_.begin() + taken);
    }
    taken_ += batch.size();
    const std::uint64_t last = taken_;
    lock.unlock();
    Committed committed = commit(std::move(batch), last);
    lock.lock();
    committed_.push_back(std::move(committed));
    committed_upto_ = last;
    // an awake releaser looks again within kReleaseAfter
    const bool wake = releaser_idle_;
    releaser_idle_ = false;
    if (wake) {
      lock.unlock();
      committed_cv_.notify_one();
      lock.lock();
    }
  }
  committer_done_ = true;
  releaser_idle_ = false;
  committed_cv_.notify_one();
}

HistoryWriter::Committed HistoryWriter::commit(std::vector<Queued> batch, std::uint64_t last) {
  Committed c;
  c.batch = std::move(batch);
  c.last = last;
  const bool any = std::any_of(c.batch.begin(), c.batch.end(),
                               [](const Queued& q) { return q.save.row.has_value(); });
  if (!any) return c;
  // Looked at once a commit, as a save did before it went to the file.
  try {
    c.notice = history_.reopen_if_replaced();
  } catch (const HistoryError& e) {
    c.reopen_refused = e.what();
  }
  // The record that found the file refused is not saved; the ones after it try the path.
  std::vector<RecordRow> rows;
  for (const Queued& q : c.batch) {
    if (q.save.row) rows.push_back(*q.save.row);
  }
  const std::size_t first = c.reopen_refused ? 1 : 0;
  c.refused.assign(rows.size(), std::string());
  if (c.reopen_refused) c.refused[0] = *c.reopen_refused;
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(first));
  std::vector<std::int64_t> ids;
  const std::vector<std::string> refused = history_.save_records(rows, &ids);
  std::copy(refused.begin(), refused.end(), c.refused.begin() + static_cast<std::ptrdiff_t>(first));
  // each saved record's event carries its row id, which its MQTT message names as seq
  std::size_t next = 0;
  for (std::size_t k = 0; k < c.batch.size() && !ids.empty(); ++k) {
    Save& save = c.batch[k].save;
    if (!save.row) continue;
    if (next++ < first) continue;
    const std::int64_t id = ids[next - 1 - first];
    for (Event& e : save.events) {
      if (e.kind == Event::Kind::record) {
        e.seq = id;
        break;
      }
    }
  }
  return c;
}

void HistoryWriter::release_loop() {
  pthread_setname_np(pthread_self(), "history:out");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (committed_.empty() && !committer_done_) {
      releaser_idle_ = true;
      committed_cv_.wait(lock, [this] { return !releaser_idle_; });
    }
    if (committed_.empty() && committer_done_) break;
    // The holders of a busy device lock release what is committed at the end of their holds;
    // the lock is taken here only for what none of them has released after a while.
    const std::uint64_t target = committed_upto_;
    if (!committer_done_) {
      committed_cv_.wait_for(lock, kReleaseAfter, [this] { return committer_done_; });
    }
    if (released_.load() < target || (committer_done_ && !committed_.empty())) {
      lock.unlock();
      { const DeviceLock devices(devices_); }
      lock.lock();
    }
  }
}

void HistoryWriter::release_committed() {
  if (committed_upto_.load() == released_.load()) return;
  std::deque<Committed> ready;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ready.swap(committed_);
  }
  if (ready.empty()) return;
  for (Committed& c : ready) release(c);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    released_ = ready.back().last;
  }
  wake_waiters_ = true;
}

void HistoryWriter::wake() {
  if (wake_committer_.exchange(false)) queued_cv_.notify_one();
  if (wake_waiters_.exchange(false)) released_cv_.notify_all();
}

void HistoryWriter::release(Committed& c) {
  std::size_t record = 0;  // of the batch's records, the one in hand
  for (Queued& q : c.batch) {
    Save& save = q.save;
    devices_.put_output(q.output);
    for (const Event& e : save.events) sink_.on_event(e);
    if (!save.row) continue;
    const auto error = [&](const std::string& cause) {
      save.error.cause = "history: " + cause;
      sink_.on_event(save.error);
    };
    if (record == 0 && c.notice) error(*c.notice);
    if (!c.refused[record].empty()) error(c.refused[record]);
    ++record;
  }
}
