// Fuzz body: cached records of arbitrary bytes and sizes handed to one tq580 device through both
// LoadFromCache forms in turn. Only a copy of exactly 109 bytes may be taken; any other is
// refused and changes nothing.
//
// The input is a sequence of loads, each a 3-byte header and then its bytes:
//   header byte 0, bit 0: 0 the pointer-and-size form, 1 the string form;
//     bits 1-2, pointer form only: 0 or 1 hand the true size; 2 a size up to 31 (bits 3-7) below
//     it, never below 0; 3 a negative size, -1 - bits 3-7, or INT_MIN when those are all set;
//   header bytes 1-2: how many bytes follow, little-endian, cut to what is left of the input.
// The size handed is never more than the bytes that back it, and each load's bytes get a heap
// block of exactly their length, so a read past them is a sanitizer report.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include "fuzz/fuzz_support.h"
#include "tq580/tq580.h"
#include "tq580/tq580_data.h"

namespace {

constexpr int kRecordSize = static_cast<int>(sizeof(TQ580_Data_t));
// 3 x 4 + 1 channels with the device's default count.
constexpr std::size_t kDefaultChannels = 13;

// A tq580 device whose record the harness can compare.
class Probe : public TQ580 {
 public:
  const TQ580_Data_t& record() const { return data_; }
};

struct Load {
  bool string_form = false;
  int size = 0;  // what the pointer form is told
  std::size_t length = 0;
  const std::uint8_t* bytes = nullptr;
};

int told_size(std::uint8_t flags, std::size_t length) {
  const int amount = flags >> 3;
  switch ((flags >> 1) & 3) {
    case 2:
      return std::max(0, static_cast<int>(length) - amount);
    case 3:
      return amount == 31 ? INT_MIN : -1 - amount;
    default:
      return static_cast<int>(length);
  }
}

}  // namespace

int fuzz_one(const std::uint8_t* data, std::size_t size) {
  auto host = std::make_shared<fuzz::RecordingController>();
  Probe device;
  fuzz::QuietStdout quiet;
  device.Init(host, 4711, Json::Value());

  std::size_t at = 0;
  while (size - at >= 3) {
    Load load;
    const std::uint8_t flags = data[at];
    load.string_form = (flags & 1) != 0;
    load.length = std::min<std::size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    load.bytes = data + at + 3;
    load.size = load.string_form ? static_cast<int>(load.length) : told_size(flags, load.length);
    at += 3 + load.length;

    const TQ580_Data_t before = device.record();
    const bool ready_before = device.data_ready_;
    const boost::posix_time::ptime updated_before = device.last_update_;
    host->clear();

    int result;
    if (load.string_form) {
      result = device.LoadFromCache(
          std::string(reinterpret_cast<const char*>(load.bytes), load.length));
    } else {
      const std::unique_ptr<unsigned char[]> block(new unsigned char[load.length]);
      std::copy(load.bytes, load.bytes + load.length, block.get());
      result = device.LoadFromCache(block.get(), load.size);
    }

    if (load.size == kRecordSize) {
      fuzz::require(result == 1, "a 109-byte copy is taken");
      const std::vector<unsigned char>& record = fuzz::require_one_cycle(*host);
      fuzz::require(std::memcmp(record.data(), load.bytes, offsetof(TQ580_Data_t, ttime)) == 0,
                    "the copy's data id and words are published as given");
      fuzz::require(std::memcmp(&device.record(), record.data(), record.size()) == 0,
                    "the device keeps the record it published");
      fuzz::require(host->checks.size() == kDefaultChannels, "a restored record checks 13 channels");
      fuzz::require(device.data_ready_, "a taken copy makes the data ready");
    } else {
      fuzz::require(result == 0, "a copy of any other size is refused");
      fuzz::require(host->published().empty() && host->saved().empty() && host->checks.empty(),
                    "a refused copy is neither published, saved nor checked");
      fuzz::require(std::memcmp(&device.record(), &before, sizeof before) == 0,
                    "a refused copy leaves the record as it was");
      fuzz::require(device.data_ready_ == ready_before && device.last_update_ == updated_before,
                    "a refused copy leaves the data state as it was");
    }
  }

  // A value query never yields a value, whatever the loads left behind.
  try {
    device.Get_Value(0, "");
    fuzz::require(false, "Get_Value never returns a value");
  } catch (const std::out_of_range& refused) {
    const std::string why = refused.what();
    fuzz::require(device.data_ready_ ? (why == "错误的索引号" || why == "数据已超时")
                                     : why == "数据未就绪",
                  "Get_Value says why it gives no value");
  }
  return 0;
}
