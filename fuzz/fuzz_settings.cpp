// Fuzz body: arbitrary bytes read as a settings document the way smdhost reads a user's file,
// handed to a new tq580 device, which must then still complete a poll cycle correctly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <json/value.h>

#include "fuzz/fuzz_support.h"
#include "host/poll.h"
#include "runner/config/strict_json.h"
#include "tq580/tq580.h"
#include "tq580/tq580_data.h"

namespace {

constexpr unsigned int kDataId = 4711;

}  // namespace

int fuzz_one(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Json::Value settings;
  try {
    settings =
        parse_strict_json(std::string(reinterpret_cast<const char*>(data), size), "fuzz.json");
  } catch (const ConfigError&) {
    return 0;  // refused as smdhost refuses a user's file
  }

  auto host = std::make_shared<fuzz::RecordingController>();
  TQ580 device;
  fuzz::QuietStdout quiet;
  device.Init(host, kDataId, Json::Value());
  try {
    device.InitSetting(settings);
  } catch (const Json::Exception&) {
    // The plug-in lets the JSON library's refusals through by design; the host reports them.
    // Whatever InitSetting had done by then must still leave a device that polls correctly.
  }

  const auto request = begin_poll(device);
  fuzz::require(request && request->address == TQ580::kFirstRegister &&
                    request->count == TQ580::kRegisterCount,
                "a poll reads the 49 registers from 0x4010");
  // The response's words come from the input too, byte pairs taken round it as often as needed.
  std::uint16_t words[TQ580::kRegisterCount];
  for (std::size_t k = 0; k < TQ580::kRegisterCount; ++k) {
    words[k] = static_cast<std::uint16_t>(data[(2 * k) % size] | data[(2 * k + 1) % size] << 8);
  }
  finish_poll(device, LineResult{true, ""}, words, request->count);

  const std::vector<unsigned char>& record = fuzz::require_one_cycle(*host);
  std::uint32_t data_id;
  std::memcpy(&data_id, record.data() + offsetof(TQ580_Data_t, data_id), sizeof data_id);
  fuzz::require(data_id == kDataId, "the record carries the device's data id");
  fuzz::require(std::memcmp(record.data() + offsetof(TQ580_Data_t, regs), words, sizeof words) == 0,
                "the record carries the response's words");
  return 0;
}
