// The plug-in's one exported function: the host finds it by name after loading tq580.so.
#include <memory>
#include <vector>

#include "host/provider.h"
#include "tq580/tq580_provider.h"

#if defined(__clang__)
#pragma clang diagnostic push
// The host calls it from C++ by its unmangled name; the C++ result type is the contract.
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers() {
  return {std::static_pointer_cast<Provider>(std::make_shared<TQ580Provider>())};
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
