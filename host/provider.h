// What a plug-in hands the host: providers that make its devices.
#pragma once

#include <memory>
#include <vector>

#include "host/host_api.h"
#include "host/smd_sp_device.h"

class SMD_HOST_API Provider {
 public:
  virtual ~Provider();
};

class SMD_HOST_API SMDSPDeviceProvider : public Provider {
 public:
  ~SMDSPDeviceProvider() override;

  // A new device that the caller owns and deletes.
  virtual SMDSPDevice* create() const = 0;
};

// The plug-in's entry function, found by the name "get_providers".
using GetProvidersFunction = std::vector<std::shared_ptr<Provider>> (*)();
