// The tq580 provider: each create() is a new device that the caller owns.
#include "tq580/tq580_provider.h"

#include "tq580/tq580.h"

TQ580Provider::~TQ580Provider() = default;

SMDSPDevice* TQ580Provider::create() const { return new TQ580(); }
