// The history's writer: the records of the device calls' reports, committed in groups by one
// thread outside the device lock; each committed group goes on, with what the history refused of
// it, to whoever releases the reports (smdhost: the release order).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runner/output/events.h"
#include "runner/history/history.h"

// What one device call reports: its record, if it saved one, its alarm changes, its events and
// what it printed. While an earlier report waits, a call reports what it made even without a
// record, so that everything keeps the order of the calls.
struct CallReport {
  std::optional<RecordRow> row;
  // The changes to the device's alarm state; the changes are those of its alarm events, in
  // order, whose seq they give.
  std::vector<AlarmRow> alarms;
  // The call's events, in order.
  std::vector<Event> events;
  // Makes the device's error event with a cause (the history's), for a refused save and for a
  // notice about the history; called under the device lock, only when there is one to tell.
  std::function<ErrorEvent(Fault cause)> error;
  // What the call printed, to go out in its place before its events.
  std::string printed;
};

// Reports after their commit, in the order they were queued, with the history's errors of each
// (a notice about the file, what it refused).
struct CommittedReports {
  std::vector<CallReport> reports;
  std::vector<std::vector<std::string>> errors;
};

class HistoryWriter {
 public:
  // The most records one transaction takes.
  static constexpr std::size_t kMaxBatch = 1000;
  // When the committer commits: once kGather reports are queued, once the oldest of them has
  // waited kGatherFor, or at once when a line waits for its reports (hurry), the writer ends, or
  // the report came to a committer idle for kGatherFor (no commit under way or just made). A
  // commit costs about the same for one record as for dozens, so a short wait gathers the reports
  // of many lines into one while they keep it busy, and a line that waits, or a record after a
  // pause, is not held up by it.
  static constexpr std::size_t kGather = 64;
  static constexpr std::chrono::milliseconds kGatherFor{4};

  // The outbox's part of a commit: the row an event makes, if any, stored with the records and
  // alarms it belongs to (takes_seq: its payload takes the event's seq, the id of its record or
  // alarm change in the batch); and where the stored rows go then, with their ids.
  struct Outbox {
    std::function<std::optional<OutboxRow>(const Event&, bool takes_seq)> row;
    std::function<void(std::vector<OutboxRow>)> stored;
  };
  using Committed = std::function<void(CommittedReports)>;

  // Starts the thread; each commit's reports go to committed, on it, in order. With an outbox,
  // each commit stores its rows, which the history must keep (History::keep_outbox).
  HistoryWriter(History& history, Committed committed, Outbox outbox = {},
                std::chrono::milliseconds gather_for = kGatherFor);
  // Commits what is queued, then ends the thread.
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // Queues the report for the next commit.
  void queue(CallReport report);
  // Commits what is queued without gathering more: a line waits for it.
  void hurry();

 private:
  void commit_loop();
  // Whether the committer commits now (see kGather).
  bool due(std::chrono::steady_clock::time_point now) const;
  CommittedReports commit(std::vector<CallReport> batch);
  // Which id of the batch's rows an event takes as its seq: its record's, or its alarm change's.
  struct SeqOf {
    Event* event;
    std::int64_t* seq;  // the event's
    OutboxRow::Takes takes;
    std::size_t row;
  };
  // The events of the batch that take a seq: a report's record event is its row's, its alarm
  // events are its alarm changes', in order.
  static std::vector<SeqOf> seqs_of(std::vector<CallReport>& batch);

  History& history_;
  const Committed committed_;
  const Outbox outbox_;
  const std::chrono::milliseconds gather_for_;

  std::mutex mutex_;
  std::condition_variable queued_cv_;  // to the committer: a report, a hurry, or the end
  std::vector<CallReport> queue_;
  std::chrono::steady_clock::time_point oldest_queued_{};  // when queue_ last became non-empty
  // when the last commit ended; before the first, idle for any window however soon after boot
  std::chrono::steady_clock::time_point last_commit_ = std::chrono::steady_clock::time_point::min();
  bool committing_ = false;
  bool idle_ = false;  // the oldest queued report came to an idle committer
  bool hurried_ = false;
  bool finishing_ = false;
  std::thread committer_;
};
