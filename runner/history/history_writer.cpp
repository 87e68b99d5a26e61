// The history writer: each commit takes every report queued since the last one (up to a bound),
// so that many lines cost one transaction; the reports go on only once their records are in the
// database, so that whatever smdhost has reported survives it being killed. Committing is a thread
// of its own, so that the next batch is written while the last one goes out.
#include "runner/history/history_writer.h"

#include <pthread.h>

#include <algorithm>
#include <iterator>
#include <utility>

using Clock = std::chrono::steady_clock;

HistoryWriter::HistoryWriter(History& history, Committed committed, Outbox outbox,
                             std::chrono::milliseconds gather_for)
    : history_(history),
      committed_(std::move(committed)),
      outbox_(std::move(outbox)),
      gather_for_(gather_for),
      committer_([this] { commit_loop(); }) {}

HistoryWriter::~HistoryWriter() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
  }
  queued_cv_.notify_one();
  committer_.join();
}

void HistoryWriter::queue(CallReport report) {
  bool wake = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) {
      oldest_queued_ = Clock::now();
      idle_ = !committing_ && oldest_queued_ >= last_commit_ + gather_for_;
      wake = true;  // the committer starts its gathering, or commits
    }
    queue_.push_back(std::move(report));
    wake = wake || queue_.size() == kGather;
  }
  if (wake) queued_cv_.notify_one();
}

void HistoryWriter::hurry() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    hurried_ = true;
  }
  queued_cv_.notify_one();
}

bool HistoryWriter::due(Clock::time_point now) const {
  if (queue_.empty()) return false;
  return finishing_ || hurried_ || idle_ || queue_.size() >= kGather ||
         now >= oldest_queued_ + gather_for_;
}

void HistoryWriter::commit_loop() {
  pthread_setname_np(pthread_self(), "history");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      queued_cv_.wait(lock, [this] { return finishing_ || !queue_.empty(); });
    }
    if (queue_.empty()) break;
    queued_cv_.wait_until(lock, oldest_queued_ + gather_for_, [this] { return due(Clock::now()); });
    // taken whole when it fits, so that the reports meanwhile wait for no copying, and the
    // queue keeps room for as many
    std::vector<CallReport> batch;
    if (queue_.size() <= kMaxBatch) {
      batch.swap(queue_);
      queue_.reserve(batch.size());
      hurried_ = false;
    } else {
      const auto taken = static_cast<std::ptrdiff_t>(kMaxBatch);
      batch.assign(std::make_move_iterator(queue_.begin()),
                   std::make_move_iterator(queue_.begin() + taken));
      queue_.erase(queue_.begin(), queue_.begin() + taken);
    }
    idle_ = false;
    committing_ = true;
    lock.unlock();
    committed_(commit(std::move(batch)));
    lock.lock();
    committing_ = false;
    last_commit_ = Clock::now();
  }
}

std::vector<HistoryWriter::SeqOf> HistoryWriter::seqs_of(std::vector<CallReport>& batch) {
  std::vector<SeqOf> out;
  std::size_t record = 0;
  std::size_t alarm = 0;
  for (CallReport& report : batch) {
    // a report's record event is its row's; its alarm events are its alarm changes'
    std::vector<std::size_t> changes;
    for (const AlarmRow& row : report.alarms) {
      if (row.change) changes.push_back(alarm);
      ++alarm;
    }
    std::size_t change = 0;
    bool own_record = report.row.has_value();
    for (Event& e : report.events) {
      auto* record_event = std::get_if<RecordEvent>(&e);
      auto* alarm_event = std::get_if<AlarmEvent>(&e);
      if (record_event != nullptr && !record_event->restored && own_record) {
        out.push_back(SeqOf{&e, &record_event->seq, OutboxRow::Takes::record_id, record});
        own_record = false;
      } else if (alarm_event != nullptr && change < changes.size()) {
        out.push_back(SeqOf{&e, &alarm_event->seq, OutboxRow::Takes::alarm_id, changes[change++]});
      }
    }
    if (report.row) ++record;
  }
  return out;
}

CommittedReports HistoryWriter::commit(std::vector<CallReport> batch) {
  CommittedReports c;
  c.reports = std::move(batch);
  c.errors.resize(c.reports.size());
  HistoryBatch writes;
  std::vector<std::size_t> record_from, alarm_from, outbox_from;
  for (std::size_t k = 0; k < c.reports.size(); ++k) {
    const CallReport& report = c.reports[k];
    if (report.row) {
      writes.records.push_back(*report.row);
      record_from.push_back(k);
    }
    for (const AlarmRow& row : report.alarms) {
      writes.alarms.push_back(row);
      alarm_from.push_back(k);
    }
  }
  const std::vector<SeqOf> seqs = seqs_of(c.reports);
  // each event's row is made here, before the transaction, once
  if (outbox_.row) {
    auto seq = seqs.begin();
    for (std::size_t k = 0; k < c.reports.size(); ++k) {
      for (Event& e : c.reports[k].events) {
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
    *s.seq = s.row < ids.size() ? ids[s.row] : 0;
  }
  // the errors of the batch's first report with writes tell of the file first
  std::size_t first = c.reports.size();
  for (const auto* from : {&record_from, &alarm_from, &outbox_from}) {
    if (!from->empty()) first = std::min(first, from->front());
  }
  if (notice) c.errors[first].push_back(*notice);
  if (!saved.rollups_refused.empty()) c.errors[first].push_back(saved.rollups_refused);
  const auto refused = [&](const std::vector<std::size_t>& from,
                           const std::vector<std::string>& why) {
    for (std::size_t i = 0; i < from.size() && i < why.size(); ++i) {
      c.errors[from[i]].push_back(why[i]);
    }
  };
  refused(record_from, saved.refused_records);
  refused(alarm_from, saved.refused_alarms);
  refused(outbox_from, saved.refused_outbox);
  // the report that found the file refused is told so in place of its first refusal
  if (reopen_refused && !c.errors[first].empty()) c.errors[first].front() = *reopen_refused;
  if (saved.saved && outbox_.stored && !saved.outbox.empty()) {
    outbox_.stored(std::move(saved.outbox));
  }
  return c;
}
