// The history writer: each commit takes every record queued since the last one (up to a bound),
// so that many lines cost one transaction; a record's events go out only once it is in the
// database, so that whatever smdhost has reported survives it being killed.
#include "runner/history_writer.h"

#include <pthread.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

HistoryWriter::HistoryWriter(History& history, DeviceMutex& devices, EventSink& sink)
    : history_(history), devices_(devices), sink_(sink), thread_([this] { main(); }) {}

HistoryWriter::~HistoryWriter() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
  }
  queued_cv_.notify_one();
  thread_.join();
}

std::uint64_t HistoryWriter::submit(Save save) {
  Queued queued{std::move(save), devices_.take_output()};
  std::uint64_t ticket;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(queued));
    ticket = ++submitted_;
  }
  queued_cv_.notify_one();
  return ticket;
}

void HistoryWriter::wait_released(std::uint64_t ticket) {
  std::unique_lock<std::mutex> lock(mutex_);
  released_cv_.wait(lock, [&] { return released_ >= ticket; });
}

void HistoryWriter::main() {
  pthread_setname_np(pthread_self(), "history");
  std::vector<Queued> batch;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queued_cv_.wait(lock, [this] { return !queue_.empty() || finishing_; });
    if (queue_.empty()) break;
    const auto taken = static_cast<std::ptrdiff_t>(std::min(queue_.size(), kMaxBatch));
    batch.assign(std::make_move_iterator(queue_.begin()),
                 std::make_move_iterator(queue_.begin() + taken));
    queue_.erase(queue_.begin(), queue_.begin() + taken);
    const std::uint64_t last = released_ + batch.size();
    lock.unlock();
    commit(batch);
    batch.clear();
    lock.lock();
    released_ = last;
    released_cv_.notify_all();
  }
}

void HistoryWriter::commit(std::vector<Queued>& batch) {
  // Looked at once a commit, as a save did before it went to the file.
  std::optional<std::string> notice;
  std::optional<std::string> reopen_refused;
  try {
    notice = history_.reopen_if_replaced();
  } catch (const HistoryError& e) {
    reopen_refused = e.what();
  }
  // The record that found the file refused is not saved; the ones after it try the path.
  const std::size_t first = reopen_refused ? 1 : 0;
  std::vector<RecordRow> rows;
  rows.reserve(batch.size() - first);
  for (std::size_t i = first; i < batch.size(); ++i) rows.push_back(std::move(batch[i].save.row));
  const std::vector<std::string> refused = history_.save_records(rows);

  const DeviceLock lock(devices_);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Save& save = batch[i].save;
    devices_.put_output(batch[i].output);
    for (const Event& e : save.events) sink_.on_event(e);
    const auto error = [&](const std::string& cause) {
      save.error.cause = "history: " + cause;
      sink_.on_event(save.error);
    };
    if (i == 0 && notice) error(*notice);
    if (i == 0 && reopen_refused) {
      error(*reopen_refused);
    } else if (!refused.empty()) {
      error(refused[i - first]);
    }
  }
}
