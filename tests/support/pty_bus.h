// A bus of fake units on one pseudo-terminal, for the tests of a bus scan: each unit answers a
// tq580's read at its own address, but only while the port is set to the bus's framing, as a
// real bus stays silent at any other; a unit can misbehave as a stray peer does. A pty keeps no
// parity (Linux clears it on every setting), so the bus tells framings by baud and stop bits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

enum class BusUnitMode {
  normal,        // its words at once
  late,          // its words, BusTiming::late after the request
  twice,         // its words, and once the port has taken them the same reply again
  wrong_slave,   // its words, as the unit at the next address up would send them
  bad_crc,       // its words with a spoilt CRC
  exception,     // an exception reply: illegal data address
  no_target,     // a gateway's exception reply: its target device failed to respond
  other_length,  // 10 words instead of 49
};

const char* bus_unit_mode_name(BusUnitMode mode);
inline void PrintTo(BusUnitMode mode, std::ostream* os) { *os << bus_unit_mode_name(mode); }

struct BusFraming {
  int baud = 4800;
  int stop_bits = 1;
};

class PtyBus {
 public:
  static constexpr int kFirstRegister = 0x4010;
  static constexpr int kRegisterCount = 49;

  // Opens the pty pair and serves the units (address and mode) on it.
  PtyBus(BusFraming framing, std::map<int, BusUnitMode> units,
         std::chrono::milliseconds late = std::chrono::milliseconds(300));
  ~PtyBus();
  PtyBus(const PtyBus&) = delete;
  PtyBus& operator=(const PtyBus&) = delete;

  // The port to scan: the pty's slave side.
  const std::string& port() const { return port_; }
  // Word i of a unit's reply: 100 times its address plus i, so that each unit's words are its
  // own.
  static std::uint16_t word(int slave, int i);
  // Reads of the unit received at the bus's framing so far, answered or not.
  long requests(int slave) const;
  // Reads received at any other framing (which no unit answers).
  long misframed() const;

 private:
  void serve();
  bool framing_matches() const;
  void answer(int slave, BusUnitMode mode);
  bool send(const std::vector<std::uint8_t>& bytes);
  bool pause(std::chrono::nanoseconds d) const;
  bool wait_taken() const;

  const BusFraming framing_;
  const std::map<int, BusUnitMode> units_;
  const std::chrono::milliseconds late_;
  int master_ = -1;
  int slave_side_ = -1;  // held open, so the master never reads a hang-up
  int quit_ = -1;
  std::string port_;
  std::vector<std::uint8_t> input_;

  mutable std::mutex mutex_;
  std::map<int, long> requests_;
  long misframed_ = 0;
  std::thread thread_;
};

}  // namespace test_support
