// The history's writer: the records that device calls save, committed in groups by one thread
// outside the device lock, and what each of those calls made (its standard output and its events)
// held back until its record is committed or refused, then released in order by a second thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runner/device/device_mutex.h"
#include "runner/output/events.h"
#include "runner/history/history.h"

class HistoryWriter {
 public:
  // The most records one transaction takes.
  static constexpr std::size_t kMaxBatch = 1000;
  // While the device lock is busy, the committer lets this many hand-overs gather before it
  // commits (unless a line waits for one): a commit costs about the same for one record as for
  // dozens, and the devices' pause comes soon enough.
  static constexpr std::size_t kGather = 64;
  // How long a committed batch may wait for a holder of the device lock to release it before the
  // writer takes the lock for it.
  static constexpr std::chrono::milliseconds kReleaseAfter{2};

  // What one device call hands over: its record, if it saved one, and its events. A call of a
  // line whose earlier hand-over is still waiting hands over what it made even without a record,
  // so that the line's events keep their order.
  struct Save {
    std::optional<RecordRow> row;
    // The changes to the device's alarm state; the changes are those of its alarm events, in
    // order, whose seq they give.
    std::vector<AlarmRow> alarms;
    // The call's events, in order.
    std::vector<Event> events;
    // Makes the device's error event with a cause ("history: ..."), for a refused save and for a
    // notice about the history; called under the device lock, only when there is one to tell.
    std::function<Event(const std::string& cause)> error;
  };

  // The outbox's part of a commit: the row an event makes, if any, stored with the records and
  // alarms it belongs to (takes_seq: its payload takes the event's seq, the id of its record or
  // alarm change in the batch); and where the stored rows go then, with their ids.
  struct Outbox {
    std::function<std::optional<OutboxRow>(const Event&, bool takes_seq)> row;
    std::function<void(std::vector<OutboxRow>)> stored;
  };

  // Starts the threads. What a commit releases goes to sink under the devices' lock, as the
  // call that made it would have written it: at the end of whichever hold of the lock comes
  // next (the writer's own, when no other thread takes the lock). With an outbox, each commit
  // stores its rows, which the history must keep (History::keep_outbox).
  HistoryWriter(History& history, DeviceMutex& devices, EventSink& sink, Outbox outbox = {});
  // Commits and releases what is queued, then ends the threads.
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // Queues the save with what standard output holds of the call so far, and returns its ticket;
  // a save without a record, events or output is not queued, and after is returned. The caller
  // holds the device lock.
  std::uint64_t submit(Save save, std::uint64_t after);
  // The same for a call that made no events: what it printed, if anything.
  std::uint64_t submit_output(std::uint64_t after);
  // Whether the hand-over of the ticket, and every one before it, has gone out.
  bool released(std::uint64_t ticket) const { return released_.load() >= ticket; }
  // Waits until it has. The caller does not hold the device lock: the release takes it.
  void wait_released(std::uint64_t ticket);

 private:
  struct Queued {
    Save save;
    std::string output;
  };
  // A batch after its commit: what goes out, and the history's errors of each hand-over (a
  // notice about the file, what it refused).
  struct Committed {
    std::vector<Queued> batch;
    std::vector<std::vector<std::string>> errors;
    std::uint64_t last = 0;  // the ticket of the batch's last hand-over
  };

  void commit_loop();
  void release_loop();
  // Releases every committed batch; the caller holds the device lock.
  void release_committed();
  // Wakes the threads that hand-overs and releases under the device lock left to wake; called
  // once it is let go.
  void wake();
  Committed commit(std::vector<Queued> batch, std::uint64_t last);
  void release(Committed& committed);
  // Which id of the batch's rows an event takes as its seq: its record's, or its alarm change's.
  struct SeqOf {
    Event* event;
    OutboxRow::Takes takes;
    std::size_t row;
  };
  // The events of the batch that take a seq: a hand-over's record event is its row's, its alarm
  // events are its alarm changes', in order.
  static std::vector<SeqOf> seqs_of(std::vector<Queued>& batch);

  History& history_;
  DeviceMutex& devices_;
  EventSink& sink_;
  const Outbox outbox_;

  std::mutex mutex_;
  std::condition_variable queued_cv_;     // to the committer: a hand-over, or the end
  std::condition_variable committed_cv_;  // to the releaser: a batch, or the end
  std::condition_variable released_cv_;   // to the callers: a batch is out
  std::vector<Queued> queue_;
  std::deque<Committed> committed_;
  std::uint64_t submitted_ = 0;  // the ticket of the last hand-over queued
  std::uint64_t taken_ = 0;      // the ticket of the last hand-over the committer took
  std::atomic<std::uint64_t> committed_upto_{0};  // every ticket up to this one is committed
  std::atomic<std::uint64_t> released_{0};        // every ticket up to this one is out
  std::atomic<std::size_t> queued_{0};            // queue_.size(), read without the mutex
  std::atomic<bool> wake_waiters_{false};
  bool finishing_ = false;
  bool committer_done_ = false;
  bool releaser_idle_ = false;  // waits for a committed batch, which wakes it
  int waiting_ = 0;             // callers in wait_released
  std::thread committer_;
  std::thread releaser_;
};
