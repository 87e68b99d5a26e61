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

HistoryWriter::HistoryWriter(History& history, Committed committed, Outbox outbox)
    : history_(history),
      committed_(std::move(committed)),
      outbox_(std::move(outbox)),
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
      wake = true;  // the committer starts its gathering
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
  return finishing_ || hurried_ || queue_.size() >= kGather || now >= oldest_queued_ + kGatherFor;
}

void HistoryWriter::commit_loop() {
  pthread_setname_np(pthread_self(), "history");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      queued_cv_.wait(lock, [this] { return finishing_ || !queue_.empty(); });
    }
    if (queue_.empty()) break;
    queued_cv_.wait_until(lock, oldest_queued_ + kGatherFor, [this] { return due(Clock::now()); });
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
    lock.unlock();
    committed_(commit(std::move(batch)));
    lock.lock();
  }
}

std::vector<MqttMessage> HistoryWriter::messages(std::vector<CallReport>& batch,
                                                 const std::vector<std::int64_t>& record_ids,
                                                 const std::vector<std::int64_t>& alarm_ids,
                                                 std::vector<std::size_t>& from) const {
  std::vector<MqttMessage> out;
  from.clear();
  std::size_t record = 0;
  std::size_t alarm = 0;
  for (std::size_t k = 0; k < batch.size(); ++k) {
    CallReport& report = batch[k];
    // a report's record event is its row's; its alarm events are its alarm changes'
    std::vector<std::int64_t> changes;
    for (const AlarmRow& row : report.alarms) {
      const std::int64_t id = alarm < alarm_ids.size() ? alarm_ids[alarm] : 0;
      ++alarm;
      if (row.change) changes.push_back(id);
    }
    std::int64_t row_id = 0;
    if (report.row) row_id = record < record_ids.size() ? record_ids[record] : 0;
    if (report.row) ++record;
    std::size_t change = 0;
    bool own_record = report.row.has_value();
    for (Event& e : report.events) {
      auto* record_event = std::get_if<RecordEvent>(&e);
      auto* alarm_event = std::get_if<AlarmEvent>(&e);
      if (record_event != nullptr && !record_event->restored && own_record) {
        record_event->seq = row_id;
        own_record = false;
      } else if (alarm_event != nullptr && change < changes.size()) {
        alarm_event->seq = changes[change++];
      }
      if (!outbox_.message) continue;
      if (auto m = outbox_.message(e)) {
        out.push_back(std::move(*m));
        from.push_back(k);
      }
    }
  }
  return out;
}

CommittedReports HistoryWriter::commit(std::vector<CallReport> batch) {
  CommittedReports c;
  c.reports = std::move(batch);
  c.errors.resize(c.reports.size());
  HistoryBatch writes;
  std::vector<std::size_t> record_from, alarm_from, message_from;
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
  if (writes.records.empty() && writes.alarms.empty() &&
      messages(c.reports, {}, {}, message_from).empty()) {
    return c;
  }
  if (outbox_.message) {
    writes.messages = [&](const std::vector<std::int64_t>& record_ids,
                          const std::vector<std::int64_t>& alarm_ids) {
      return messages(c.reports, record_ids, alarm_ids, message_from);
    };
  }
  // Looked at once a commit, as a save did before it went to the file.
  std::optional<std::string> notice;
  std::optional<std::string> reopen_refused;
  try {
    notice = history_.reopen_if_replaced();
  } catch (const HistoryError& e) {
    reopen_refused = e.what();
  }
  SavedBatch saved = history_.save_batch(writes);
  // a refused batch's events carry no seq
  if (!saved.saved) messages(c.reports, {}, {}, message_from);
  // the errors of the batch's first report with writes tell of the file first
  std::size_t first = c.reports.size();
  for (const auto* from : {&record_from, &alarm_from, &message_from}) {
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
  refused(message_from, saved.refused_messages);
  // the report that found the file refused is told so in place of its first refusal
  if (reopen_refused && !c.errors[first].empty()) c.errors[first].front() = *reopen_refused;
  if (saved.saved && outbox_.stored && !saved.messages.empty()) {
    outbox_.stored(std::move(saved.messages));
  }
  return c;
}
