// A plug-in that misbehaves as its environment says (HOSTILE_PLUGIN_FAULT), for the tests of how
// smdhost takes a plug-in that throws what is no std::exception or ends the process: device type
// "hostile", a Modbus device that reads the TQ580's register block.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "host/provider.h"
#include "host/sp_modbus.h"

namespace {

bool fault_is(const char* name) {
  const char* fault = std::getenv("HOSTILE_PLUGIN_FAULT");
  return fault != nullptr && std::strcmp(fault, name) == 0;
}

// Before dlopen returns.
__attribute__((constructor)) void at_load() {
  if (fault_is("exit-at-load")) std::exit(0);
  if (fault_is("quick-exit-at-load")) std::quick_exit(0);
  if (fault_is("abort-at-load")) std::abort();
  if (fault_is("crash-at-load")) {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  }
}

class HostileDevice : public SPModbus {
 public:
  HostileDevice() { device_type_ = "hostile"; }
  int Init(std::weak_ptr<SMDController> controller, unsigned int data_id,
           const Json::Value& config) override {
    if (fault_is("throw-in-init")) throw 42;
    return SPModbus::Init(std::move(controller), data_id, config);
  }
  int InitSetting(const Json::Value& settings) override {
    if (fault_is("throw-in-init-setting")) throw 42;
    if (fault_is("exit-in-init-setting")) std::exit(0);
    return SPModbus::InitSetting(settings);
  }
  int RefreshStatus() override {
    if (fault_is("throw-in-refresh")) throw 42;
    return modbus_read_registers(0x4010, 49);
  }
  int LoadFromCache(const unsigned char*, int) override { return 0; }
  void RoundDone() override {}
  int process_payload(tab_type, unsigned int) override {
    if (fault_is("throw-in-payload")) throw "a C string";
    return 0;
  }
};

class HostileProvider : public SMDSPDeviceProvider {
 public:
  SMDSPDevice* create() const override {
    // the loader's first device learns the type; the runner's are the configured ones
    const bool configured = ++made_ > 1;
    if (fault_is("throw-in-create")) throw 42;
    if (configured && fault_is("throw-in-device-create")) throw 42;
    if (configured && fault_is("throw-std-in-device-create")) {
      throw std::runtime_error("no room for a unit");
    }
    return new HostileDevice;
  }

 private:
  mutable int made_ = 0;
};

}  // namespace

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" std::vector<std::shared_ptr<Provider>> get_providers() {
  if (fault_is("throw-in-get-providers")) throw 42;
  return {std::make_shared<HostileProvider>()};
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
