// The release order's numbering, its batches after their commit, and the release in order under
// the device lock.
#include "runner/device/release_order.h"

#include <pthread.h>

#include <utility>

ReleaseOrder::ReleaseOrder(History& history, DeviceMutex& device_lock, EventSink& sink,
                           HistoryWriter::Outbox outbox, std::chrono::milliseconds gather_for)
    : device_lock_(device_lock),
      sink_(sink),
      writer_(std::make_unique<HistoryWriter>(
          history, [this](CommittedReports c) { committed(std::move(c)); }, std::move(outbox),
          gather_for)),
      thread_([this] { release_loop(); }) {}

ReleaseOrder::~ReleaseOrder() {
  writer_.reset();  // commits what is queued, which comes to committed() first
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    writer_done_ = true;
    thread_idle_ = false;
  }
  committed_cv_.notify_one();
  thread_.join();
}

void ReleaseOrder::submit(CallReport report) {
  report.printed = device_lock_.take_output();
  if (!report.row && report.alarms.empty() && report.events.empty() && report.printed.empty()) {
    return;
  }
  ++submitted_;
  writer_->queue(std::move(report));
}

void ReleaseOrder::submit_printed() {
  if (released(submitted_) || !device_lock_.holds_output()) return;
  submit(CallReport{});
}

void ReleaseOrder::send(const Event& e) {
  if (released(submitted_)) {
    sink_.on_event(e);
    return;
  }
  CallReport report;
  report.events.push_back(e);
  submit(std::move(report));
}

void ReleaseOrder::wait_released(Number report) {
  if (released(report)) return;
  std::unique_lock<std::mutex> lock(mutex_);
  ++waiting_;
  if (committed_count_ >= report) {
    // committed: released at once rather than after kReleaseAfter
    thread_idle_ = false;
    committed_cv_.notify_one();
  } else {
    writer_->hurry();
  }
  released_cv_.wait(lock, [&] { return released(report); });
  --waiting_;
}

void ReleaseOrder::committed(CommittedReports committed) {
  bool wake;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    committed_count_ += committed.reports.size();
    committed_.push_back(Batch{std::move(committed), committed_count_});
    committed_upto_ = committed_count_;
    // an awake thread looks again within kReleaseAfter, unless a line waits for it
    wake = thread_idle_ || waiting_ > 0;
    thread_idle_ = false;
  }
  if (wake) committed_cv_.notify_one();
}

void ReleaseOrder::release() {
  if (committed_upto_.load() == released_.load()) return;
  std::deque<Batch> ready;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ready.swap(committed_);
  }
  if (ready.empty()) return;
  for (Batch& batch : ready) {
    CommittedReports& c = batch.committed;
    for (std::size_t k = 0; k < c.reports.size(); ++k) {
      CallReport& report = c.reports[k];
      device_lock_.put_output(report.printed);
      for (const Event& e : report.events) sink_.on_event(e);
      // only a report that writes is given errors, and each of those is a device's, with its maker
      if (!report.error) continue;
      for (const std::string& cause : c.errors[k])
        sink_.on_event(report.error(Fault::of(Fault::Kind::history, cause)));
    }
  }
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    released_ = ready.back().last;
  }
  if (waiting_.load() > 0) released_cv_.notify_all();
}

void ReleaseOrder::release_loop() {
  pthread_setname_np(pthread_self(), "history:out");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (committed_.empty() && !writer_done_) {
      thread_idle_ = true;
      committed_cv_.wait(lock, [this] { return !thread_idle_; });
    }
    if (committed_.empty() && writer_done_) break;
    // The line threads release what is committed at the end of their calls; the lock is taken
    // here only for what none of them has released after a while.
    const Number target = committed_count_;
    if (!writer_done_ && waiting_ == 0) {
      committed_cv_.wait_for(lock, kReleaseAfter, [this] { return writer_done_ || waiting_ > 0; });
    }
    if (released_.load() < target || (writer_done_ && !committed_.empty())) {
      lock.unlock();
      {
        const DeviceLock held(device_lock_);
        release();
      }
      lock.lock();
    }
  }
}
