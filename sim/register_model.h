// The words one simulated unit answers with: temperatures in tenths of a degree that drift by
// small seeded steps, with single words pinned to a fixed value.
#pragma once

#include <array>
#include <cstdint>
#include <random>

#include "tq580_simulator.h"

namespace tq580sim {

class RegisterModel {
 public:
  using Registers = Tq580Simulator::Registers;
  // Words stay inside [kLowest, kHighest]: 20.0-30.0 degrees, a room a unit could be in.
  static constexpr std::uint16_t kLowest = 200;
  static constexpr std::uint16_t kHighest = 300;

  // The same seed and slave give the same words and the same drift, run after run.
  RegisterModel(unsigned seed, int slave);

  const Registers& words() const { return words_; }
  // Sets a word and keeps it there: drift passes it over from now on.
  void pin(int index, std::uint16_t value);
  // One step for every word not pinned: down one, up one, or unchanged, kept inside the range.
  void drift();

 private:
  Registers words_{};
  std::array<bool, Tq580Simulator::kRegisterCount> pinned_{};
  std::mt19937 rng_;
};

}  // namespace tq580sim
