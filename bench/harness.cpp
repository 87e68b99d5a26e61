// The shared bench harness: stdout redirection, loading tq580.so, a configured device, one poll.
#include "bench/harness.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <json/value.h>

namespace bench {

// Gives the benchmarks access to the device code and a way to keep its output out of their report.
// Plugin loads the library once, on the first call of instance(), and keeps either a provider or
// an error text. Tq580Device copies that text or takes a device from create() and configures it,
// and poll_cycle then drives the device through one request and its response. Callers check error
// before they use the device. MutedStdout stands apart from these and acts on the file descriptor
// of the whole process.
MutedStdout::MutedStdout() {
  std::cout.flush();
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved_ < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) {
    error_ = std::string("cannot send standard output to /dev/null: ") + std::strerror(errno);
  }
  if (null >= 0) close(null);
}

MutedStdout::~MutedStdout() {
  // Flushed while the descriptor still points at /dev/null; text left in the buffers would
  // otherwise appear once the real output is back.
  std::cout.flush();
  std::fflush(stdout);
  if (saved_ >= 0) {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
}

Plugin& Plugin::instance() {
  static Plugin plugin;
  return plugin;
}

Plugin::Plugin() {
  handle_ = dlopen(TQ580_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    error_ = std::string("cannot load ") + TQ580_PLUGIN_PATH + ": " + dlerror();
    return;
  }
  auto entry = reinterpret_cast<GetProvidersFunction>(dlsym(handle_, "get_providers"));
  if (entry == nullptr) {
    error_ = std::string(TQ580_PLUGIN_PATH) + ": no get_providers: " + dlerror();
    return;
  }
  providers_ = entry();
  if (!providers_.empty()) {
    provider_ = dynamic_cast<const SMDSPDeviceProvider*>(providers_.front().get());
  }
  if (provider_ == nullptr) error_ = std::string(TQ580_PLUGIN_PATH) + ": no device provider";
}

std::unique_ptr<SPModbus> Plugin::create() const {
  if (provider_ == nullptr) return nullptr;
  std::unique_ptr<SMDSPDevice> device(provider_->create());
  auto* modbus = dynamic_cast<SPModbus*>(device.get());
  if (modbus == nullptr) return nullptr;
  // Released only after the cast has succeeded, so the early return above still deletes the
  // device.
  device.release();
  return std::unique_ptr<SPModbus>(modbus);
}

Tq580Device::Tq580Device(const std::string& number) {
  const Plugin& plugin = Plugin::instance();
  if (!plugin.error().empty()) {
    error = plugin.error();
    return;
  }
  device = plugin.create();
  if (!device) {
    error = "the tq580 provider made no Modbus device";
    return;
  }
  Json::Value settings;
  settings["appSetting"]["number"] = number;
  device->Init(controller, kDataId, Json::Value());
  device->InitSetting(settings);
}

std::array<std::uint16_t, kRegisterCount> sample_words() {
  std::array<std::uint16_t, kRegisterCount> words{};
  // Runs from 215 to 215 + 3 * 48 = 359, well within 16 bits.
  for (int k = 0; k < kRegisterCount; ++k) words[k] = static_cast<std::uint16_t>(215 + 3 * k);
  return words;
}

int poll_cycle(SPModbus& device, const std::uint16_t* words) {
  device.RefreshStatus();
  const auto request = device.take_request();
  if (!request || request->address != kFirstRegister || request->count != kRegisterCount) {
    return -1;
  }
  return device.deliver_registers(words, request->count);
}

}  // namespace bench
