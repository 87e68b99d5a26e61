// A byte-level fake Modbus RTU unit on a pseudo-terminal, for the tests of a line and its host.
#pragma once

#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

enum class UnitMode {
  normal,       // one reply at once
  twice,        // the reply, and once the line has taken it the same reply again
  late,         // the reply, UnitTiming::late after the request
  noise,        // the reply, and once the line has taken it the start of another frame
  trickle,      // a 250-byte reply (longer than asked for), one byte every trickle_gap
  paced,        // the reply one byte every char_time, as on a line, with a pause after its first
                // and its second third
  silent,       // no reply
  wrong_slave,  // the reply, as the unit at the next address up would send it
  longer,       // the reply and one byte more behind its CRC, in one write
  held_copy,    // the reply, and once the line has taken it the same reply again, held in the
                // port's input where no wait of the line sees it until the next request is in
};

const char* unit_mode_name(UnitMode mode);
inline void PrintTo(UnitMode mode, std::ostream* os) { *os << unit_mode_name(mode); }

struct UnitTiming {
  std::chrono::milliseconds late{230};
  std::chrono::milliseconds trickle_gap{10};
  // How long after its reply a twice or noise unit sends the extra bytes, at the earliest.
  std::chrono::milliseconds extra_after{100};
  // A paced unit's character time (4800 baud, 11 bits), and its pause after a third of a reply.
  std::chrono::microseconds char_time{2292};
  std::chrono::milliseconds pause{0};
};

// It answers reads of the 49 registers from 0x4010 with word 0 holding the number of the request
// it answers (1, 2, 3 ...), and misbehaves on request as a faulty unit or converter does.
class FakeUnit {
 public:
  static constexpr int kFirstRegister = 0x4010;
  static constexpr int kRegisterCount = 49;
  static constexpr std::size_t kTrickleBytes = 250;

  // Opens the pty pair and starts serving unit slave on it.
  explicit FakeUnit(int slave = 1, UnitTiming timing = {});
  // Stops serving at once, whatever it is doing, and closes the pty.
  ~FakeUnit();
  FakeUnit(const FakeUnit&) = delete;
  FakeUnit& operator=(const FakeUnit&) = delete;

  // The port to give the line: the pty's slave side.
  const std::string& port() const { return port_; }

  // The mode of every request from now on; of one request by its number.
  void set_mode(UnitMode mode);
  void set_mode(long request, UnitMode mode);

  // Requests received so far. A request that comes while the unit is busy with the one before
  // (sending, or waiting to) is counted and not answered, as on a half-duplex bus.
  long received() const;
  // Waits until n requests have been received, or until the unit is done with the n-th one (its
  // reply and any extra bytes sent); false after within.
  bool wait_received(long n, std::chrono::milliseconds within) const;
  bool wait_done(long n, std::chrono::milliseconds within) const;
  // Waits until the unit has sent n bytes in all; false after within.
  bool wait_sent(std::size_t n, std::chrono::milliseconds within) const;

  // Word i of the reply to request number: the number in word 0, fixed words after it.
  static std::uint16_t word(long number, int i);
  // The reply frame to request number, with its CRC; data_bytes other than 98 make a reply
  // longer or shorter than a 49-register read asks for.
  static std::vector<std::uint8_t> reply(int slave, long number, std::size_t data_bytes = 98);

 private:
  void serve();
  void answer(long number, UnitMode mode);
  bool send(const std::vector<std::uint8_t>& bytes);
  bool pause(std::chrono::nanoseconds d) const;
  bool wait_taken() const;
  void drop_pending();
  void count_request();
  // Sends bytes held in the line's port where its polls do not see them, as a converter's or
  // driver's buffer holds them, until release_input().
  void hold_input(const std::vector<std::uint8_t>& bytes);
  void release_input();

  const int slave_;
  const UnitTiming timing_;
  int master_ = -1;
  int slave_side_ = -1;  // held open, so the master never reads a hang-up
  int quit_ = -1;
  std::string port_;
  std::vector<std::uint8_t> input_;
  bool held_ = false;
  termios released_{};  // the port's settings before it was held

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  UnitMode mode_ = UnitMode::normal;
  std::map<long, UnitMode> by_request_;
  long received_ = 0;
  long done_ = 0;
  std::size_t sent_ = 0;

  std::thread thread_;
};

}  // namespace test_support
