// The provider through which the host makes tq580 devices.
#pragma once

#include "host/provider.h"

class TQ580Provider : public SMDSPDeviceProvider {
 public:
  ~TQ580Provider() override;
  SMDSPDevice* create() const override;
};
