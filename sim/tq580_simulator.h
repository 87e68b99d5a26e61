// A simulated TQ580 line: a Modbus RTU slave on a pseudo-terminal, or a serial device server or
// Modbus TCP gateway on a TCP port, that answers, for each of its units, reads of the 49 holding
// registers from 0x4010 with slowly changing temperature words, and that can be switched into the
// faults a real line shows.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "sim_fault.h"
#include "tq580/tq580_registers.h"

// Where the units are served: a pseudo-terminal, or a TCP port taking RTU frames (a serial
// device server) or Modbus TCP (a gateway).
enum class SimLink { pty, tcp_rtu, tcp_mbap };

struct SimOptions {
  // Pace every reply to the line's real speed: bits_per_char / baud seconds a character.
  bool paced = false;
  int baud = 4800;
  int bits_per_char = 11;
  // Let the words drift slowly from one reply to the next; off, they stay as set.
  bool drift = true;
  unsigned seed = 1;
  std::chrono::milliseconds slow_reply_delay{2000};
  // Where to keep the stable link to the current pty; empty: a fresh temporary directory.
  std::string link_path;
  SimLink link = SimLink::pty;
  // On TCP: the numeric address to listen on, and the port (0: one the system picks).
  std::string tcp_host = "127.0.0.1";
  int tcp_port = 0;
};

class Tq580Simulator {
 public:
  static constexpr int kFirstRegister = kTq580FirstRegister;
  static constexpr int kRegisterCount = kTq580RegisterCount;
  using Registers = std::array<std::uint16_t, kRegisterCount>;

  explicit Tq580Simulator(SimOptions options = {});
  ~Tq580Simulator();  // stops and joins
  Tq580Simulator(const Tq580Simulator&) = delete;
  Tq580Simulator& operator=(const Tq580Simulator&) = delete;

  // Units are added before start(); each answers at its own address (1-247). Throws
  // std::invalid_argument for an address outside that range or one already on the line.
  void add_unit(int slave);
  // Opens the pty pair (or listens) and serves on a thread of its own until stop(); on TCP a few
  // connections at once. Throws std::runtime_error when the pty, the link or the listening port
  // cannot be made (an existing file that is not a link is never
  // replaced), std::logic_error when already serving.
  void start();
  // Prompt even in the middle of a reply; removes the link. Start may be called again after it.
  void stop();

  // The path a client opens: a link to the current pty, stable across port_gone; on TCP
  // "tcp://HOST:PORT", the same port again after port_gone.
  const std::string& device_path() const;
  // The TCP port listened on once started; 0 on a pty.
  int tcp_port() const;

  // Takes effect from the next request addressed to the unit. port_gone concerns the whole line
  // and acts at once: the pty is closed and the link removed before set_fault returns, and a new
  // pty is behind the link again, before it returns, once no unit is left in port_gone.
  // Operations naming a slave that is not a unit of the line throw std::out_of_range.
  void set_fault(int slave, SimFault fault);
  // The fault for the unit's next `requests` requests only, then none: a burst of noise on the
  // line, which a retry gets past. Not port_gone (std::invalid_argument).
  void set_fault_for(int slave, SimFault fault, std::uint64_t requests);
  // Sets word `index` (0-48) and pins it: drift leaves it alone from then on.
  void set_register(int slave, int index, std::uint16_t value);
  // The words the unit would answer with now, and all its words as of its last reply that carried
  // words (also one spoilt by bad_crc or short_frame); zero before the first.
  Registers registers(int slave) const;
  Registers last_reply(int slave) const;
  // Requests received for the unit, answered or not (frames with a bad CRC are not requests).
  std::uint64_t requests(int slave) const;
  // Waits until requests(slave) reaches `count`; false when the timeout passes first.
  bool wait_for_requests(int slave, std::uint64_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
