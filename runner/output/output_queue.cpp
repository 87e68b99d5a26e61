// The writer of smdhost's standard output. A stall (the queue full, or writes failing) is
// reported once, when it ends (the writer has caught up with everything queued) or at exit: only
// then is the number of dropped lines known, and a stall, however long, gives one line.
#include "runner/output/output_queue.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

// A piece that does not end with a newline counts as a line too.
std::size_t line_count(const std::string& bytes) {
  const auto newlines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  return newlines + (bytes.empty() || bytes.back() == '\n' ? 0 : 1);
}

// 0, or the errno of the write that failed.
int write_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // a non-blocking descriptor handed down by whoever started us: wait until it takes more
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else {
      return n < 0 ? errno : EIO;
    }
  }
  return 0;
}

std::string drop_report(std::size_t lines, int error) {
  const std::string count =
      "dropped " + std::to_string(lines) + (lines == 1 ? " line" : " lines") + "\n";
  if (error == 0) return "smdhost: standard output is not keeping up; " + count;
  return std::string("smdhost: cannot write standard output: ") + std::strerror(error) + "; " +
         count;
}

}  // namespace

struct OutputQueue::State {
  int out_fd;
  int report_fd;
  std::function<void()> reader_gone;
  std::size_t capacity;
  std::chrono::milliseconds gather;

  std::mutex mutex;
  std::condition_variable wake;  // to the writer: something is queued, or the end
  bool sleeping = false;         // the writer waits for the next push, which wakes it
  std::condition_variable done_cv;
  std::string queued;
  std::size_t queued_lines = 0;
  std::size_t writing = 0;  // bytes the writer has taken and not yet written
  std::size_t writing_lines = 0;
  std::size_t dropped_lines = 0;  // in the stall under way
  int write_error = 0;            // of the stall under way; 0: the queue was full
  bool reader_left = false;
  bool telling = false;  // reader_gone is running
  bool finishing = false;
  bool given_up = false;
  bool done = false;
};

OutputQueue::OutputQueue(int out_fd, int report_fd, std::function<void()> reader_gone,
                         std::size_t capacity, std::chrono::milliseconds gather)
    : state_(std::make_shared<State>()) {
  state_->out_fd = out_fd;
  state_->report_fd = report_fd;
  state_->reader_gone = std::move(reader_gone);
  state_->capacity = capacity;
  state_->gather = gather;
  writer_ = std::thread(&OutputQueue::write_loop, state_);
}

OutputQueue::~OutputQueue() {
  State& s = *state_;
  std::string report;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.finishing = true;
    s.wake.notify_one();
    s.done_cv.wait_for(lock, kExitBound, [&s] { return s.done; });
    // telling that the reader left is no write that can be stuck: it ends at once
    if (s.telling) s.done_cv.wait(lock, [&s] { return s.done; });
    if (!s.done) {
      s.given_up = true;
      s.dropped_lines += s.queued_lines + s.writing_lines;
      s.queued.clear();
    }
    if (s.dropped_lines > 0 && !s.reader_left) report = drop_report(s.dropped_lines, s.write_error);
  }
  if (s.given_up) {
    writer_.detach();
  } else {
    writer_.join();
  }
  // only if standard error takes it at once: it may be the very pipe that is stuck
  pollfd p{s.report_fd, POLLOUT, 0};
  if (!report.empty() && ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0) {
    write_all(s.report_fd, report.data(), report.size());
  }
}

void OutputQueue::push(const std::string& bytes) {
  if (bytes.empty()) return;
  const std::size_t lines = line_count(bytes);
  State& s = *state_;
  bool wake = false;
  {
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (s.reader_left) return;
    if (s.queued.size() + s.writing + bytes.size() > s.capacity) {
      s.dropped_lines += lines;
      return;
    }
    // a writer that is writing or gathering takes it with its next write; only a sleeping one is
    // woken
    wake = s.sleeping;
    s.sleeping = false;
    s.queued += bytes;
    s.queued_lines += lines;
  }
  if (wake) s.wake.notify_one();
}

void OutputQueue::write_loop(const std::shared_ptr<State>& state) {
  pthread_setname_np(pthread_self(), "stdout");
  State& s = *state;
  std::string chunk;  // swapped with the queue, so that both keep their room
  auto window = std::chrono::steady_clock::now();  // when the gathering window began
  int writes = 0;                                  // the writes made in it
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    if (s.queued.empty() && !s.finishing) {
      s.sleeping = true;
      s.wake.wait(lock, [&s] { return !s.queued.empty() || s.finishing; });
      s.sleeping = false;
    }
    if (s.queued.empty()) break;
    // Output to a writer that has written little lately, the first record after the start say,
    // goes out at once. A busy stream gathers for the rest of the window: what comes meanwhile
    // goes out with the next write, and the pushes wake no one, so that one write and one
    // wake-up carry many device calls.
    if (std::chrono::steady_clock::now() - window >= s.gather) {
      window = std::chrono::steady_clock::now();
      writes = 0;
    } else if (writes >= kWritesAtOnce) {
      s.wake.wait_until(lock, window + s.gather, [&s] { return s.finishing; });
      window = std::chrono::steady_clock::now();
      writes = 0;
    }
    ++writes;
    chunk.swap(s.queued);
    s.writing = chunk.size();
    s.writing_lines = s.queued_lines;
    s.queued_lines = 0;
    lock.unlock();
    const int error = write_all(s.out_fd, chunk.data(), chunk.size());
    chunk.clear();
    lock.lock();
    if (s.given_up) return;
    const std::size_t lines = s.writing_lines;
    s.writing = 0;
    s.writing_lines = 0;
    if (error == EPIPE) {
      s.reader_left = true;
      s.queued.clear();
      s.queued_lines = 0;
      if (s.reader_gone) {
        s.telling = true;
        lock.unlock();
        s.reader_gone();
        lock.lock();
      }
      break;
    }
    if (error != 0) {
      s.dropped_lines += lines;
      s.write_error = error;
    } else if (s.queued.empty() && s.dropped_lines > 0) {
      const std::string report = drop_report(s.dropped_lines, s.write_error);
      s.dropped_lines = 0;
      s.write_error = 0;
      lock.unlock();
      write_all(s.report_fd, report.data(), report.size());
      lock.lock();
      if (s.given_up) return;
    }
  }
  s.done = true;
  s.done_cv.notify_all();
}
