// What the benchmarks and the allocation tests share: tq580.so loaded as the host loads it, a
// configured device on a controller that does nothing, one poll cycle, and a muted stdout.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/provider.h"
#include "host/smd_controller.h"
#include "host/sp_modbus.h"

namespace bench {

constexpr int kFirstRegister = 0x4010;
constexpr int kRegisterCount = 49;
constexpr unsigned int kRecordSize = 109;
constexpr unsigned int kDataId = 7;

// Sends standard output's file descriptor to /dev/null while alive, so that the devices'
// diagnostic lines still pay for their real write and flush but do not flood the report.
class MutedStdout {
 public:
  MutedStdout();
  ~MutedStdout();
  MutedStdout(const MutedStdout&) = delete;
  MutedStdout& operator=(const MutedStdout&) = delete;

  // Empty when stdout goes to /dev/null; otherwise why it does not.
  const std::string& error() const { return error_; }

 private:
  int saved_ = -1;
  std::string error_;
};

// The plug-in as the host sees it: loaded by path, its one provider found by name. The library
// stays loaded for the life of the process: its code backs every device made from it.
class Plugin {
 public:
  static Plugin& instance();

  // Empty when the plug-in is loaded and offers a device provider; otherwise why not.
  const std::string& error() const { return error_; }
  // A new device from the plug-in's provider, owned by the caller; null if there is none.
  std::unique_ptr<SPModbus> create() const;

 private:
  Plugin();

  void* handle_ = nullptr;
  std::vector<std::shared_ptr<Provider>> providers_;
  const SMDSPDeviceProvider* provider_ = nullptr;
  std::string error_;
};

// A tq580 device with the channel count "number", reporting to a controller that does nothing.
struct Tq580Device {
  explicit Tq580Device(const std::string& number = "4");

  std::shared_ptr<SMDController> controller = std::make_shared<SMDController>();
  std::unique_ptr<SPModbus> device;
  std::string error;  // empty when device is ready
};

// A register block with a distinct word in every place.
std::array<std::uint16_t, kRegisterCount> sample_words();

// One poll as a host drives it: RefreshStatus, the request it recorded, the response handed
// back. The device's result, or -1 when it asked for anything but the 49-register read.
int poll_cycle(SPModbus& device, const std::uint16_t* words);

}  // namespace bench
