// Out-of-line destructors, so that the providers' type information lives in the host.
#include "host/provider.h"

Provider::~Provider() = default;

SMDSPDeviceProvider::~SMDSPDeviceProvider() = default;
