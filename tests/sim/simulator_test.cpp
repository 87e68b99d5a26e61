// The simulator end to end over its pty: what units answer, how faults look on the wire and to a
// libmodbus master, the port going away and coming back, pacing, and a prompt, leak-free stop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "sim_test_support.h"
#include "tq580_simulator.h"

namespace {

using namespace simtest;
using Registers = Tq580Simulator::Registers;
// Requests carry register addresses counted from kFirst, while slice, data_reply and set_register
// take indexes from 0: the last word is address kFirst + 48 and index 48.
constexpr int kFirst = Tq580Simulator::kFirstRegister;
constexpr int kCount = Tq580Simulator::kRegisterCount;

// With drift off, registers() gives the same words before and after a reply, so a test may build
// its expected bytes on either side of the request.
SimOptions steady() {
  SimOptions options;
  options.drift = false;
  return options;
}

// A missing path or one that is no link lands in ec and gives an empty string, so the caller's
// check fails instead of the test ending in an exception.
std::string link_target(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// lstat looks at the link itself: a link left behind that points to a closed pty still counts as
// there, where a check that follows links would call it gone.
bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Units 1 and 2 on one line, words steady unless a test asks for drift.
class SimLine : public ::testing::Test {
 protected:
  // The simulator takes its options when it is built, so a derived fixture such as SlowUnit has to
  // hand in its own here; SetUp would be too late.
  explicit SimLine(SimOptions options = steady()) : sim_(std::move(options)) {}
  void SetUp() override {
    sim_.add_unit(1);
    sim_.add_unit(2);
    sim_.start();
  }
  Tq580Simulator sim_;
};

// ---- What a unit answers ----

TEST_F(SimLine, WholeBlockReadMatchesTheUnitsWords) {
  Client client(sim_.device_path());
  ASSERT_TRUE(client.connect());
  // Taken before the request, so the comparison shows that the reply carried the words the unit
  // already held.
  const Registers before = sim_.registers(1);
  const auto read = client.read(kFirst, kCount);
  ASSERT_EQ(read.error, 0) << modbus_strerror(read.error);
  EXPECT_EQ(read.words, slice(before, 0, kCount));
  EXPECT_EQ(sim_.last_reply(1), before);
  EXPECT_EQ(sim_.registers(1), before);  // no drift: the next reply carries the same words
  EXPECT_EQ(sim_.requests(1), 1u);
  EXPECT_EQ(sim_.requests(2), 0u);
  // Every word is a plausible temperature in tenths of a degree, so all 49 channels read.
  for (const auto word : read.words) {
    EXPECT_GE(word, 200);
    EXPECT_LE(word, 300);
  }
}

TEST_F(SimLine, PinnedWordsAreAnswered) {
  // Indexes 0 and 48 are the two ends of the block. The values lie outside the 200 to 300 of
  // unpinned words, so a clamp would show, and 0x8000 would come back as 0x0080 if its bytes were
  // swapped.
  sim_.set_register(1, 0, 0);
  sim_.set_register(1, 12, 0xFFFF);
  sim_.set_register(1, 48, 0x8000);
  Client client(sim_.device_path());
  ASSERT_TRUE(client.connect());
  const auto read = client.read(kFirst, kCount);
  ASSERT_EQ(read.error, 0) << modbus_strerror(read.error);
  EXPECT_EQ(read.words[0], 0);
  EXPECT_EQ(read.words[12], 0xFFFF);
  EXPECT_EQ(read.words[48], 0x8000);
  EXPECT_EQ(slice(sim_.registers(1), 0, kCount), read.words);
}

TEST_F(SimLine, UnitsOnOneLineAnswerEachWithTheirOwnWords) {
  Client client(sim_.device_path());
  ASSERT_TRUE(client.connect());
  // If both units held the same words, an answer from the wrong one would pass unnoticed below.
  ASSERT_NE(sim_.registers(1), sim_.registers(2));
  sim_.set_fault(1, SimFault::silent);

  client.set_slave(2);
  const auto second = client.read(kFirst, kCount);
  ASSERT_EQ(second.error, 0) << modbus_strerror(second.error);
  EXPECT_EQ(second.words, slice(sim_.registers(2), 0, kCount));

  client.set_slave(1);
  EXPECT_EQ(client.read(kFirst, kCount).error, ETIMEDOUT);  // unit 1's fault is its own
  // The request unit 1 left unanswered is counted all the same: requests() tells what reached the
  // unit, not what it replied.
  EXPECT_EQ(sim_.requests(1), 1u);
  EXPECT_EQ(sim_.requests(2), 1u);
}

TEST_F(SimLine, NoReplyForAnAddressThatIsNoUnit) {
  Client client(sim_.device_path(), 9);
  ASSERT_TRUE(client.connect());
  EXPECT_EQ(client.read(kFirst, kCount).error, ETIMEDOUT);
  EXPECT_EQ(sim_.requests(1), 0u);
  EXPECT_EQ(sim_.requests(2), 0u);
  client.set_slave(1);  // the line is still in step afterwards
  EXPECT_EQ(client.read(kFirst, kCount).error, 0);
}

// One request frame and the exact reply expected for it.
struct WireCase {
  // Becomes the last part of the test's name through the generator at the end of the table, so it
  // must be unique and hold only letters, digits and underscores.
  const char* name;
  std::vector<std::uint8_t> request;
  // A refused request counts as 1, like an answered one; a broadcast or a frame with a bad CRC
  // counts as 0.
  std::uint64_t counted;  // requests the unit counts for it
  // Given the unit's words: the reply bytes; empty when the unit must stay quiet.
  std::function<std::vector<std::uint8_t>(const Registers&)> reply;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WireCase; without it a failure would print the struct's raw bytes.
void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

// Returns a function because the table is built before there is a simulator: the test calls it
// once the fixture's unit has its words. first is an index into the block, not an address.
std::function<std::vector<std::uint8_t>(const Registers&)> words(int first, int count) {
  return [=](const Registers& w) { return data_reply(1, w, first, count); };
}
// The code is the Modbus exception code: 1 for a function the unit does not offer, 2 for an
// address outside its block, 3 for a count no read may have.
std::function<std::vector<std::uint8_t>(const Registers&)> refused(int function, int code) {
  return [=](const Registers&) { return exception_reply(1, function, code); };
}
std::function<std::vector<std::uint8_t>(const Registers&)> quiet() {
  return [](const Registers&) { return std::vector<std::uint8_t>{}; };
}

// Works on its own copy, so the frame passed in stays good. One flipped bit in the last CRC byte
// is enough to spoil it; the frame must not be empty.
std::vector<std::uint8_t> with_bad_crc(std::vector<std::uint8_t> frame) {
  frame.back() ^= 0x01;
  return frame;
}

class RequestsOnTheWire : public SimLine, public ::testing::WithParamInterface<WireCase> {};

TEST_P(RequestsOnTheWire, GetTheirExactReply) {
  RawPort port(sim_.device_path());
  const auto expected = GetParam().reply(sim_.registers(1));
  port.send(GetParam().request);
  // Asking for one byte more than expected makes a surplus byte show as a mismatch. For a quiet
  // case this asks for 1 byte and expects none to come.
  EXPECT_EQ(port.receive(expected.size() + 1), expected);
  EXPECT_EQ(sim_.requests(1), GetParam().counted);
  // Whatever came before, a good request right after is answered.
  port.send(read_request(1, kFirst, 1));
  // A one-word reply has 7 bytes: unit, function, byte count, two of data and two of CRC. The
  // eighth is again there to catch a surplus.
  EXPECT_EQ(port.receive(8), data_reply(1, sim_.registers(1), 0, 1));
  EXPECT_EQ(sim_.requests(1), GetParam().counted + 1);
}

// The cases sit on the edges of the block and of the protocol. A read of 2 words from kFirst - 1
// has its second word inside the block, yet the whole request is refused. A count of 126 is one
// above the 125 a read may ask for; it also runs past the block, so its code 3 shows that the
// count is judged before the address. Functions other than 3 are written out byte by byte and
// closed by with_crc.
INSTANTIATE_TEST_SUITE_P(
    Simulator, RequestsOnTheWire,
    ::testing::Values(
        WireCase{"WholeBlock", read_request(1, kFirst, kCount), 1, words(0, kCount)},
        WireCase{"FirstWord", read_request(1, kFirst, 1), 1, words(0, 1)},
        WireCase{"LastWord", read_request(1, kFirst + 48, 1), 1, words(48, 1)},
        WireCase{"Middle", read_request(1, kFirst + 16, 10), 1, words(16, 10)},
        WireCase{"StartsBeforeTheBlock", read_request(1, kFirst - 1, 2), 1, refused(3, 2)},
        WireCase{"RunsPastTheBlock", read_request(1, kFirst, kCount + 1), 1, refused(3, 2)},
        WireCase{"AfterTheBlock", read_request(1, kFirst + kCount, 1), 1, refused(3, 2)},
        WireCase{"NoWords", read_request(1, kFirst, 0), 1, refused(3, 3)},
        WireCase{"MoreWordsThanAFrameHolds", read_request(1, kFirst, 126), 1, refused(3, 3)},
        WireCase{"InputRegisters", with_crc({1, 4, 0x40, 0x10, 0, 49}), 1, refused(4, 1)},
        WireCase{"WriteSingleRegister", with_crc({1, 6, 0x40, 0x10, 0, 7}), 1, refused(6, 1)},
        WireCase{"WriteMultipleRegisters", with_crc({1, 16, 0x40, 0x10, 0, 2, 4, 0, 1, 0, 2}), 1,
                 refused(16, 1)},
        // A function whose length its code does not tell: the silence after it ends it.
        WireCase{"UnknownFunction", with_crc({1, 0x41, 0x12, 0x34}), 1, refused(0x41, 1)},
        WireCase{"Broadcast", read_request(0, kFirst, 1), 0, quiet()},
        // A slave cannot trust a frame that fails its CRC, not even its address.
        WireCase{"BadCrc", with_bad_crc(read_request(1, kFirst, 1)), 0, quiet()}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(SimLine, BackToBackRequestsForTwoUnitsAreBothAnswered) {
  // Both in one write: the first frame's length, known from its function, splits them.
  std::vector<std::uint8_t> both = read_request(1, kFirst, 2);
  // This read starts at the third word, index 2 in the expected reply, and has another length than
  // the first, so the two answers cannot be mistaken for each other.
  const auto second = read_request(2, kFirst + 2, 3);
  both.insert(both.end(), second.begin(), second.end());
  RawPort port(sim_.device_path());
  port.send(both);
  // The replies must come in the order of the requests: 9 bytes from unit 1 for two words, then 11
  // from unit 2 for three.
  auto expected = data_reply(1, sim_.registers(1), 0, 2);
  const auto reply2 = data_reply(2, sim_.registers(2), 2, 3);
  expected.insert(expected.end(), reply2.begin(), reply2.end());
  EXPECT_EQ(port.receive(expected.size() + 1), expected);
}

// ---- Drift ----

// Twenty whole-block polls of unit 1, each checked against the unit's last reply.
std::vector<std::vector<std::uint16_t>> poll_twenty(Tq580Simulator& sim) {
  // The caller adds the unit and pins its words first and passes a simulator that is not running,
  // since a second start throws.
  sim.start();
  Client client(sim.device_path());
  EXPECT_TRUE(client.connect());
  std::vector<std::vector<std::uint16_t>> reads;
  for (int poll = 0; poll < 20; ++poll) {
    const auto read = client.read(kFirst, kCount);
    // EXPECT and not ASSERT, because a GoogleTest ASSERT returns without a value and this function
    // has to return the reads.
    EXPECT_EQ(read.error, 0) << modbus_strerror(read.error);
    // With drift on, registers() has already moved on to the next reply's words, so the read can
    // only be compared with last_reply.
    EXPECT_EQ(read.words, slice(sim.last_reply(1), 0, kCount));
    reads.push_back(read.words);
  }
  return reads;
}

TEST(SimDrift, WordsMoveBySmallSeededStepsExceptPinnedOnes) {
  // These options do not come from steady(), as this test needs the words to drift. sim and twin
  // share seed 7; other gets seed 8 and serves only to show that another seed gives other words.
  SimOptions options;
  options.seed = 7;
  Tq580Simulator sim(options);
  Tq580Simulator twin(options);
  options.seed = 8;
  Tq580Simulator other(options);
  for (auto* s : {&sim, &twin, &other}) s->add_unit(1);
  EXPECT_EQ(sim.registers(1), twin.registers(1));
  EXPECT_NE(sim.registers(1), other.registers(1));

  // Both get the same pin before their first poll, so that their whole sequences can be compared
  // at the end.
  for (auto* s : {&sim, &twin}) s->set_register(1, 3, 0x1234);
  const auto reads = poll_twenty(sim);
  ASSERT_EQ(reads.size(), 20u);
  bool moved = false;
  for (std::size_t poll = 0; poll < reads.size(); ++poll) {
    const auto& words = reads[poll];
    ASSERT_EQ(words.size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(words[3], 0x1234);
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i == 3) continue;  // pinned
      EXPECT_GE(words[i], 200) << "poll " << poll << " word " << i;
      EXPECT_LE(words[i], 300) << "poll " << poll << " word " << i;
      if (poll > 0) {
        // The subtraction is done in int, so a step down from 251 to 250 gives -1 and not a huge
        // unsigned number. Poll 0 has no earlier read to compare with.
        EXPECT_LE(std::abs(words[i] - reads[poll - 1][i]), 1) << "poll " << poll << " word " << i;
      }
    }
    // A step of 0 is allowed for a word, so one change anywhere in the twenty polls is enough.
    moved = moved || (poll > 0 && words != reads[poll - 1]);
  }
  EXPECT_TRUE(moved);
  EXPECT_NE(sim.registers(1), sim.last_reply(1));  // the next reply has moved on again
  EXPECT_EQ(poll_twenty(twin), reads);             // the same seed drifts the same way
}

// ---- Faults ----

struct FaultCase {
  SimFault fault;
  // The test accepts any one of these, because a cut frame may show up as a timeout or as bad
  // data.
  std::vector<int> client_errors;  // what a libmodbus master may report
  // The bytes on the wire, given the correct reply; empty: nothing at all.
  std::vector<std::uint8_t> (*wire)(std::vector<std::uint8_t> correct);
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << sim_fault_name(c.fault); }

// Holds the faults that spoil or withhold a single reply on an open port. slow_reply and port_gone
// have tests of their own, as they need a long delay or take the port away.
class UnitFault : public SimLine, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(UnitFault, ClientSeesItsErrorAndTheNextRequestIsClean) {
  // A silent unit costs the master this whole timeout for each request, so a short one keeps the
  // silent case quick.
  Client client(sim_.device_path(), 1, 200ms);
  ASSERT_TRUE(client.connect());
  sim_.set_fault(1, GetParam().fault);
  const auto failed = client.read(kFirst, kCount);
  EXPECT_NE(
      std::find(GetParam().client_errors.begin(), GetParam().client_errors.end(), failed.error),
      GetParam().client_errors.end())
      << "got " << failed.error << ": " << modbus_strerror(failed.error);
  EXPECT_EQ(sim_.requests(1), 1u);

  // A fault given by set_fault stays until it is cleared. The read after it must not be upset by
  // bytes the spoilt reply left on the line.
  sim_.set_fault(1, SimFault::none);
  const auto clean = client.read(kFirst, kCount);
  ASSERT_EQ(clean.error, 0) << modbus_strerror(clean.error);
  EXPECT_EQ(clean.words, slice(sim_.registers(1), 0, kCount));
  EXPECT_EQ(sim_.requests(1), 2u);
}

TEST_P(UnitFault, ForSomeRequestsOnlyThenClean) {
  Client client(sim_.device_path(), 1, 200ms);
  ASSERT_TRUE(client.connect());
  // Unlike set_fault, this one ends by itself: requests 1 and 2 fail, and request 3 is answered
  // properly with no call to clear the fault.
  sim_.set_fault_for(1, GetParam().fault, 2);
  for (int i = 0; i < 2; ++i) EXPECT_NE(client.read(kFirst, kCount).error, 0) << "request " << i;
  const auto clean = client.read(kFirst, kCount);
  ASSERT_EQ(clean.error, 0) << modbus_strerror(clean.error);
  EXPECT_EQ(clean.words, slice(sim_.registers(1), 0, kCount));
  EXPECT_EQ(sim_.requests(1), 3u);
}

TEST_P(UnitFault, PutsItsBytesOnTheWire) {
  RawPort port(sim_.device_path());
  sim_.set_fault(1, GetParam().fault);
  const auto correct = data_reply(1, sim_.registers(1), 0, kCount);
  const auto expected = GetParam().wire(correct);
  port.send(read_request(1, kFirst, kCount));
  // Sized by the correct reply, not the expected one: for short_frame 104 bytes are asked for and
  // 51 expected, so the missing half would be noticed if it followed later.
  EXPECT_EQ(port.receive(correct.size() + 1), expected);
}

// The lambdas capture nothing, which is what lets them convert to the plain function pointer in
// FaultCase.
INSTANTIATE_TEST_SUITE_P(
    Simulator, UnitFault,
    ::testing::Values(FaultCase{SimFault::silent,
                                {ETIMEDOUT},
                                [](std::vector<std::uint8_t>) {
                                  return std::vector<std::uint8_t>{};
                                }},
                      FaultCase{SimFault::bad_crc,
                                {EMBBADCRC},
                                [](std::vector<std::uint8_t> reply) {
                                  // Flipping every bit of both CRC bytes changes the CRC for
                                  // certain and leaves unit, function and data as they were.
                                  reply[reply.size() - 2] ^= 0xFF;
                                  reply[reply.size() - 1] ^= 0xFF;
                                  return reply;
                                }},
                      FaultCase{SimFault::exception,
                                {EMBXILADD},
                                [](std::vector<std::uint8_t>) { return exception_reply(1, 3, 2); }},
                      FaultCase{SimFault::short_frame,
                                {ETIMEDOUT, EMBBADDATA},
                                [](std::vector<std::uint8_t> reply) {
                                  // The correct reply has 103 bytes (3 of header, 98 of data, 2 of
                                  // CRC), so 51 remain: the header still announces 98 data bytes,
                                  // but only 48 follow.
                                  reply.resize(reply.size() / 2);
                                  return reply;
                                }}),
    [](const auto& row) { return std::string(sim_fault_name(row.param.fault)); });

class SlowUnit : public SimLine {
 protected:
  // Static, because it runs in the constructor's initializer list, before the SimLine base exists.
  static SimOptions slow() {
    SimOptions options = steady();
    options.slow_reply_delay = 400ms;
    return options;
  }
  SlowUnit() : SimLine(slow()) {}
};

TEST_F(SlowUnit, ReplyComesCorrectButAfterTheMastersTimeout) {
  Client client(sim_.device_path(), 1, 100ms);
  ASSERT_TRUE(client.connect());
  sim_.set_fault(1, SimFault::slow_reply);
  const auto correct = data_reply(1, sim_.registers(1), 0, kCount);
  // The master gives up after 100 ms, well before the reply is due at 400 ms.
  EXPECT_EQ(client.read(kFirst, kCount).error, ETIMEDOUT);
  // The late reply still arrives, whole and correct; take it off the line.
  EXPECT_EQ(read_bytes(client.fd(), correct.size(), 5000ms), correct);

  // An RTU reply carries no request number, so late bytes still on the line could be taken for the
  // answer to the next read; that is why they were drained first.
  sim_.set_fault(1, SimFault::none);
  const auto clean = client.read(kFirst, kCount);
  ASSERT_EQ(clean.error, 0) << modbus_strerror(clean.error);
  EXPECT_EQ(clean.words, slice(sim_.registers(1), 0, kCount));
}

// ---- The port going away ----

TEST_F(SimLine, PortGoneRemovesTheLinkUntilEveryUnitIsBack) {
  Client client(sim_.device_path());
  ASSERT_TRUE(client.connect());
  ASSERT_EQ(client.read(kFirst, kCount).error, 0);

  // The link is checked straight after this call, so set_fault must have removed it by the time it
  // returns.
  sim_.set_fault(1, SimFault::port_gone);
  EXPECT_FALSE(exists_no_follow(sim_.device_path()));
  EXPECT_NE(client.read(kFirst, kCount).error, 0);  // the open port fails at once, no hang
  client.close();
  EXPECT_FALSE(client.connect());

  // Unit 2 takes the port away before unit 1 gives it back; the other way round the line would
  // return for a moment in between.
  sim_.set_fault(2, SimFault::port_gone);
  sim_.set_fault(1, SimFault::none);
  EXPECT_FALSE(exists_no_follow(sim_.device_path()));  // unit 2 still holds it gone

  sim_.set_fault(2, SimFault::none);
  const std::string new_pty = link_target(sim_.device_path());
  // rfind with position 0 is a starts-with test: it gives 0 only when the target begins with the
  // prefix. The client has to connect again through the link, as its old port is closed.
  EXPECT_EQ(new_pty.rfind("/dev/pts/", 0), 0u) << new_pty;
  ASSERT_TRUE(client.connect());
  const auto read = client.read(kFirst, kCount);
  ASSERT_EQ(read.error, 0) << modbus_strerror(read.error);
  EXPECT_EQ(read.words, slice(sim_.registers(1), 0, kCount));
}

TEST(SimPortGone, ComingBackNeverReplacesAFileLeftAtTheLink) {
  TempDir dir;
  SimOptions options = steady();
  options.link_path = dir.file("line");
  Tq580Simulator sim(options);
  sim.add_unit(1);
  sim.start();
  sim.set_fault(1, SimFault::port_gone);
  { std::ofstream(options.link_path) << "log"; }
  // Bringing the port back needs the link path, which a plain file now holds: the call throws and
  // must leave that file as it is.
  EXPECT_THROW(sim.set_fault(1, SimFault::none), std::runtime_error);
  std::ifstream in(options.link_path);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "log");

  std::filesystem::remove(options.link_path);
  sim.set_fault(1, SimFault::none);  // the next try finds the path free
  Client client(options.link_path);
  ASSERT_TRUE(client.connect());
  EXPECT_EQ(client.read(kFirst, kCount).error, 0);
}

TEST_F(SimLine, PortGoneCyclesLeakNoDescriptors) {
  // Counted with the line already open, so its own descriptors are part of the baseline. One
  // leaked descriptor a cycle would add 50. The client is opened only after the second count,
  // since its port would change it.
  const int before = count_open_fds();
  for (int cycle = 0; cycle < 50; ++cycle) {
    sim_.set_fault(1, SimFault::port_gone);
    sim_.set_fault(1, SimFault::none);
  }
  EXPECT_EQ(count_open_fds(), before);
  Client client(sim_.device_path());
  ASSERT_TRUE(client.connect());
  EXPECT_EQ(client.read(kFirst, kCount).error, 0);
}

// ---- Pacing ----

TEST(SimPacing, PacedReplyIsNeverFasterThanTheLine) {
  SimOptions options = steady();
  options.paced = true;
  Tq580Simulator sim(options);
  sim.add_unit(1);
  sim.start();
  // The timeout must lie well above the line time of about 262 ms, or the paced reply itself would
  // be taken for a timeout.
  Client client(sim.device_path(), 1, 2000ms);
  ASSERT_TRUE(client.connect());
  // Request (8 characters), the 3.5-character silence, the reply (103 characters), 11 bits each.
  const auto line_time = std::chrono::duration<double>((8 + 3.5 + 103) * 11 / 4800.0);
  const auto start = Clock::now();
  const auto read = client.read(kFirst, kCount);
  const auto took = Clock::now() - start;
  ASSERT_EQ(read.error, 0) << modbus_strerror(read.error);
  EXPECT_EQ(read.words, slice(sim.registers(1), 0, kCount));
  // Only a lower bound: a busy machine may make the reply later, never faster than 114.5
  // characters of 11 bits at 4800 baud, which is 0.262 s.
  EXPECT_GE(took, line_time);
}

// ---- Lifecycle ----

TEST(SimLifecycle, StopIsPromptWithAMasterMidRequest) {
  SimOptions options = steady();
  options.slow_reply_delay = 20000ms;
  Tq580Simulator sim(options);
  sim.add_unit(1);
  sim.start();
  sim.set_fault(1, SimFault::slow_reply);
  Client client(sim.device_path(), 1, 40000ms);  // patient enough to see the slow reply
  ASSERT_TRUE(client.connect());
  // Written by the master thread and read here only after join, so it needs no lock.
  Client::Read result;
  std::thread master([&] { result = client.read(kFirst, kCount); });
  // Makes sure the request has reached the unit before stop is called; otherwise stop could find
  // the line idle and the test would show nothing.
  ASSERT_TRUE(sim.wait_for_requests(1, 1, 10000ms));
  sim.stop();  // must not wait out the slow reply
  master.join();
  // Had stop waited for the reply, the master would have read it; it got the closed port.
  EXPECT_NE(result.error, 0);
  EXPECT_FALSE(exists_no_follow(sim.device_path()));
}

TEST(SimLifecycle, StartsAgainAfterStopAndCleansUpItsLink) {
  std::string dir;
  {
    // The inner scope ends the simulator's life before the last check, which is about what its
    // destructor leaves behind. device_path() can be asked for before the first start.
    Tq580Simulator sim(steady());
    sim.add_unit(1);
    dir = std::filesystem::path(sim.device_path()).parent_path().string();
    for (int round = 0; round < 2; ++round) {
      sim.start();
      EXPECT_THROW(sim.start(), std::logic_error);
      Client client(sim.device_path());
      ASSERT_TRUE(client.connect());
      EXPECT_EQ(client.read(kFirst, kCount).error, 0);
      sim.stop();
      // A second stop in a row must do no harm, whereas a second start while running throws.
      sim.stop();
      EXPECT_FALSE(exists_no_follow(sim.device_path()));
    }
    sim.start();  // the destructor stops it
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(SimLifecycle, KeepsItsLinkWhereTheOptionsSay) {
  TempDir dir;
  SimOptions options = steady();
  options.link_path = dir.file("line");
  // The target does not exist, so this is a dangling link, as a run that never cleaned up would
  // leave.
  std::filesystem::create_symlink("/nonexistent", options.link_path);  // a stale link is replaced
  Tq580Simulator sim(options);
  sim.add_unit(1);
  sim.start();
  EXPECT_EQ(sim.device_path(), options.link_path);
  EXPECT_EQ(link_target(options.link_path).rfind("/dev/pts/", 0), 0u);
  Client client(options.link_path);
  ASSERT_TRUE(client.connect());
  EXPECT_EQ(client.read(kFirst, kCount).error, 0);
  sim.stop();
  EXPECT_FALSE(exists_no_follow(options.link_path));
}

TEST(SimLifecycle, NeverReplacesAFileThatIsNoLink) {
  TempDir dir;
  SimOptions options = steady();
  options.link_path = dir.file("precious");
  { std::ofstream(options.link_path) << "keep me"; }
  Tq580Simulator sim(options);
  sim.add_unit(1);
  try {
    sim.start();
    // Reached only if start returned without throwing; FAIL ends the test there.
    FAIL() << "start replaced " << options.link_path;
  } catch (const std::runtime_error& e) {
    // The message has to name the path, so that a user can tell which file is in the way.
    EXPECT_NE(std::string(e.what()).find(options.link_path), std::string::npos) << e.what();
  }
  std::ifstream in(options.link_path);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
}

TEST(SimLifecycle, RefusesBadUnitsAndIndexes) {
  // Never started: these checks hold without a running line.
  Tq580Simulator sim(steady());
  EXPECT_THROW(sim.add_unit(0), std::invalid_argument);
  // Modbus unit addresses run from 1 to 247 and 0 is the broadcast address, so 0 and 248 are the
  // nearest values on either side.
  EXPECT_THROW(sim.add_unit(248), std::invalid_argument);
  sim.add_unit(5);
  EXPECT_THROW(sim.add_unit(5), std::invalid_argument);
  EXPECT_THROW(sim.set_fault(6, SimFault::silent), std::out_of_range);
  EXPECT_THROW(sim.set_register(6, 0, 1), std::out_of_range);
  EXPECT_THROW(sim.set_register(5, -1, 1), std::out_of_range);
  // Valid indexes are 0 to kCount - 1; this and -1 are the first ones outside.
  EXPECT_THROW(sim.set_register(5, kCount, 1), std::out_of_range);
  EXPECT_THROW(sim.registers(6), std::out_of_range);
  EXPECT_THROW(sim.requests(6), std::out_of_range);
  SimOptions bad;
  bad.baud = 0;
  EXPECT_THROW(Tq580Simulator{bad}, std::invalid_argument);
}

TEST(SimFaultNames, RoundTrip) {
  for (SimFault f : {SimFault::none, SimFault::silent, SimFault::bad_crc, SimFault::exception,
                     SimFault::short_frame, SimFault::slow_reply, SimFault::port_gone}) {
    SimFault parsed = SimFault::none;
    ASSERT_TRUE(parse_sim_fault(sim_fault_name(f), parsed)) << sim_fault_name(f);
    EXPECT_EQ(parsed, f);
  }
  SimFault parsed = SimFault::none;
  EXPECT_TRUE(parse_sim_fault("short-frame", parsed));
  EXPECT_EQ(parsed, SimFault::short_frame);
  // A name has to match in full: the beginning of slow_reply's name is not enough.
  EXPECT_FALSE(parse_sim_fault("slow", parsed));
}

}  // namespace
