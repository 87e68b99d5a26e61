// The RTU line on a pty this test owns: the frame it sends, a reply in pieces or cut short, a late
// reply and stray bytes that must not pass for the next answer, the silence between frames, and
// ports that cannot be used.
#include "runner/rtu_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runner_support.h"

namespace {

using runner_test::reply;
using runner_test::with_crc;

// The master side of a pty; the line under test opens the other side by its path.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) std::abort();
    path_ = ptsname(master_);
    // Held open here, so that the master side never reads a hang-up while the line under
    // test is not connected; raw, so the line's bytes pass unchanged.
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
    termios tio{};
    tcgetattr(slave_, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave_, TCSANOW, &tio);
  }
  ~Pty() {
    close(slave_);
    close(master_);
  }
  const std::string& path() const { return path_; }

  // Reads one request of n bytes (blocking).
  std::vector<std::uint8_t> read_request(std::size_t n) {
    std::vector<std::uint8_t> bytes;
    while (bytes.size() < n) {
      std::array<std::uint8_t, 64> buf;
      const ssize_t got = read(master_, buf.data(), std::min(buf.size(), n - bytes.size()));
      if (got <= 0) break;
      bytes.insert(bytes.end(), buf.begin(), buf.begin() + got);
    }
    return bytes;
  }
  void write_bytes(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

RtuSettings settings_for(const std::string& port, int timeout_ms) {
  RtuSettings s;
  s.port = port;
  s.baud = 4800;
  s.parity = 'E';
  s.timeout = std::chrono::milliseconds(timeout_ms);
  return s;
}

TEST(RtuLine, SendsTheReadAndReturnsTheWords) {
  Pty pty;
  RtuLine line(settings_for(pty.path(), 1000));
  std::array<std::uint16_t, 3> words{};
  LineResult result;
  std::thread poll([&] { result = line.read_holding_registers(7, 0x4010, 3, words.data()); });
  const auto request = pty.read_request(8);
  EXPECT_EQ(request, with_crc({0x07, 0x03, 0x40, 0x10, 0x00, 0x03}));
  pty.write_bytes(reply(7, {0x1234, 0x0000, 0xFFFF}));
  poll.join();
  EXPECT_TRUE(result.ok) << result.cause;
  EXPECT_EQ(words, (std::array<std::uint16_t, 3>{0x1234, 0x0000, 0xFFFF}));
}

TEST(RtuLine, AReplyInPiecesIsJoinedAndOneCutShortIsAShortFrame) {
  Pty pty;
  RtuLine line(settings_for(pty.path(), 1000));  // 100 ms between a reply's bytes
  std::array<std::uint16_t, 3> words{};
  const std::vector<std::uint8_t> whole = reply(7, {0x1234, 0x5678, 0x9ABC});
  const std::vector<std::uint8_t> head(whole.begin(), whole.begin() + 2);
  const std::vector<std::uint8_t> middle(whole.begin() + 2, whole.begin() + 6);
  const std::vector<std::uint8_t> rest(whole.begin() + 6, whole.end());

  LineResult joined;
  std::thread poll([&] { joined = line.read_holding_registers(7, 0x4010, 3, words.data()); });
  pty.read_request(8);
  for (const auto* piece : {&head, &middle, &rest}) {
    pty.write_bytes(*piece);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  poll.join();
  EXPECT_TRUE(joined.ok) << joined.cause;
  EXPECT_EQ(words, (std::array<std::uint16_t, 3>{0x1234, 0x5678, 0x9ABC}));

  LineResult cut;
  std::thread again([&] { cut = line.read_holding_registers(7, 0x4010, 3, words.data()); });
  pty.read_request(8);
  pty.write_bytes(head);
  pty.write_bytes(middle);
  again.join();
  EXPECT_FALSE(cut.ok);
  EXPECT_EQ(cut.cause, "short frame");
}

TEST(RtuLine, LateReplyDoesNotPassForTheNextAnswer) {
  Pty pty;
  RtuLine line(settings_for(pty.path(), 50));
  std::array<std::uint16_t, 1> words{};

  LineResult first;
  std::thread poll([&] { first = line.read_holding_registers(1, 0x4010, 1, words.data()); });
  pty.read_request(8);
  poll.join();  // no answer: it times out
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.cause, "timeout");
  EXPECT_FALSE(line.port_lost());

  pty.write_bytes(reply(1, {0xAAAA}));  // the first request's answer, too late
  LineResult second;
  std::thread again([&] { second = line.read_holding_registers(1, 0x4010, 1, words.data()); });
  pty.read_request(8);
  pty.write_bytes(reply(1, {0x0BBB}));
  again.join();
  EXPECT_TRUE(second.ok) << second.cause;
  EXPECT_EQ(words[0], 0x0BBB);
}

// Bytes that come after a whole reply may cost the transaction they fall into, never a wrong
// answer, and are gone by the one after it.
TEST(RtuLine, StrayBytesAfterAWholeReplyAreGoneByTheTransactionAfterNext) {
  Pty pty;
  RtuLine line(settings_for(pty.path(), 200));
  std::array<std::uint16_t, 1> words{};
  const auto transaction = [&](std::uint16_t answer) {
    LineResult result;
    std::thread poll([&] { result = line.read_holding_registers(1, 0x4010, 1, words.data()); });
    pty.read_request(8);
    pty.write_bytes(reply(1, {answer}));
    poll.join();
    return result;
  };
  ASSERT_TRUE(transaction(0x0111).ok);
  pty.write_bytes({0x01, 0x03, 0x02, 0xEE});  // noise after the reply
  const LineResult second = transaction(0x0222);
  if (second.ok) {
    EXPECT_EQ(words[0], 0x0222);
  }
  const LineResult third = transaction(0x0333);
  EXPECT_TRUE(third.ok) << third.cause;
  EXPECT_EQ(words[0], 0x0333);
}

TEST(RtuLine, PortThatCannotBeUsedIsLost) {
  struct Case {
    const char* port;
    const char* cause;
  };
  for (const Case& c : {Case{"/nonexistent/ttyUSB9", "No such file or directory"},
                        Case{"/dev/null", "Inappropriate ioctl for device"}}) {
    RtuLine line(settings_for(c.port, 50));
    std::string cause;
    EXPECT_FALSE(line.open(cause)) << c.port;
    EXPECT_EQ(cause, c.cause) << c.port;
    std::uint16_t word = 0;
    const LineResult result = line.read_holding_registers(1, 0, 1, &word);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(line.port_lost()) << c.port;
    EXPECT_FALSE(line.is_open());
  }
}

TEST(RtuLine, SilenceIsThreeAndAHalfCharacters) {
  struct Case {
    int baud;
    char parity;
    int stop_bits;
    long long micros;
  };
  for (const Case& c : {Case{4800, 'E', 1, 8021},   // 11 bits a character
                        Case{9600, 'N', 1, 3646},   // 10 bits
                        Case{19200, 'N', 2, 2006},  // 11 bits
                        Case{115200, 'E', 1, 1750}}) {
    RtuSettings s;
    s.baud = c.baud;
    s.parity = c.parity;
    s.stop_bits = c.stop_bits;
    EXPECT_EQ(s.silence().count(), c.micros) << c.baud << " " << c.parity << c.stop_bits;
  }
}

}  // namespace
