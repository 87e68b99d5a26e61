// The release order: the one place that decides when what a device call made goes out.
//
// The rule: every report (a call's record, alarm changes, events and printed text) is numbered
// under the device lock in the order the calls are made, committed by the history's writer, and
// released to the sink only once it is committed and every report numbered before it has been
// released. So a record is reported only once it is in the database (whatever smdhost has told
// survives it being killed), the events of one call stay together with what the call printed,
// and everything goes out in the order of the calls, whichever line made them. What is made
// while no report waits (a line's own event, a call that only printed) goes out at once; while
// one waits, it is queued behind it.
//
// The release runs under the device lock, since the sinks write standard output beside the
// plug-ins: a line thread releases what is committed at the end of each of its calls (release),
// and the order's own thread takes the lock for what no line has released after kReleaseAfter.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "runner/device/device_mutex.h"
#include "runner/history/history.h"
#include "runner/history/history_writer.h"
#include "runner/output/events.h"

class ReleaseOrder {
 public:
  // A report's number: 1 for the first; 0 stands for none.
  using Number = std::uint64_t;
  // How long a committed report may wait for a line to release it at the end of a call before
  // the order's thread takes the device lock for it.
  static constexpr std::chrono::milliseconds kReleaseAfter{2};

  // Starts the history's writer and the thread; what is released goes to sink under device_lock.
  // With an outbox, the history keeps one. gather_for is the writer's (HistoryWriter::kGatherFor).
  ReleaseOrder(History& history, DeviceMutex& device_lock, EventSink& sink,
               HistoryWriter::Outbox outbox = {},
               std::chrono::milliseconds gather_for = HistoryWriter::kGatherFor);
  // Commits and releases every report, then ends the threads.
  ~ReleaseOrder();
  ReleaseOrder(const ReleaseOrder&) = delete;
  ReleaseOrder& operator=(const ReleaseOrder&) = delete;

  // Numbers the report, with what standard output holds of the call so far, and queues it for
  // its commit; a report of nothing is dropped. The caller holds the device lock.
  void submit(CallReport report);
  // A call that made nothing to commit: what it printed is queued while a report waits, and else
  // left to go out when the lock is let go. The caller holds the device lock.
  void submit_printed();
  // An event of no call (a line's own): to the sink at once while no report waits, else queued
  // behind them. The caller holds the device lock.
  void send(const Event& e);
  // The number of the last report submitted. The caller holds the device lock.
  Number last() const { return submitted_; }

  // Releases every committed report; the caller holds the device lock.
  void release();
  // Whether the report, and every one before it, has gone out. Any thread.
  bool released(Number report) const { return released_.load() >= report; }
  // Waits until it has. The caller does not hold the device lock: the release takes it.
  void wait_released(Number report);

 private:
  struct Batch {
    CommittedReports committed;
    Number last = 0;  // the number of its last report
  };
  // From the writer's thread: a commit's reports, in the order they were submitted.
  void committed(CommittedReports committed);
  void release_loop();

  DeviceMutex& device_lock_;
  EventSink& sink_;
  Number submitted_ = 0;  // under the device lock

  std::mutex mutex_;
  std::condition_variable committed_cv_;  // to the order's thread: a batch, a waiter, or the end
  std::condition_variable released_cv_;   // to the waiters: a batch is out
  std::deque<Batch> committed_;
  Number committed_count_ = 0;             // under mutex_; the number of the last report committed
  std::atomic<Number> committed_upto_{0};  // committed_count_, read without the mutex
  std::atomic<Number> released_{0};
  std::atomic<int> waiting_{0};  // callers in wait_released; changed under mutex_
  bool thread_idle_ = false;     // waits for a committed batch, which wakes it
  bool writer_done_ = false;
  // After what its commits come to; ended first, so that its last commits are still released.
  std::unique_ptr<HistoryWriter> writer_;
  std::thread thread_;
};
