// smdhost's standard output: the batch hands a flush over at once outside a hold and not at all
// inside one, and a held call whole and in order (C stream output included); the output queue
// writes in order from its own thread, drops whole batches when full or failing and reports them
// in one line, goes quiet when its reader leaves, and gives a stuck reader up at exit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runner/output/output_queue.h"
#include "runner/output/stdout_batch.h"

namespace {

using Strings = std::vector<std::string>;

// What a batch hands over, one string a hand-over.
class HandedOver {
 public:
  StdoutBatch::HandOver target() {
    return [this](const std::string& bytes) { got_.push_back(bytes); };
  }
  Strings take() { return std::exchange(got_, {}); }

 private:
  Strings got_;
};

TEST(StdoutBatch, OutsideAHoldEachFlushHandsOverAtOnce) {
  HandedOver handed;
  std::ostringstream original;
  std::ostream out(original.rdbuf());
  StdoutBatch batch(out, handed.target());
  out << "InitSetting 12 b_mode_:3" << std::endl;
  EXPECT_EQ(handed.take(), Strings{"InitSetting 12 b_mode_:3\n"});
  out << "here 1" << std::endl << "here 2" << std::endl;
  EXPECT_EQ(handed.take(), (Strings{"here 1\n", "here 2\n"}));
}

TEST(StdoutBatch, AHeldCallIsOneHandOverInTheOrderWritten) {
  HandedOver handed;
  std::ostream out(nullptr);
  StdoutBatch batch(out, handed.target());
  batch.hold();
  out << "rvSize is " << 0u << std::endl;
  out.put('r');
  out << "ecord line" << std::endl;
  EXPECT_EQ(handed.take(), Strings{});
  batch.release();
  EXPECT_EQ(handed.take(), Strings{"rvSize is 0\nrecord line\n"});
  batch.hold();
  batch.release();
  EXPECT_EQ(handed.take(), Strings{}) << "an empty batch hands nothing over";
}

// The host's on_error writes with puts: C stream output joins the batch in its place, held or
// not; outside a hold a line goes over whole, and the stream variable gets its own stream back
// at the end.
TEST(StdoutBatch, CStreamOutputKeepsItsPlaceAmongTheStreamOutput) {
  HandedOver handed;
  std::ostream out(nullptr);
  FILE* const own = std::tmpfile();
  ASSERT_NE(own, nullptr);
  FILE* c_out = own;
  {
    StdoutBatch batch(out, handed.target(), &c_out);
    EXPECT_NE(c_out, own);
    batch.hold();
    out << "rvSize is 0" << std::endl;
    std::fputs("SPModbus get error\n", c_out);
    out << "{\"event\":\"error\"}" << std::endl;
    batch.release();
    EXPECT_EQ(handed.take(), Strings{"rvSize is 0\nSPModbus get error\n{\"event\":\"error\"}\n"});
    std::fputs("outside ", c_out);
    std::fputs("a call\n", c_out);
    std::fprintf(c_out, "%s\n", "printf line");
    EXPECT_EQ(handed.take(), (Strings{"outside a call\n", "printf line\n"}));
  }
  EXPECT_EQ(c_out, own);
  std::fclose(own);
}

TEST(StdoutBatch, AHeldBatchPastTheCapGoesOverEarlyInWholeLines) {
  HandedOver handed;
  std::ostream out(nullptr);
  StdoutBatch batch(out, handed.target());
  batch.hold();
  const std::string line(1000, 'x');
  for (int i = 0; i < 100; ++i) out << line << '\n';
  const Strings early = handed.take();
  ASSERT_FALSE(early.empty());
  for (const std::string& part : early) EXPECT_EQ(part.back(), '\n');
  batch.release();
  std::string all;
  for (const Strings& part : {early, handed.take()}) {
    for (const std::string& p : part) all += p;
  }
  EXPECT_EQ(all.size(), 100u * 1001u);
  EXPECT_EQ(all.find_first_not_of("x\n"), std::string::npos);
}

TEST(StdoutBatch, DestructionHandsOverTheRestAndGivesTheOldBufferBack) {
  HandedOver handed;
  std::ostringstream original;
  std::ostream out(original.rdbuf());
  out << "before ";  // still in the old buffer
  {
    StdoutBatch batch(out, handed.target());
    EXPECT_EQ(out.rdbuf(), &batch);
    out << "not flushed";
  }
  EXPECT_EQ(out.rdbuf(), original.rdbuf());
  EXPECT_EQ(original.str(), "before ");
  EXPECT_EQ(handed.take(), Strings{"not flushed"});
}

// A pipe whose reading end the test holds; stuck() fills it so that the next write blocks.
class Pipe {
 public:
  Pipe() {
    if (pipe2(fds_, O_CLOEXEC) != 0) std::abort();
  }
  ~Pipe() {
    close_reader();
    close_writer();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int write_fd() const { return fds_[1]; }
  int read_fd() const { return fds_[0]; }
  void close_reader() {
    if (fds_[0] >= 0) close(fds_[0]);
    fds_[0] = -1;
  }
  void close_writer() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

  // Fills the pipe; gives how many bytes that took.
  std::size_t stuck() {
    const int flags = fcntl(fds_[1], F_GETFL);
    fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, '-');
    std::size_t filled = 0;
    for (ssize_t n; (n = write(fds_[1], block.data(), block.size())) > 0;) {
      filled += static_cast<std::size_t>(n);
    }
    fcntl(fds_[1], F_SETFL, flags);
    return filled;
  }

