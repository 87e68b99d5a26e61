// smdhost's standard output on a packet socket, where each write is one packet: flushes write at
// once outside a hold and not at all inside one, release writes the whole batch in one write and
// in order (C stream output included), and a descriptor that refuses the bytes fails the stream
// without crashing it.
#include "runner/stdout_batch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The reading end of a packet socket pair; write_fd() goes to the batch under test.
class Packets {
 public:
  Packets() {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_) != 0) std::abort();
    // room for a batch larger than the cap in one packet
    const int size = 512 * 1024;
    setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~Packets() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int write_fd() const { return fds_[0]; }

  // Every packet written so far.
  std::vector<std::string> take() {
    std::vector<std::string> packets;
    std::string buf(256 * 1024, '\0');
    for (;;) {
      const ssize_t n = recv(fds_[1], buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) break;
      packets.emplace_back(buf.data(), static_cast<std::size_t>(n));
    }
    return packets;
  }

 private:
  int fds_[2] = {-1, -1};
};

using Strings = std::vector<std::string>;

TEST(StdoutBatch, OutsideAHoldEachFlushWritesAtOnce) {
  Packets packets;
  std::ostringstream original;
  std::ostream out(original.rdbuf());
  StdoutBatch batch(out, packets.write_fd());
  out << "InitSetting 12 b_mode_:3" << std::endl;
  EXPECT_EQ(packets.take(), Strings{"InitSetting 12 b_mode_:3\n"});
  out << "here 1" << std::endl << "here 2" << std::endl;
  EXPECT_EQ(packets.take(), (Strings{"here 1\n", "here 2\n"}));
}

TEST(StdoutBatch, AHeldCallIsOneWriteInTheOrderWritten) {
  Packets packets;
  std::ostream out(nullptr);
  StdoutBatch batch(out, packets.write_fd());
  batch.hold();
  out << "rvSize is " << 0u << std::endl;
  out.put('r');
  out << "ecord line" << std::endl;
  EXPECT_EQ(packets.take(), Strings{});
  batch.release();
  EXPECT_EQ(packets.take(), Strings{"rvSize is 0\nrecord line\n"});
  batch.hold();
  batch.release();
  EXPECT_EQ(packets.take(), Strings{}) << "an empty batch writes nothing";
}

// The host's on_error writes with puts: C stream output joins the batch in its place, held or
// not, and the stream variable gets its own stream back at the end.
TEST(StdoutBatch, CStreamOutputKeepsItsPlaceAmongTheStreamOutput) {
  Packets packets;
  std::ostream out(nullptr);
  FILE* const own = std::tmpfile();
  ASSERT_NE(own, nullptr);
  FILE* c_out = own;
  {
    StdoutBatch batch(out, packets.write_fd(), &c_out);
    EXPECT_NE(c_out, own);
    batch.hold();
    out << "rvSize is 0" << std::endl;
    std::fputs("SPModbus get error\n", c_out);
    out << "{\"event\":\"error\"}" << std::endl;
    batch.release();
    EXPECT_EQ(packets.take(), Strings{"rvSize is 0\nSPModbus get error\n{\"event\":\"error\"}\n"});
    std::fputs("outside a call\n", c_out);
    EXPECT_EQ(packets.take(), Strings{"outside a call\n"});
  }
  EXPECT_EQ(c_out, own);
  std::fclose(own);
}

TEST(StdoutBatch, AHeldBatchPastTheCapIsWrittenEarly) {
  Packets packets;
  std::ostream out(nullptr);
  StdoutBatch batch(out, packets.write_fd());
  batch.hold();
  const std::string line(1000, 'x');
  for (int i = 0; i < 100; ++i) out << line << '\n';
  const Strings early = packets.take();
  ASSERT_FALSE(early.empty());
  batch.release();
  std::string all;
  for (const Strings& part : {early, packets.take()}) {
    for (const std::string& p : part) all += p;
  }
  EXPECT_EQ(all.size(), 100u * 1001u);
  EXPECT_EQ(all.find_first_not_of("x\n"), std::string::npos);
}

TEST(StdoutBatch, DestructionWritesTheRestAndGivesTheOldBufferBack) {
  Packets packets;
  std::ostringstream original;
  std::ostream out(original.rdbuf());
  out << "before ";  // still in the old buffer
  {
    StdoutBatch batch(out, packets.write_fd());
    EXPECT_EQ(out.rdbuf(), &batch);
    out << "not flushed";
  }
  EXPECT_EQ(out.rdbuf(), original.rdbuf());
  EXPECT_EQ(original.str(), "before ");
  EXPECT_EQ(packets.take(), Strings{"not flushed"});
}

TEST(StdoutBatch, ADescriptorThatRefusesTheBytesFailsTheStream) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  std::ostream out(nullptr);
  {
    StdoutBatch batch(out, full);
    out << "lost" << std::endl;
    EXPECT_TRUE(out.bad());
    out.clear();
    batch.hold();
    out << "lost too" << std::endl;
    batch.release();
    EXPECT_TRUE(out.good()) << "a held flush reports nothing; the batch is dropped";
  }
  close(full);
}

}  // namespace
