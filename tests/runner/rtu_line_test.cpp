// The RTU line on a pty this test owns: the frame it sends, a reply in pieces or cut short, a late
// reply and stray bytes that must not pass for the next answer, units that misbehave, a reply at
// the line's pace with pauses, the silence between frames, a stop that ends every wait, and ports
// that cannot be used.
#include "runner/line/rtu_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runner_support.h"
#include "tests/support/fake_unit.h"

namespace {

using runner_test::reply;
using runner_test::with_crc;
using test_support::FakeUnit;
using test_support::UnitMode;
using test_support::UnitTiming;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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
  // Whether the line has sent anything that is not read here yet.
  bool line_has_sent() const {
    pollfd ready{master_, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// What an open or a transaction gave, as the tests read it: ok, or the words of its fault.
struct Result {
  bool ok = false;
  std::string cause;

  Result() = default;
  // implicit, so that a transaction's outcome is taken as the line gives it
  Result(const std::optional<Fault>& fault)
      : ok(!fault), cause(fault ? fault_text(*fault) : std::string()) {}
};

// Opens the line as its owner does before a transaction.
bool opened(RtuLine& line) {
  const Result opening = line.open();
  EXPECT_TRUE(opening.ok) << opening.cause;
  return opening.ok;
}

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
  ASSERT_TRUE(opened(line));
  std::array<std::uint16_t, 3> words{};
  Result result;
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
  ASSERT_TRUE(opened(line));
  std::array<std::uint16_t, 3> words{};
  const std::vector<std::uint8_t> whole = reply(7, {0x1234, 0x5678, 0x9ABC});
  const std::vector<std::uint8_t> head(whole.begin(), whole.begin() + 2);
  const std::vector<std::uint8_t> middle(whole.begin() + 2, whole.begin() + 6);
  const std::vector<std::uint8_t> rest(whole.begin() + 6, whole.end());

  Result joined;
  std::thread poll([&] { joined = line.read_holding_registers(7, 0x4010, 3, words.data()); });
  pty.read_request(8);
  for (const auto* piece : {&head, &middle, &rest}) {
    pty.write_bytes(*piece);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  poll.join();
  EXPECT_TRUE(joined.ok) << joined.cause;
  EXPECT_EQ(words, (std::array<std::uint16_t, 3>{0x1234, 0x5678, 0x9ABC}));

  Result cut;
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
  ASSERT_TRUE(opened(line));
  std::array<std::uint16_t, 1> words{};

  Result first;
  std::thread poll([&] { first = line.read_holding_registers(1, 0x4010, 1, words.data()); });
  pty.read_request(8);
  poll.join();  // no answer: it times out
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.cause, "timeout");
  EXPECT_FALSE(line.port_lost());

  pty.write_bytes(reply(1, {0xAAAA}));  // the first request's answer, too late
  Result second;
  std::thread again([&] { second = line.read_holding_registers(1, 0x4010, 1, words.data()); });
  pty.read_request(8);
  pty.write_bytes(reply(1, {0x0BBB}));
  again.join();
  EXPECT_TRUE(second.ok) << second.cause;
  EXPECT_EQ(words[0], 0x0BBB);
}

// Bytes that come after a whole reply are discarded before the next request: they cost nothing.
TEST(RtuLine, StrayBytesAfterAWholeReplyNeverCostTheNextTransaction) {
  Pty pty;
  RtuLine line(settings_for(pty.path(), 200));
  ASSERT_TRUE(opened(line));
  std::array<std::uint16_t, 1> words{};
  const auto transaction = [&](std::uint16_t answer) {
    Result result;
    std::thread poll([&] { result = line.read_holding_registers(1, 0x4010, 1, words.data()); });
    pty.read_request(8);
    pty.write_bytes(reply(1, {answer}));
    poll.join();
    return result;
  };
  ASSERT_TRUE(transaction(0x0111).ok);
  pty.write_bytes({0x01, 0x03, 0x02, 0xEE});  // noise after the reply
  const Result second = transaction(0x0222);
  EXPECT_TRUE(second.ok) << second.cause;
  EXPECT_EQ(words[0], 0x0222);
}

// A reply that a unit or converter sends twice, the copy right behind the first and as slow as on
// the wire: the line keeps its silence from the copy's last byte, so the next request waits for
// it to end and its answer is not spoilt.
TEST(RtuLine, ACopyStillComingInIsWaitedForBeforeTheNextRequest) {
  Pty pty;
  RtuSettings s = settings_for(pty.path(), 200);
  s.baud = 1200;  // a silence of 32 ms, well above the 2 ms between the copy's bytes
  const milliseconds silence{32};
  RtuLine line(s);
  ASSERT_TRUE(opened(line));
  const std::vector<std::uint16_t> first(49, 0x0111);
  std::array<std::uint16_t, 49> words{};
  Result result;
  std::thread poll([&] { result = line.read_holding_registers(1, 0x4010, 49, words.data()); });
  pty.read_request(8);
  pty.write_bytes(reply(1, first));
  auto last_byte = Clock::now();
  poll.join();
  ASSERT_TRUE(result.ok) << result.cause;

  // A request seen sooner than a silence after the byte before it went out while the copy came
  // in. One seen later may follow a pause that a busy machine stretched past the silence, which
  // the line rightly takes for the copy's end: that try tells nothing, and the copy goes again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::thread again([&] { result = line.read_holding_registers(1, 0x4010, 49, words.data()); });
    bool early = false;
    bool stretched = false;
    for (std::uint8_t byte : reply(1, first)) {
      if (pty.line_has_sent()) {
        (Clock::now() - last_byte < silence ? early : stretched) = true;
        break;
      }
      pty.write_bytes({byte});
      last_byte = Clock::now();
      std::this_thread::sleep_for(milliseconds(2));
    }
    pty.read_request(8);
    pty.write_bytes(reply(1, std::vector<std::uint16_t>(49, 0x0222)));
    last_byte = Clock::now();
    again.join();
    if (stretched) continue;
    EXPECT_FALSE(early) << "a request went out while the copy came in";
    EXPECT_TRUE(result.ok) << result.cause;
    EXPECT_EQ(words[0], 0x0222);
    return;
  }
  GTEST_SKIP() << "the machine stretched a pause of every try past the line's silence";
}

// A unit on the line, one request after another as fast as the line allows: word 0 of every
// reply the line takes is the number of the request just sent, whatever the unit does.
struct UnitCase {
  const char* name;
  UnitMode mode;  // of the second request
  milliseconds trickle_gap;
  const char* cause;     // of the second transaction; empty: it succeeds
  bool unit_done_first;  // the unit sends all it will before the third request
  bool third_ok;         // else a later one succeeds once the unit is quiet
};

void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.name; }

