// Loading plug-ins: the file vetted as a whole shared object, dlopen with every symbol bound at
// once, the one entry function by name, and a throw-away device from each provider to learn the
// type it makes; a directory's in name order.
#include "runner/device/plugins.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "runner/device/plugin_guard.h"

namespace {

std::string dl_reason() {
  const char* reason = dlerror();
  return reason != nullptr ? reason : "unknown reason";
}

bool read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* at = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(fd, at, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The length bytes from offset lie inside a file of size bytes.
bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

// True when dlopen may be given the file: an ELF shared object of this process's class whose
// headers and loaded segments all lie inside it, or an ELF file of the other class, which dlopen
// refuses by its class before it maps anything. dlopen maps segments as they are described, so
// a file cut short is mapped past its end, and the first touch there ends the process (SIGBUS).
bool safe_to_open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  ElfW(Ehdr) header{};
  if (size < sizeof header || !read_at(fd, &header, sizeof header, 0)) return false;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return false;
  const unsigned char own_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  if (header.e_ident[EI_CLASS] != own_class) return true;
  if (header.e_type != ET_DYN || header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0 ||
      !inside(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(ElfW(Phdr)), size)) {
    return false;
  }
  // With more than 0xff00 sections their count is in the first section header, which must fit.
  if (header.e_shoff != 0 &&
      (header.e_shentsize != sizeof(ElfW(Shdr)) ||
       !inside(header.e_shoff,
               std::uint64_t{header.e_shnum == 0 ? 1u : header.e_shnum} * sizeof(ElfW(Shdr)),
               size))) {
    return false;
  }
  std::vector<ElfW(Phdr)> segments(header.e_phnum);
  if (!read_at(fd, segments.data(), segments.size() * sizeof(ElfW(Phdr)), header.e_phoff)) {
    return false;
  }
  bool loads = false;
  for (const auto& segment : segments) {
    if (segment.p_type != PT_LOAD) continue;
    loads = true;
    if (!inside(segment.p_offset, segment.p_filesz, size)) return false;
  }
  return loads;
}

// Whether the address dlsym gave is the start of a function in the module's dynamic symbols: a
// data object, a thread-local or an absolute symbol of that name would be jumped into.
bool is_function(void* entry) {
  Dl_info info{};
  void* found = nullptr;
  if (dladdr1(entry, &info, &found, RTLD_DL_SYMENT) == 0 || found == nullptr ||
      info.dli_saddr != entry) {
    return false;
  }
  const auto* symbol = static_cast<const ElfW(Sym)*>(found);
  const unsigned type = ELF64_ST_TYPE(symbol->st_info);
  return type == STT_FUNC || type == STT_GNU_IFUNC;
}

// A file that cannot be opened is left to dlopen, whose message says why.
void check_shared_object(const std::string& path, const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  const bool safe = safe_to_open(fd);
  ::close(fd);
  if (!safe) {
    throw PluginError("smdhost: plug-in " + path + " is truncated or not a shared object");
  }
}

}  // namespace

PluginSet::~PluginSet() {
  offers_.clear();
  for (Module& module : modules_) module.providers.clear();
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) dlclose(it->handle);
}

void PluginSet::load(const std::string& path) {
  // A bare file name is a file here, not a name for the library search path.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  check_shared_object(path, file);
  // Its constructors run in dlopen, and get_providers and create below: all the plug-in's.
  const PluginCallGuard guard(path, "loading");
  dlerror();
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
  if (!is_function(entry)) {
    throw PluginError("smdhost: plug-in " + path + ": its get_providers is not a function");
  }
  const auto get_providers = reinterpret_cast<GetProvidersFunction>(entry);

  std::map<std::string, Offer> found;
  const char* call = "get_providers";
  try {
    loaded.providers = get_providers();
    for (const auto& provider : loaded.providers) {
      const auto* maker = dynamic_cast<const SMDSPDeviceProvider*>(provider.get());
      if (maker == nullptr) continue;  // a kind of provider this host does not use
      call = "create";
      const std::unique_ptr<SMDSPDevice> sample(maker->create());
      if (!sample) throw PluginError("smdhost: plug-in " + path + ": a provider made no device");
      call = "DeviceType";
      const std::string type = sample->DeviceType();
      if (type.empty()) {
        throw PluginError("smdhost: plug-in " + path + ": a provider's device has no type");
      }
      const auto offered = offers_.find(type);
      if (offered != offers_.end() || found.count(type) != 0) {
        throw PluginError("smdhost: plug-in " + path + " offers device type \"" + type +
                          "\", which " + (offered != offers_.end() ? offered->second.path : path) +
                          " offers already");
      }
      found[type] = Offer{path, maker};
    }
  } catch (const PluginError&) {
    throw;
  } catch (const std::exception& e) {
    throw PluginError("smdhost: plug-in " + path + " failed to start: " + e.what());
  } catch (...) {
    throw PluginError("smdhost: plug-in " + path + " failed to start: " + call + " " +
                      kNotAStdException);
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
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) load(file);
}

const SMDSPDeviceProvider* PluginSet::provider(const std::string& type) const {
  const auto it = offers_.find(type);
  return it == offers_.end() ? nullptr : it->second.provider;
}

std::string PluginSet::path_of(const std::string& type) const {
  const auto it = offers_.find(type);
  return it == offers_.end() ? std::string() : it->second.path;
}

std::vector<std::string> PluginSet::types() const {
  std::vector<std::string> types;
  for (const auto& offer : offers_) types.push_back(offer.first);
  return types;
}

std::string default_plugin_dir() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  const std::filesystem::path folder =
      std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n))).parent_path();
  const std::filesystem::path installed = (folder / SMD_PLUGIN_DIR_FROM_PROGRAM).lexically_normal();
  std::error_code ignored;
  return (std::filesystem::is_directory(installed, ignored) ? installed : folder).string();
}
