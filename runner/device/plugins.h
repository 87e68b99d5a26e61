// The plug-ins smdhost loads: each opened by path, asked for its providers, and offered to the
// configuration by the device type of what each provider makes.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/provider.h"

// A plug-in that cannot be used; the message is the whole line smdhost prints.
class PluginError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a plug-in call that threw something other than a std::exception is told.
inline constexpr char kNotAStdException[] = "threw an exception that is not a std::exception";

class PluginSet {
 public:
  PluginSet() = default;
  // Releases the providers, then closes the modules: every device made from them must be gone.
  ~PluginSet();
  PluginSet(const PluginSet&) = delete;
  PluginSet& operator=(const PluginSet&) = delete;

  // Opens the module, calls get_providers and learns the device type of each provider.
  void load(const std::string& path);
  // Loads every *.so of the directory, in name order; a directory without one is an error.
  void load_dir(const std::string& dir);

  // The provider of a device type, or null.
  const SMDSPDeviceProvider* provider(const std::string& type) const;
  // The path of the plug-in that offers a device type, or empty.
  std::string path_of(const std::string& type) const;
  // The device types on offer, sorted.
  std::vector<std::string> types() const;

 private:
  struct Module {
    std::string path;
    void* handle = nullptr;
    std::vector<std::shared_ptr<Provider>> providers;
  };
  struct Offer {
    std::string path;
    const SMDSPDeviceProvider* provider = nullptr;
  };

  std::vector<Module> modules_;
  std::map<std::string, Offer> offers_;
};

// The plug-in directory of the installation the running program belongs to, found from the
// program's own folder; when it has none (a build tree), that folder itself.
std::string default_plugin_dir();
