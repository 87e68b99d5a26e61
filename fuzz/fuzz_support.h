// What the fuzz bodies share: the entry point every target defines, a quiet std::cout, the check
// that makes a broken rule a crash, and the test support's recording controller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/recording_controller.h"
#include "tq580/tq580.h"
#include "tq580/tq580_data.h"

// One input through the code under fuzz; 0 always (libFuzzer's contract). The same body runs
// under libFuzzer (fuzz/fuzz_main.cpp) and as a replay test (tests/fuzz).
int fuzz_one(const std::uint8_t* data, std::size_t size);

namespace fuzz {

// A broken rule is a finding: report it and abort, so libFuzzer saves the input and a replay
// test fails on it.
inline void require(bool holds, const char* rule) {
  if (holds) return;
  std::fprintf(stderr, "fuzz: rule broken: %s\n", rule);
  std::abort();
}

// Swallows the device's diagnostic lines for one input, also when the input ends in an exception.
class QuietStdout {
 public:
  QuietStdout() : saved_(std::cout.rdbuf(&sink_)) {}
  ~QuietStdout() { std::cout.rdbuf(saved_); }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  class Sink : public std::streambuf {
   protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  };
  Sink sink_;
  std::streambuf* saved_;
};

// Everything a device reports to its host during one input.
using test_support::RecordingController;

// The host's view of exactly one completed poll cycle: one 109-byte record published under 5185
// and the same bytes saved, in between the channel checks "value_1", "value_2", ... in order, each
// with the unsigned value of its register word in that record and never past the 49 words.
// Returns the published record.
inline std::vector<unsigned char> require_one_cycle(const RecordingController& host) {
  const std::vector<std::vector<unsigned char>> published = host.published();
  const std::vector<std::vector<unsigned char>> saved = host.saved();
  require(published.size() == 1 && saved.size() == 1, "one publish and one save");
  require(host.published_ids()[0] == kTq580DataIdentifier, "published under 5185");
  const std::vector<unsigned char>& record = published[0];
  require(record.size() == sizeof(TQ580_Data_t), "the record is 109 bytes");
  require(saved[0] == record, "the saved record is the published one");
  const unsigned char month = record[offsetof(TQ580_Data_t, ttime) + 2];
  require(month >= 1 && month <= 12, "the time stamp holds a date");
  require(host.checks.size() <= static_cast<std::size_t>(TQ580::kRegisterCount),
          "no channel past the register block");
  for (std::size_t k = 0; k < host.checks.size(); ++k) {
    const RecordingController::Check& check = host.checks[k];
    const int channel = static_cast<int>(k) + 1;
    require(check.key == "value_" + std::to_string(channel), "channel keys in order from 1");
    require(check.number == channel, "the channel number goes with the key");
    require(check.description == "温度", "every channel is a temperature");
    std::uint16_t word;
    std::memcpy(&word, record.data() + offsetof(TQ580_Data_t, regs) + 2 * k, sizeof word);
    require(check.value == static_cast<float>(word), "the value is the channel's register word");
  }
  return record;
}

}  // namespace fuzz