class UnitOnTheLine : public ::testing::TestWithParam<UnitCase> {};

TEST_P(UnitOnTheLine, NoReplyPassesForAnotherRequestsAnswer) {
  const UnitCase& c = GetParam();
  constexpr int kTimeoutMs = 200;
  UnitTiming timing;
  timing.late = milliseconds(kTimeoutMs + 30);
  timing.trickle_gap = c.trickle_gap;
  FakeUnit unit(1, timing);
  unit.set_mode(2, c.mode);
  RtuSettings s = settings_for(unit.port(), kTimeoutMs);
  s.recovery = s.timeout;
  // the reply's time on the wire at 4800 baud 8E1, twice, on top of the timeout
  const auto deadline_ms = std::chrono::duration_cast<milliseconds>(
                               s.timeout + 2 * s.wire_time(5 + 2 * FakeUnit::kRegisterCount))
                               .count();
  RtuLine line(s);
  ASSERT_TRUE(opened(line));
  std::array<std::uint16_t, FakeUnit::kRegisterCount> words{};
  bool later_ok = false;
  // Requests enough to outlast a slow trickle however far a busy machine stretches it: the loop
  // ends at the first answer after the fault.
  constexpr long kRequests = 30;
  for (long n = 1; n <= kRequests && !later_ok; ++n) {
    words.fill(0);
    const auto start = Clock::now();
    const Result result = line.read_holding_registers(1, FakeUnit::kFirstRegister,
                                                          FakeUnit::kRegisterCount, words.data());
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    if (result.ok) {
      ASSERT_EQ(words[0], n) << "request " << n << " took the answer to request " << words[0];
      EXPECT_EQ(words[48], FakeUnit::word(n, 48));
    }
    EXPECT_FALSE(line.port_lost()) << n;
    if (n == 1) {
      EXPECT_TRUE(result.ok) << result.cause;
    }
    if (n == 2) {
      EXPECT_EQ(result.ok ? "" : result.cause, std::string(c.cause));
      EXPECT_LT(took.count(), deadline_ms + 300) << "the unit held the line";
      if (c.unit_done_first) {
        ASSERT_TRUE(unit.wait_done(2, milliseconds(5000)));
      }
    }
    if (n == 3 && c.third_ok) {
      EXPECT_TRUE(result.ok) << result.cause;
    }
    later_ok = n >= 3 && result.ok;
  }
  EXPECT_TRUE(later_ok) << "the line never answered again";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, UnitOnTheLine,
    ::testing::Values(
        UnitCase{"normal", UnitMode::normal, milliseconds(0), "", false, true},
        UnitCase{"twice", UnitMode::twice, milliseconds(0), "", true, true},
        UnitCase{"noise", UnitMode::noise, milliseconds(0), "", true, true},
        UnitCase{"late", UnitMode::late, milliseconds(0), "timeout", false, true},
        UnitCase{"silent", UnitMode::silent, milliseconds(0), "timeout", false, true},
        UnitCase{"wrong_slave", UnitMode::wrong_slave, milliseconds(0),
                 "reply from the wrong slave", false, true},
        // whole in one write: the byte behind the CRC is read with the frame
        UnitCase{"longer", UnitMode::longer, milliseconds(0), "bad data", false, true},
        // a copy of the reply waiting in the port unseen: only the flush before the next
        // request keeps the line from taking it for that request's answer
        UnitCase{"held_copy", UnitMode::held_copy, milliseconds(0), "", true, true},
        // 250 bytes: past the 103 asked for before the deadline, or not whole by it
        UnitCase{"trickle_fast", UnitMode::trickle, milliseconds(2), "bad data", false, true},
        UnitCase{"trickle_slow", UnitMode::trickle, milliseconds(10), "timeout", false, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A reply coming in at the line's pace, with a pause after its first and its second third: the
// line sleeps for the rest of the frame once it knows its length, and still takes pauses within
// the byte timeout (100 ms here) and no longer ones, as well as a unit slower than the wire.
struct PacedCase {
  const char* name;
  std::chrono::microseconds char_time;  // the line's is 2292 us
  milliseconds pause;
  const char* cause;  // empty: the reply is taken
};

void PrintTo(const PacedCase& c, std::ostream* os) { *os << c.name; }

class PacedReply : public ::testing::TestWithParam<PacedCase> {};

TEST_P(PacedReply, PausesWithinTheByteTimeoutPassAndLongerOnesAreAShortFrame) {
  const PacedCase& c = GetParam();
  UnitTiming timing;
  timing.char_time = c.char_time;
  timing.pause = c.pause;
  FakeUnit unit(1, timing);
  unit.set_mode(1, UnitMode::paced);
  RtuLine line(settings_for(unit.port(), 200));
  ASSERT_TRUE(opened(line));
  std::array<std::uint16_t, FakeUnit::kRegisterCount> words{};
  const Result result = line.read_holding_registers(1, FakeUnit::kFirstRegister,
                                                        FakeUnit::kRegisterCount, words.data());
  EXPECT_EQ(result.ok ? "" : result.cause, std::string(c.cause));
  if (result.ok) {
    EXPECT_EQ(words[0], 1);
    EXPECT_EQ(words[48], FakeUnit::word(1, 48));
  }
  // the next request gets its own answer, whatever came of this one
  const Result next = line.read_holding_registers(1, FakeUnit::kFirstRegister,
                                                      FakeUnit::kRegisterCount, words.data());
  ASSERT_TRUE(next.ok) << next.cause;
  EXPECT_EQ(words[0], 2);
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, PacedReply,
    ::testing::Values(PacedCase{"on_time", std::chrono::microseconds(2292), milliseconds(0), ""},
                      PacedCase{"pauses_just_under_the_byte_timeout",
                                std::chrono::microseconds(2292), milliseconds(80), ""},
                      PacedCase{"pauses_just_over_the_byte_timeout",
                                std::chrono::microseconds(2292), milliseconds(120), "short frame"},
                      // two and a half characters a byte, as slow as a unit may send
                      PacedCase{"slower_than_the_wire", std::chrono::microseconds(5730),
                                milliseconds(0), ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A stop ends the line's wait at once, for a reply or for a quiet line, and is no failure.
struct StopCase {
  const char* name;
  UnitMode first;  // the mode of the first request
  int timeout_ms;
  int recovery_ms;
  long stopped_request;  // the request under way when the stop comes (received or not)
  int baud = 4800;
  // The stop comes once the unit has sent this much of its reply.
  std::size_t sent = 0;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopOnTheLine : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopOnTheLine, EndsTheWaitAtOnce) {
  const StopCase& c = GetParam();
  UnitTiming timing;
  timing.trickle_gap = milliseconds(50);
  timing.char_time = std::chrono::microseconds(11 * 1000000 / c.baud);
  FakeUnit unit(1, timing);
  unit.set_mode(c.first);
  RtuSettings s = settings_for(unit.port(), c.timeout_ms);
  s.baud = c.baud;
  s.recovery = milliseconds(c.recovery_ms);
  RtuLine line(s);
  ASSERT_TRUE(opened(line));
  const int stop = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(stop, 0);
  line.set_stop_fd(stop);
  std::array<std::uint16_t, FakeUnit::kRegisterCount> words{};
  const auto read = [&] {
    return line.read_holding_registers(1, FakeUnit::kFirstRegister, FakeUnit::kRegisterCount,
                                       words.data());
  };
  if (c.stopped_request == 2) {
    const Result failed = read();
    ASSERT_FALSE(failed.ok);
    EXPECT_FALSE(line.stopped());
  }
  Result result;
  Clock::time_point ended;
  std::thread under_way([&] {
    result = read();
    ended = Clock::now();
  });
  // the stop comes once the request is out, or while the line waits for quiet before sending it
  if (c.stopped_request == 1) {
    ASSERT_TRUE(unit.wait_received(1, milliseconds(5000)));
  }
  ASSERT_TRUE(unit.wait_sent(c.sent, milliseconds(5000)));
  const std::uint64_t one = 1;
  const auto stopped_at = Clock::now();
  ASSERT_EQ(write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  under_way.join();
  close(stop);
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(line.stopped());
  EXPECT_FALSE(line.port_lost());
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(ended - stopped_at).count(), 500);
  EXPECT_EQ(unit.received(), 1) << "nothing is sent once stopped";
}

INSTANTIATE_TEST_SUITE_P(
    Waits, StopOnTheLine,
    ::testing::Values(StopCase{"reply_from_a_silent_unit", UnitMode::silent, 60000, 0, 1},
                      StopCase{"reply_trickling_in", UnitMode::trickle, 60000, 0, 1},
                      // at 1200 baud the line sleeps almost a second for the rest of the reply
                      StopCase{"reply_coming_in_at_the_lines_pace", UnitMode::paced, 60000, 0, 1,
                               1200, 10},
                      StopCase{"quiet_after_a_failure", UnitMode::silent, 50, 60000, 2}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(RtuLine, APortIsForOneLineAtATime) {
  FakeUnit unit;
  RtuLine first(settings_for(unit.port(), 200));
  RtuLine second(settings_for(unit.port(), 200));
  const Result opening = first.open();
  ASSERT_TRUE(opening.ok) << opening.cause;
  const Result refusal = second.open();
  EXPECT_FALSE(refusal.ok);
  EXPECT_EQ(refusal.cause, "port in use");
  std::array<std::uint16_t, FakeUnit::kRegisterCount> words{};
  const Result refused = second.read_holding_registers(1, FakeUnit::kFirstRegister,
                                                           FakeUnit::kRegisterCount, words.data());
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(second.port_lost());
  EXPECT_EQ(unit.received(), 0) << "the refused line sent nothing";

  const Result kept = first.read_holding_registers(1, FakeUnit::kFirstRegister,
                                                       FakeUnit::kRegisterCount, words.data());
  EXPECT_TRUE(kept.ok) << kept.cause;
  EXPECT_EQ(words[0], 1);
  first.close();
  const Result reopening = second.open();
  EXPECT_TRUE(reopening.ok) << reopening.cause;
}

TEST(RtuLine, PortThatCannotBeUsedIsLost) {
  struct Case {
    const char* port;
    const char* cause;
  };
  for (const Case& c : {Case{"/nonexistent/ttyUSB9", "No such file or directory"},
                        Case{"/dev/null", "Inappropriate ioctl for device"}}) {
    RtuLine line(settings_for(c.port, 50));
    const Result opening = line.open();
    EXPECT_FALSE(opening.ok) << c.port;
    EXPECT_EQ(opening.cause, c.cause) << c.port;
    std::uint16_t word = 0;
    const Result result = line.read_holding_registers(1, 0, 1, &word);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(line.port_lost()) << c.port;
    EXPECT_FALSE(line.is_open());
  }
}

// Each libmodbus errno is the fault of its kind, written in libmodbus's own words where it has
// none of this line's, and a port's errno in the system's.
TEST(RtuLine, EveryModbusErrnoIsWrittenAsItsFault) {
  struct Case {
    int error;
    std::string text;  // empty: libmodbus's own words for it
  };
  const Case cases[] = {
      {ETIMEDOUT, "timeout"},
      {EMBBADCRC, "bad CRC"},
      {EMBBADDATA, "bad data"},
      {EMBBADEXC, "bad exception code"},
      {EMBUNKEXC, "unknown exception code"},
      {EMBMDATA, "too many data"},
      {EMBBADSLAVE, "reply from the wrong slave"},
      {EMBXILFUN, "exception: illegal function"},
      {EMBXILADD, "exception: illegal data address"},
      {EMBXILVAL, "exception: illegal data value"},
      {EMBXSFAIL, "exception: slave device failure"},
      {EMBXACK, "exception: acknowledge"},
      {EMBXSBUSY, "exception: slave device busy"},
      {EMBXNACK, "exception: negative acknowledge"},
      {EMBXMEMPAR, "exception: memory parity error"},
      {EMBXGPATH, "exception: gateway path unavailable"},
      {EMBXGTAR, "exception: gateway target failed to respond"},
      {MODBUS_ENOBASE + MODBUS_EXCEPTION_NOT_DEFINED, ""},
      {EIO, ""},
      {EINVAL, ""},
  };
  for (const Case& c : cases) {
    const std::string want = c.text.empty() ? std::string(modbus_strerror(c.error)) : c.text;
    EXPECT_EQ(fault_text(modbus_fault(c.error)), want) << "errno " << c.error;
  }
  EXPECT_EQ(modbus_fault(EMBXILADD).kind, Fault::Kind::exception);
  EXPECT_EQ(modbus_fault(EMBXILADD).code, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
  EXPECT_EQ(modbus_fault(EIO).kind, Fault::Kind::system);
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
