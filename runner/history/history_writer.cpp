// The history writer: each commit takes every record queued since the last one (up to a bound),
// so that many lines cost one transaction; a record's events go out only once it is in the
// database, so that whatever smdhost has reported survives it being killed. Committing and
// releasing are threads of their own, so that the next batch is written while the last one goes
// out under the device lock.
#include "runner/history/history_writer.h"

#include <pthread.h>

#include <algorithm>
#include <iterator>
#include <utility>

HistoryWriter::HistoryWriter(History& history, DeviceMutex& devices, EventSink& sink, Outbox outbox)
    : history_(history),
      devices_(devices),
      sink_(sink),
      outbox_(std::move(outbox)),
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
  if (!save.row && save.alarms.empty() && save.events.empty() && output.empty()) return after;
  std::uint64_t ticket;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Queued{std::move(save), std::move(output)});
    queued_ = queue_.size();
    ticket = ++submitted_;
  }
  return ticket;
}

std::uint64_t HistoryWriter::submit_output(std::uint64_t after) {
  if (!devices_.holds_output()) return after;
  return submit(Save{}, after);
}

void HistoryWriter::wait_released(std::uint64_t ticket) {
  if (released(ticket)) return;
  std::unique_lock<std::mutex> lock(mutex_);
  ++waiting_;
  // what it waits for is committed now, gathered or not
  queued_cv_.notify_one();
  // a line held up by its last hand-over has it released as soon as it is committed
  if (committed_upto_.load() >= ticket) {
    releaser_idle_ = false;
    committed_cv_.notify_one();
  }
  released_cv_.wait(lock, [&] { return released(ticket); });
  --waiting_;
}

void HistoryWriter::commit_loop() {
  pthread_setname_np(pthread_self(), "history");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queued_cv_.wait(lock, [this] {
      if (finishing_) return true;
      if (queue_.empty()) return false;
      return waiting_ > 0 || queue_.size() >= kGather || devices_.idle();
    });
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
    queued_ = queue_.size();
    taken_ += batch.size();
    const std::uint64_t last = taken_;
    lock.unlock();
    Committed committed = commit(std::move(batch), last);
    lock.lock();
    committed_.push_back(std::move(committed));
    committed_upto_ = last;
    // an awake releaser looks again within kReleaseAfter, unless a line waits for it
    const bool wake = releaser_idle_ || waiting_ > 0;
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

std::vector<HistoryWriter::SeqOf> HistoryWriter::seqs_of(std::vector<Queued>& batch) {
  std::vector<SeqOf> out;
  std::size_t record = 0;
  std::size_t alarm = 0;
  for (Queued& q : batch) {
    Save& save = q.save;
    std::vector<std::size_t> changes;
    for (const AlarmRow& row : save.alarms) {
      if (row.change) changes.push_back(alarm);
      ++alarm;
    }
    bool own_record = save.row.has_value();
    std::size_t change = 0;
    for (Event& e : save.events) {
      if (e.kind == Event::Kind::record && !e.restored && own_record) {
        out.push_back(SeqOf{&e, OutboxRow::Takes::record_id, record});
        own_record = false;
      } else if (e.kind == Event::Kind::alarm && change < changes.size()) {
        out.push_back(SeqOf{&e, OutboxRow::Takes::alarm_id, changes[change++]});
      }
    }
    if (save.row) ++record;
  }
  return out;
}

HistoryWriter::Committed HistoryWriter::commit(std::vector<Queued> batch, std::uint64_t last) {
  Committed c;
  c.batch = std::move(batch);
  c.last = last;
  c.errors.resize(c.batch.size());
  HistoryBatch writes;
  std::vector<std::size_t> record_from, alarm_from, outbox_from;
  for (std::size_t k = 0; k < c.batch.size(); ++k) {
    const Save& save = c.batch[k].save;
    if (save.row) {
      writes.records.push_back(*save.row);
      record_from.push_back(k);
    }
    for (const AlarmRow& row : save.alarms) {
      writes.alarms.push_back(row);
      alarm_from.push_back(k);
    }
  }
  const std::vector<SeqOf> seqs = seqs_of(c.batch);
  // each event's row is made here, before the transaction, once
  if (outbox_.row) {
    auto seq = seqs.begin();
    for (std::size_t k = 0; k < c.batch.size(); ++k) {
      for (Event& e : c.batch[k].save.events) {
        const bool takes_seq = seq != seqs.end() && seq->event == &e;
        std::optional<OutboxRow> row = outbox_.row(e, takes_seq);
        if (takes_seq) {
          if (row) {
            row->takes = seq->takes;
            row->row = seq->row;
          }
          ++seq;
        }
        if (!row) continue;
        writes.outbox.push_back(std::move(*row));
        outbox_from.push_back(k);
      }
    }
  }
  if (writes.records.empty() && writes.alarms.empty() && writes.outbox.empty()) return c;
  // Looked at once a commit, as a save did before it went to the file.
  std::optional<std::string> notice;
  std::optional<std::string> reopen_refused;
  try {
    notice = history_.reopen_if_replaced();
  } catch (const HistoryError& e) {
    reopen_refused = e.what();
  }
  SavedBatch saved = history_.save_batch(std::move(writes));
  // a refused batch's events carry no seq
  for (const SeqOf& s : seqs) {
    const auto& ids = s.takes == OutboxRow::Takes::record_id ? saved.record_ids : saved.alarm_ids;
    s.event->seq = s.row < ids.size() ? ids[s.row] : 0;
  }
  // the errors of the batch's first hand-over with writes tell of the file first
  std::size_t first = c.batch.size();
  for (const auto* from : {&record_from, &alarm_from, &outbox_from}) {
    if (!from->empty()) first = std::min(first, from->front());
  }
  if (notice) c.errors[first].push_back(*notice);
  const auto refused = [&](const std::vector<std::size_t>& from,
                           const std::vector<std::string>& why) {
    for (std::size_t i = 0; i < from.size() && i < why.size(); ++i) {
      c.errors[from[i]].push_back(why[i]);
    }
  };
  refused(record_from, saved.refused_records);
  refused(alarm_from, saved.refused_alarms);
  refused(outbox_from, saved.refused_outbox);
  // the hand-over that found the file refused is told so in place of its first refusal
  if (reopen_refused && !c.errors[first].empty()) c.errors[first].front() = *reopen_refused;
  if (saved.saved && outbox_.stored && !saved.outbox.empty()) {
    outbox_.stored(std::move(saved.outbox));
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
    if (!committer_done_ && waiting_ == 0) {
      committed_cv_.wait_for(lock, kReleaseAfter,
                             [this] { return committer_done_ || waiting_ > 0; });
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
  const std::size_t queued = queued_.load();
  if (queued != 0 && (queued >= kGather || devices_.idle())) {
    // taken, so that the committer cannot be between its look at the devices and its wait
    { const std::lock_guard<std::mutex> lock(mutex_); }
    queued_cv_.notify_one();
  }
  if (wake_waiters_.exchange(false)) released_cv_.notify_all();
}

void HistoryWriter::release(Committed& c) {
  for (std::size_t k = 0; k < c.batch.size(); ++k) {
    Save& save = c.batch[k].save;
    devices_.put_output(c.batch[k].output);
    for (const Event& e : save.events) sink_.on_event(e);
    // only a hand-over that writes is given errors, and each of those is a device's, with its maker
    if (!save.error) continue;
    for (const std::string& cause : c.errors[k]) sink_.on_event(save.error("history: " + cause));
  }
}
