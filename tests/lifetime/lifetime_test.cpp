// The plug-in's life as a long-running host lives it, a thousand times over: load tq580.so, take
// its provider, create, configure and poll a device, destroy it, unload. Each life must work, and
// nothing may stay behind: no open descriptor, no mapping, and (under make asan) no leak.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <json/value.h>

#include "host/poll.h"
#include "host/provider.h"
#include "host/smd_controller.h"
#include "host/sp_modbus.h"
#include "tests/support/recording_controller.h"

namespace {

constexpr int kLives = 1000;
constexpr int kFirstRegister = 0x4010;
constexpr int kRegisterCount = 49;
constexpr std::size_t kRecordSize = 109;

// A unit that answers every read with words counting up from a seed.
class CountingLine : public ModbusLine {
 public:
  explicit CountingLine(std::uint16_t seed) : seed_(seed) {}

  LineResult read_holding_registers(int, int address, int count, std::uint16_t* out) override {
    ++reads;
    read_address = address;
    read_count = count;
    for (int k = 0; k < count; ++k) out[k] = word(k);
    return LineResult{true, ""};
  }

  std::uint16_t word(int k) const { return static_cast<std::uint16_t>(seed_ + k); }

  int reads = 0;
  int read_address = -1;
  int read_count = -1;

 private:
  std::uint16_t seed_;
};

using test_support::RecordingController;

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// TQ580_LIFETIME_KEEP_LOADED=1 keeps the module mapped after dlclose, so that a leak report
// names the plug-in's functions instead of an unloaded module; it skips the unload check.
bool keep_loaded() { return std::getenv("TQ580_LIFETIME_KEEP_LOADED") != nullptr; }

Json::Value mode3_settings() {
  Json::Value settings;
  settings["appSetting"]["number"] = "16";
  settings["appSetting"]["b_mode"] = "3";
  settings["thresholdSetting"]["value_1"]["SignalName"] = "inlet";
  settings["thresholdSetting"]["value_1"]["NMAlarmID"] = "9001";
  return settings;
}

void live_once(int life) {
  void* module = dlopen(TQ580_MODULE_PATH, RTLD_NOW | RTLD_LOCAL | (keep_loaded() ? RTLD_NODELETE : 0));
  ASSERT_NE(module, nullptr) << dlerror();
  {
    const auto get_providers =
        reinterpret_cast<GetProvidersFunction>(dlsym(module, "get_providers"));
    ASSERT_NE(get_providers, nullptr) << dlerror();
    const std::vector<std::shared_ptr<Provider>> providers = get_providers();
    ASSERT_EQ(providers.size(), 1u);
    const auto provider = std::dynamic_pointer_cast<SMDSPDeviceProvider>(providers.front());
    ASSERT_NE(provider, nullptr) << "the provider does not make serial devices";

    const auto host = std::make_shared<RecordingController>();
    const std::unique_ptr<SMDSPDevice> device(provider->create());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->DeviceType(), "tq580");
    auto* modbus = dynamic_cast<SPModbus*>(device.get());
    ASSERT_NE(modbus, nullptr) << "a tq580 device speaks Modbus";
    const std::uint32_t data_id = 100000u + static_cast<std::uint32_t>(life);
    device->Init(host, data_id, Json::Value());
    device->InitSetting(mode3_settings());

    CountingLine line(static_cast<std::uint16_t>(life * 7));
    const LineResult result = poll_once(*modbus, line, 1);
    ASSERT_TRUE(result.ok) << result.cause;
    EXPECT_EQ(line.reads, 1);
    EXPECT_EQ(line.read_address, kFirstRegister);
    EXPECT_EQ(line.read_count, kRegisterCount);

    const std::vector<std::vector<unsigned char>> records = host->published();
    ASSERT_EQ(records.size(), 1u);
    const std::vector<unsigned char>& record = records.front();
    ASSERT_EQ(record.size(), kRecordSize);
    std::uint32_t recorded_id;
    std::memcpy(&recorded_id, record.data(), sizeof recorded_id);
    EXPECT_EQ(recorded_id, data_id);
    for (int k = 0; k < kRegisterCount; ++k) {
      std::uint16_t word;
      std::memcpy(&word, record.data() + 4 + 2 * k, sizeof word);
      ASSERT_EQ(word, line.word(k)) << "register word " << k;
    }
    EXPECT_EQ(host->checks.size(), 3u * 16 + 1);
  }  // the device and the providers go before their code does

  ASSERT_EQ(dlclose(module), 0) << dlerror();
  if (keep_loaded()) return;
  if (void* still = dlopen(TQ580_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(still);
    FAIL() << "tq580.so stayed loaded after its last dlclose";
  }
}

TEST(PluginLifetime, LoadPollUnloadAThousandTimesLeavesNothingBehind) {
  const std::size_t descriptors_before = open_descriptors();
  {
    // The device's diagnostic lines, a few per life, would bury a failure's message.
    std::ostringstream swallowed;
    std::streambuf* const saved = std::cout.rdbuf(swallowed.rdbuf());
    for (int life = 0; life < kLives; ++life) {
      SCOPED_TRACE("life " + std::to_string(life));
      live_once(life);
      swallowed.str("");
      if (HasFailure()) break;
    }
    std::cout.rdbuf(saved);
  }
  EXPECT_EQ(open_descriptors(), descriptors_before);
}

}  // namespace
