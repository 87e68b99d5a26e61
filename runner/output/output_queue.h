// smdhost's standard output written by a thread of its own from a bounded queue, so that a slow
// or stuck reader never holds up polling or saving: what does not fit is dropped and counted.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class OutputQueue {
 public:
  static constexpr std::size_t kDefaultCapacity = 4 * 1024 * 1024;
  // How long the destructor lets the writer go on writing what is queued.
  static constexpr std::chrono::milliseconds kExitBound{500};
  // The writer writes what it is given at once, up to kWritesAtOnce times in a gathering window
  // of kGather; past that the stream is busy, and output gathers for the rest of the window.
  static constexpr std::chrono::milliseconds kGather{50};
  static constexpr int kWritesAtOnce = 8;

  // Starts the writer, which writes to out_fd and reports dropped output with one line on
  // report_fd. reader_gone runs once, on the writer thread, when out_fd's reader has gone: a
  // write failed with EPIPE, which needs SIGPIPE ignored. From then on everything pushed is
  // dropped without a report.
  OutputQueue(int out_fd, int report_fd, std::function<void()> reader_gone,
              std::size_t capacity = kDefaultCapacity, std::chrono::milliseconds gather = kGather);
  // Lets the writer write what is queued for up to kExitBound; what it has not written by then
  // is counted as dropped. Reports what was dropped and not yet reported.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Queues the bytes, or drops them all when the queue (what waits and what the writer is
  // writing) has no room for them. Never waits for the writer; thread-safe.
  void push(const std::string& bytes);

 private:
  struct State;
  // The writer keeps the state alive: given up on at exit, it may still be stuck in a write.
  static void write_loop(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread writer_;
};