  // Reads until at least size bytes came or five seconds passed.
  std::string read(std::size_t size) {
    std::string got;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds_[0], POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      const ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // What the pipe holds now.
  std::string available() {
    int n = 0;
    ioctl(fds_[0], FIONREAD, &n);
    return n > 0 ? read(static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(OutputQueue, WritesEverythingInTheOrderPushed) {
  Pipe out, report;
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = read(out.read_fd(), buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  std::string pushed;
  {
    OutputQueue queue(out.write_fd(), report.write_fd(), nullptr);
    for (int i = 0; i < 20000; ++i) {
      const std::string batch = "batch " + std::to_string(i) + "\n";
      queue.push(batch);
      pushed += batch;
    }
  }
  out.close_writer();  // the end of the output: the reader stops
  reader.join();
  EXPECT_EQ(got.size(), pushed.size());
  EXPECT_TRUE(got == pushed) << "the bytes differ, or come in another order";
  EXPECT_EQ(report.available(), "");
}

// The gathering window is an hour here, so that a piece it held back would never come within the
// read's bound: an idle writer writes each piece at once, the second as the first.
TEST(OutputQueue, AnIdleWriterWritesAtOnceWithoutAGatheringWindow) {
  Pipe out, report;
  OutputQueue queue(out.write_fd(), report.write_fd(), nullptr, OutputQueue::kDefaultCapacity,
                    std::chrono::hours(1));
  queue.push("line sim: open\n");
  EXPECT_EQ(out.read(15), "line sim: open\n");
  queue.push("record data_id 12\n");
  EXPECT_EQ(out.read(18), "record data_id 12\n");
}

// A busy stream (as many writes as the window lets go at once) gathers the rest of the window:
// the next piece waits, here until the queue ends, and is written whole then.
TEST(OutputQueue, ABusyWriterGathersForTheRestOfTheWindowAndLosesNothing) {
  Pipe out, report;
  {
    OutputQueue queue(out.write_fd(), report.write_fd(), nullptr, OutputQueue::kDefaultCapacity,
                      std::chrono::hours(1));
    for (int i = 0; i < OutputQueue::kWritesAtOnce; ++i) {
      queue.push("record " + std::to_string(i) + "\n");
      EXPECT_EQ(out.read(9), "record " + std::to_string(i) + "\n");
    }
    queue.push("gathered\n");
    EXPECT_EQ(out.available(), "");
  }
  EXPECT_EQ(out.read(9), "gathered\n");
  EXPECT_EQ(report.available(), "");
}

// The writer is stuck in a write: what waits and what it writes count against the room.
TEST(OutputQueue, AFullQueueDropsWholeBatchesAndReportsThemWhenTheWriterCatchesUp) {
  Pipe out, report;
  const std::size_t filler = out.stuck();
  OutputQueue queue(out.write_fd(), report.write_fd(), nullptr, 60);
  std::string kept;
  for (int i = 0; i < 20; ++i) {
    const std::string batch = "a" + std::to_string(i % 10) + "\nb" + std::to_string(i % 10) + "\n";
    queue.push(batch);
    if (i < 10) kept += batch;
  }
  EXPECT_EQ(report.available(), "") << "a stall is reported when it ends";
  const std::string got = out.read(filler + kept.size());
  EXPECT_EQ(got.substr(filler), kept) << "the first ten batches fit the room; the rest is dropped";
  EXPECT_EQ(report.read(1), "smdhost: standard output is not keeping up; dropped 20 lines\n");
  queue.push("after the stall\n");
  EXPECT_EQ(out.read(16), "after the stall\n");
  EXPECT_EQ(report.available(), "") << "one line a stall";
}

TEST(OutputQueue, AReaderThatLeavesIsToldOnceAndNothingIsReported) {
  signal(SIGPIPE, SIG_IGN);
  Pipe out, report;
  int gone = 0;  // written on the writer thread, read once it has said so or ended
  std::promise<void> told;
  {
    OutputQueue queue(out.write_fd(), report.write_fd(), [&] {
      if (++gone == 1) told.set_value();
    });
    queue.push("first\n");
    EXPECT_EQ(out.read(6), "first\n");
    out.close_reader();
    for (int i = 0; i < 100; ++i) queue.push("more\n");
    ASSERT_EQ(told.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    queue.push("after it left\n");
  }
  EXPECT_EQ(gone, 1);
  EXPECT_EQ(report.available(), "");
}

TEST(OutputQueue, AtExitAStuckReaderIsGivenUpAfterTheBound) {
  signal(SIGPIPE, SIG_IGN);
  Pipe out, report;
  out.stuck();
  const auto start = std::chrono::steady_clock::now();
  {
    OutputQueue queue(out.write_fd(), report.write_fd(), nullptr);
    for (int i = 0; i < 5; ++i) queue.push("line " + std::to_string(i) + "\n");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, OutputQueue::kExitBound * 4);
  EXPECT_EQ(report.available(), "smdhost: standard output is not keeping up; dropped 5 lines\n");
  out.close_reader();  // the writer given up on ends with its write
}

TEST(OutputQueue, WritesThatFailAreDroppedAndReportedWithTheCause) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Pipe report;
  {
    OutputQueue queue(full, report.write_fd(), nullptr);
    queue.push("lost\n");
    queue.push("lost too\nand this\n");
  }
  close(full);
  EXPECT_EQ(report.available(),
            "smdhost: cannot write standard output: No space left on device; dropped 3 lines\n");
}

}  // namespace
