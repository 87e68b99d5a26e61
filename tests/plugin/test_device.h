// A tq580 device for tests: it reports to a recording controller, adds its own virtual calls
// (RoundDone, Reset, RunCheckThreshold) to the same record, and opens its protected state.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "host/ttime.h"
#include "tests/plugin/host_doubles.h"
#include "tq580/tq580.h"

class TestTQ580 : public TQ580 {
 public:
  using TQ580::alarm_info_map_;
  using TQ580::b_mode_;
  using TQ580::data_;
  using TQ580::number_;
  using TQ580::signal_name_map_;

  explicit TestTQ580(unsigned int data_id = 0)
      : recorder(std::make_shared<RecordingController>()) {
    Init(recorder, data_id, Json::Value());
  }

  void RoundDone() override {
    recorder->note("round");
    TQ580::RoundDone();
  }
  void Reset() override {
    recorder->note("reset");
    TQ580::Reset();
  }
  void RunCheckThreshold() override {
    recorder->note("checks");
    TQ580::RunCheckThreshold();
  }

  std::vector<unsigned char> record() const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&data_);
    return std::vector<unsigned char>(bytes, bytes + sizeof data_);
  }

  void set_words(const std::vector<std::uint16_t>& words) {
    std::memcpy(data_.regs, words.data(), sizeof data_.regs);
  }

  // One response as the host hands it over: the words in reg_buffer_, then process_payload.
  int respond(const std::vector<std::uint16_t>& words) {
    std::memcpy(reg_buffer_, words.data(), words.size() * sizeof(std::uint16_t));
    return process_payload(SPModbus::HOLDING_REGISTERS, static_cast<unsigned int>(words.size()));
  }

  // RefreshStatus and its response, with the request taken as the host would.
  int poll(const std::vector<std::uint16_t>& words) {
    RefreshStatus();
    take_request();
    return respond(words);
  }

  std::shared_ptr<RecordingController> recorder;
};

// The seven stamp bytes as the host makes them for a time.
inline std::vector<unsigned char> stamp_bytes(boost::posix_time::ptime time) {
  const ttime_t stamp = get_ttime(time);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&stamp);
  return std::vector<unsigned char>(bytes, bytes + sizeof stamp);
}

inline std::vector<unsigned char> slice(const std::vector<unsigned char>& bytes, std::size_t from,
                                        std::size_t to_inclusive) {
  return std::vector<unsigned char>(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(to_inclusive + 1));
}

inline std::vector<unsigned char> word_bytes(const std::vector<std::uint16_t>& words) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(words.data());
  return std::vector<unsigned char>(bytes, bytes + words.size() * sizeof(std::uint16_t));
}
