// Seeded temperature words of one simulated unit.
#include "register_model.h"

namespace tq580sim {

// mt19937 output is fixed by the standard and its distributions are not, so words come from its
// raw output and stay the same with every standard library.
RegisterModel::RegisterModel(unsigned seed, int slave) {
  std::seed_seq seq{seed, static_cast<unsigned>(slave)};
  rng_.seed(seq);
  for (auto& word : words_) {
    word = static_cast<std::uint16_t>(220 + rng_() % 61);  // start near the middle of the range
  }
}

void RegisterModel::pin(int index, std::uint16_t value) {
  const auto i = static_cast<std::size_t>(index);
  words_.at(i) = value;
  pinned_.at(i) = true;
}

void RegisterModel::drift() {
  for (std::size_t i = 0; i < words_.size(); ++i) {
    const auto step = rng_() % 4;  // half the time unchanged, a quarter each way
    if (pinned_[i]) continue;
    int word = words_[i];
    if (step == 0) --word;
    if (step == 1) ++word;
    if (word < kLowest) word = kLowest + 1;
    if (word > kHighest) word = kHighest - 1;
    words_[i] = static_cast<std::uint16_t>(word);
  }
}

}  // namespace tq580sim
