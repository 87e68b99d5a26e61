// Micro-benchmarks of one poll cycle of a tq580 device loaded from tq580.so, beside the floor of
// the same host calls made directly, with the heap allocations each cycle makes.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/value.h>

#include "bench/alloc_counter.h"
#include "bench/harness.h"
#include "host/smd_controller.h"
#include "host/sp_modbus.h"
#include "host/ttime.h"

namespace {

using bench::kDataId;
using bench::kRecordSize;

constexpr int kChannels = 13;  // number 4: 3 * 4 + 1
constexpr int kDataIdentifier = 5185;

void report_allocations(benchmark::State& state, std::uint64_t allocations) {
  state.counters["allocs_per_cycle"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

// Whether the device and the muted standard output were made; otherwise skips with the reason.
bool ready(benchmark::State& state, const bench::Tq580Device& fixture,
           const bench::MutedStdout& muted) {
  const std::string& error = !fixture.error.empty() ? fixture.error : muted.error();
  if (error.empty()) return true;
  state.SkipWithError(error.c_str());
  return false;
}

// Poll cycles of a configured device; ao_names are the host's AO signals, each with a value.
void run_plugin_cycles(benchmark::State& state, const char* label,
                       const std::vector<std::string>& ao_names) {
  bench::Tq580Device fixture;
  if (!fixture.error.empty()) {
    state.SkipWithError(fixture.error.c_str());
    return;
  }
  SPModbus& device = *fixture.device;
  for (const auto& name : ao_names) {
    device.ao_names_.push_back(name);
    device.ao_values_[name] = 21.5f;
  }
  bench::MutedStdout muted;
  if (!muted.error().empty()) {
    state.SkipWithError(muted.error().c_str());
    return;
  }
  const auto words = bench::sample_words();
  // One cycle before counting: first-use set-up (stdio buffer, time zone) is not per cycle.
  if (bench::poll_cycle(device, words.data()) != 0) {
    state.SkipWithError("the tq580 device refused its own poll's response");
    return;
  }
  alloc_counter::start(label);
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench::poll_cycle(device, words.data()));
  }
  report_allocations(state, alloc_counter::stop());
}

void BM_PluginCycle(benchmark::State& state) { run_plugin_cycles(state, "BM_PluginCycle", {}); }
BENCHMARK(BM_PluginCycle);

// The same cycle on a host that has set up two AO signals, one name short enough for the
// string's inline buffer and one longer.
void BM_PluginCycleWithAO(benchmark::State& state) {
  run_plugin_cycles(state, "BM_PluginCycleWithAO", {"ao_supply", "ao_supply_air_temperature"});
}
BENCHMARK(BM_PluginCycleWithAO);

// The least a host device can be: nothing of its own between the host calls.
class FloorDevice final : public SPModbus {
 public:
  int process_payload(tab_type, unsigned int) override { return 0; }
  int LoadFromCache(const unsigned char*, int) override { return 0; }
  void RoundDone() override {}
};

// The host calls of one cycle made directly: what a cycle costs with no plug-in in between.
void BM_HostFloor(benchmark::State& state) {
  auto controller = std::make_shared<SMDController>();
  FloorDevice device;
  device.Init(controller, kDataId, Json::Value());
  std::array<std::string, kChannels> keys;
  std::array<float, kChannels> values{};
  const auto words = bench::sample_words();
  for (int c = 1; c <= kChannels; ++c) {
    keys[c - 1] = "value_" + std::to_string(c);
    values[c - 1] = static_cast<float>(words[c - 1]);
  }
  const std::string description = "温度";
  unsigned char record[kRecordSize] = {};
  const auto time = boost::posix_time::second_clock::local_time();
  bench::MutedStdout muted;
  if (!muted.error().empty()) {
    state.SkipWithError(muted.error().c_str());
    return;
  }
  std::cout << "rvSize is " << device.pending_rules_.size() << std::endl;

  alloc_counter::start("BM_HostFloor");
  for (auto _ : state) {
    const ttime_t stamp = get_ttime(time);
    std::memcpy(record + kRecordSize - sizeof stamp, &stamp, sizeof stamp);
    device.SMDVDevice::SendSP(kDataIdentifier, record, kRecordSize, false);
    for (int c = 1; c <= kChannels; ++c) {
      device.CheckThreshold(keys[c - 1], description, values[c - 1], c);
    }
    std::cout << "rvSize is " << device.pending_rules_.size() << std::endl;
    benchmark::DoNotOptimize(device.DoBatchCheckThreshold(device.pending_rules_));
    device.SaveDeviceHistory(record, kRecordSize);
  }
  report_allocations(state, alloc_counter::stop());
}
BENCHMARK(BM_HostFloor);

// The wall-clock read that a tq580 cycle makes twice (the host's RefreshStatus and RoundDone):
// shown apart so that the gap between the two benchmarks above can be read.
void BM_LocalTime(benchmark::State& state) {
  alloc_counter::start("BM_LocalTime");
  for (auto _ : state) {
    benchmark::DoNotOptimize(boost::posix_time::second_clock::local_time());
  }
  report_allocations(state, alloc_counter::stop());
}
BENCHMARK(BM_LocalTime);

// A restore from the host's cache: the string form with a whole 109-byte record, which runs
// the same completion as a poll.
void BM_LoadFromCache(benchmark::State& state) {
  bench::Tq580Device fixture;
  bench::MutedStdout muted;
  if (!ready(state, fixture, muted)) return;
  std::string cached(kRecordSize, '\0');
  const auto words = bench::sample_words();
  std::memcpy(&cached[0], &kDataId, sizeof kDataId);
  std::memcpy(&cached[4], words.data(), sizeof words);
  SPModbus& device = *fixture.device;
  if (device.LoadFromCache(cached) != 1) {
    state.SkipWithError("the tq580 device refused a whole cached record");
    return;
  }
  alloc_counter::start("BM_LoadFromCache");
  for (auto _ : state) {
    benchmark::DoNotOptimize(device.LoadFromCache(cached));
  }
  report_allocations(state, alloc_counter::stop());
}
BENCHMARK(BM_LoadFromCache);

// Settings as a device typically gets them: 13 channels and, in mode 3, a threshold-setting
// entry for each channel.
Json::Value typical_settings() {
  Json::Value settings;
  settings["appSetting"]["number"] = "4";
  settings["appSetting"]["b_mode"] = "3";
  for (int c = 1; c <= kChannels; ++c) {
    Json::Value& entry = settings["thresholdSetting"]["value_" + std::to_string(c)];
    entry["SignalName"] = "温度" + std::to_string(c);
    entry["NMAlarmID"] = std::to_string(1000 + c);
    entry["ID"] = std::to_string(c);
    entry["SignalNumber"] = std::to_string(c);
  }
  return settings;
}

// Reading the settings again on a configured device (its tables already hold every key).
void BM_InitSetting(benchmark::State& state) {
  bench::Tq580Device fixture;
  bench::MutedStdout muted;
  if (!ready(state, fixture, muted)) return;
  const Json::Value settings = typical_settings();
  SPModbus& device = *fixture.device;
  device.InitSetting(settings);
  alloc_counter::start("BM_InitSetting");
  for (auto _ : state) {
    benchmark::DoNotOptimize(device.InitSetting(settings));
  }
  report_allocations(state, alloc_counter::stop());
}
BENCHMARK(BM_InitSetting);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (alloc_counter::tracing()) alloc_counter::print_traces(stderr);
  return 0;
}
