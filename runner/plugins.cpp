// Loading plug-ins: dlopen with every symbol bound at once, the one entry function by name, and a
// throw-away device from each provider to learn the type it makes; a directory's in name order.
#include "runner/plugins.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// dlerror() clears the message it returns, so it is called once and its result kept. The fallback
// matters because a std::string cannot be built from a null pointer.
std::string dl_reason() {
  const char* reason = dlerror();
  return reason != nullptr ? reason : "unknown reason";
}

}  // namespace

// The offers point at providers, and the providers' destructors are code inside the modules, so
// both go before any dlclose. Modules are closed last loaded first.
PluginSet::~PluginSet() {
  offers_.clear();
  for (Module& module : modules_) module.providers.clear();
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) dlclose(it->handle);
}

void PluginSet::load(const std::string& path) {
  // A bare file name is a file here, not a name for the library search path.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  // Drops a message left by an earlier call, so that dl_reason() tells of this dlopen.
  dlerror();
  // RTLD_NOW makes an unresolved function fail here and not at its first call; RTLD_LOCAL keeps
  // one plug-in's symbols, get_providers among them, from serving libraries loaded later.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    throw PluginError("smdhost: cannot load plug-in " + path + ": " + dl_reason());
  }
  Module module;
  module.path = path;
  module.handle = handle;
  // From here on the module is closed by the destructor, whatever goes wrong below.
  modules_.push_back(std::move(module));
  Module& loaded = modules_.back();

  dlerror();
  void* entry = dlsym(handle, "get_providers");
  if (entry == nullptr) {
    throw PluginError("smdhost: plug-in " + path + " has no get_providers: " + dl_reason());
  }
  const auto get_providers = reinterpret_cast<GetProvidersFunction>(entry);

  // Types gather here and reach offers_ only when the whole plug-in has passed, so a throw halfway
  // leaves none of its types on offer.
  std::map<std::string, Offer> found;
  try {
    loaded.providers = get_providers();
    for (const auto& provider : loaded.providers) {
      const auto* maker = dynamic_cast<const SMDSPDeviceProvider*>(provider.get());
      if (maker == nullptr) continue;  // a kind of provider this host does not use
      // Lives for this iteration only; it is made just to ask for its type.
      const std::unique_ptr<SMDSPDevice> sample(maker->create());
      if (!sample) throw PluginError("smdhost: plug-in " + path + ": a provider made no device");
      const std::string type = sample->DeviceType();
      if (type.empty()) {
        throw PluginError("smdhost: plug-in " + path + ": a provider's device has no type");
      }
      // A type may clash with an earlier plug-in or with another provider of this one; the message
      // names the earlier path in the first case and this path in the second.
      const auto offered = offers_.find(type);
      if (offered != offers_.end() || found.count(type) != 0) {
        throw PluginError("smdhost: plug-in " + path + " offers device type \"" + type +
                          "\", which " +
                          (offered != offers_.end() ? offered->second.path : path) +
                          " offers already");
      }
      found[type] = Offer{path, maker};
    }
  } catch (const PluginError&) {
    // The message names the plug-in already, so it goes on without a second prefix.
    throw;
  } catch (const std::exception& e) {
    throw PluginError("smdhost: plug-in " + path + " failed to start: " + e.what());
  }
  if (found.empty()) {
    throw PluginError("smdhost: plug-in " + path + " offers no device type");
  }
  offers_.insert(found.begin(), found.end());
}

void PluginSet::load_dir(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    // An entry whose kind cannot be read is skipped and does not end the scan, hence an error code
    // apart from the loop's.
    if (it->path().extension() == ".so" && it->is_regular_file(ignored)) {
      files.push_back(it->path().string());
    }
  }
  if (error) {
    throw PluginError("smdhost: cannot read the plug-in directory " + dir + ": " + error.message());
  }
  if (files.empty()) {
    throw PluginError("smdhost: no plug-in (*.so) in the plug-in directory " + dir);
  }
  // A directory is listed in no fixed order. Sorting makes the load order repeatable, and with it
  // which of two clashing plug-ins is refused.
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) load(file);
}

// Null for a type that no plug-in offers. The provider stays owned by its module, so the pointer
// is good only as long as this PluginSet.
const SMDSPDeviceProvider* PluginSet::provider(const std::string& type) const {
  const auto it = offers_.find(type);
  return it == offers_.end() ? nullptr : it->second.provider;
}

std::vector<std::string> PluginSet::types() const {
  std::vector<std::string> types;
  for (const auto& offer : offers_) types.push_back(offer.first);
  return types;
}

std::string default_plugin_dir() {
  char buffer[PATH_MAX];
  // readlink adds no terminating null, so the path below is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  const std::filesystem::path folder =
      std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n))).parent_path();
  // Resolved as text, without following links: from /opt/x/bin a value of ../lib would give
  // /opt/x/lib. If no such directory exists, the program's own folder is used.
  const std::filesystem::path installed = (folder / SMD_PLUGIN_DIR_FROM_PROGRAM).lexically_normal();
  std::error_code ignored;
  return (std::filesystem::is_directory(installed, ignored) ? installed : folder).string();
}
