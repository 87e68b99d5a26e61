// The history's writer thread: the records that device calls save, committed in groups outside
// the device lock, and what each of those calls made (its standard output and its events) held
// back until its record is committed or refused.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runner/device_mutex.h"
#include "runner/events.h"
#include "runner/history.h"

class HistoryWriter {
 public:
  // The most records one transaction takes.
  static constexpr std::size_t kMaxBatch = 1000;

  // One device call's record and what goes out after it.
  struct Save {
    RecordRow row;
    // The call's events, in order.
    std::vector<Event> events;
    // The error event of the device, for a refused save and for a notice about the history; the
    // writer gives it its cause ("history: ...").
    Event error;
  };

  // Starts the thread. What a commit releases goes to sink under the devices' lock, as the
  // call that made it would have written it.
  HistoryWriter(History& history, DeviceMutex& devices, EventSink& sink);
  // Commits and releases what is queued, then ends the thread.
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // Queues the save, with what standard output holds of the call so far. The caller holds the
  // device lock. Returns the save's ticket.
  std::uint64_t submit(Save save);
  // Waits until the save of the ticket has been committed (or refused) and released. The caller
  // does not hold the device lock.
  void wait_released(std::uint64_t ticket);

 private:
  struct Queued {
    Save save;
    std::string output;
  };

  void main();
  void commit(std::vector<Queued>& batch);

  History& history_;
  DeviceMutex& devices_;
  EventSink& sink_;

  std::mutex mutex_;
  std::condition_variable queued_cv_;    // to the writer: a save, or the end
  std::condition_variable released_cv_;  // to the callers: a batch is out
  std::vector<Queued> queue_;
  std::uint64_t submitted_ = 0;  // the ticket of the last save queued
  std::uint64_t released_ = 0;   // every ticket up to this one is out
  bool finishing_ = false;
  std::thread thread_;
};
