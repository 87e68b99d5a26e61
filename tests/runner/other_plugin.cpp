// A second device type for smdhost's tests: "other", a Modbus device that asks for 9600 baud 8N1,
// so that two devices on one line can ask for different framing.
#include <memory>
#include <vector>

#include "host/provider.h"
#include "host/sp_modbus.h"

namespace {

class OtherDevice : public SPModbus {
 public:
  OtherDevice() {
    device_type_ = "other";
    baud_rate_ = 9600;
    serial_option_ = SERIAL_8N1;
  }
  int LoadFromCache(const unsigned char*, int) override { return 0; }
  void RoundDone() override {}
  int process_payload(tab_type, unsigned int) override { return 0; }
};

class OtherProvider : public SMDSPDeviceProvider {
 public:
  SMDSPDevice* create() const override { return new OtherDevice; }
};

}  // namespace

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" std::vector<std::shared_ptr<Provider>> get_providers() {
  return {std::make_shared<OtherProvider>()};
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
