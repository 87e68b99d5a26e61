// The built tq580.so as a host meets it: loaded with dlopen, driven through get_providers, and
// read with readelf and nm for what it needs and what it exports.
#include <dlfcn.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/poll.h"
#include "host/provider.h"
#include "tests/plugin/host_doubles.h"
#include "tests/support/child_process.h"

#ifndef TQ580_PLUGIN_PATH
#error "TQ580_PLUGIN_PATH must name the built tq580.so"
#endif

namespace {

// Loads the built module into this process, takes a provider and a device from it and runs one
// poll against a fake line, then checks the module file itself with the two binary tools. The
// handle sits in a unique_ptr whose deleter calls dlclose, so the module is unloaded when the
// test's scope ends. Providers and devices run code that lives in the module, so they are kept in
// an inner block and destroyed first. The second test parses the tools' text output line by line
// and compares the library and symbol names found there.
struct Closer {
  void operator()(void* handle) const { dlclose(handle); }
};

TEST(PluginBoundary, AHostLoadsTheModuleAndPollsADeviceThroughIt) {
  // RTLD_NOW: every symbol the module takes from the host must resolve now, from this process.
  const std::unique_ptr<void, Closer> module(dlopen(TQ580_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL));
  ASSERT_NE(module, nullptr) << dlerror();
  // dlsym looks up the plain name, so the entry must be exported unmangled; its void pointer has
  // to be cast to the function type before it can be called.
  const auto get_providers =
      reinterpret_cast<GetProvidersFunction>(dlsym(module.get(), "get_providers"));
  ASSERT_NE(get_providers, nullptr) << dlerror();

  {
    const auto first = get_providers();
    const auto second = get_providers();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    ASSERT_NE(first[0], nullptr);
    EXPECT_NE(first[0].get(), second[0].get());
    // A count of 1 means the module keeps no reference of its own to the provider it handed out.
    EXPECT_EQ(first[0].use_count(), 1);

    // The cast crosses the module boundary and succeeds only if both sides' run-time type
    // information names the same class.
    const auto* provider = dynamic_cast<const SMDSPDeviceProvider*>(first[0].get());
    ASSERT_NE(provider, nullptr);
    const std::unique_ptr<SMDSPDevice> device(provider->create());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->DeviceType(), "tq580");
    EXPECT_EQ(device->baud_rate_, 4800);
    EXPECT_EQ(device->serial_option_, 2);
    // create() gives an SMDSPDevice, while the poll helper works on an SPModbus; the device is
    // both, and this cast moves between the two bases.
    auto* modbus = dynamic_cast<SPModbus*>(device.get());
    ASSERT_NE(modbus, nullptr);

    auto controller = std::make_shared<RecordingController>();
    device->Init(controller, 21, Json::Value());
    Json::Value settings;
    // The number is given as text, the form the settings use; 1 leads to the four threshold checks
    // counted below.
    settings["appSetting"]["number"] = "1";
    device->InitSetting(settings);
    FakeLine line;
    line.words = sample_words(13);
    // Starts after InitSetting, so the lines compared at the end are those of the poll alone.
    CoutCapture out;
    EXPECT_TRUE(poll_once(*modbus, line, 7).ok);

    const auto published = controller->named("publish 5185 109 false");
    ASSERT_EQ(published.size(), 1u);
    const auto& record = published[0].bytes;
    // Puts the id together from its lowest byte up: 21 is stored as 21, 0, 0, 0. Each byte is
    // widened to unsigned before the shift, so a high top byte cannot run into an int's sign bit.
    const std::uint32_t data_id =
        static_cast<std::uint32_t>(record[0]) | static_cast<std::uint32_t>(record[1]) << 8 |
        static_cast<std::uint32_t>(record[2]) << 16 | static_cast<std::uint32_t>(record[3]) << 24;
    EXPECT_EQ(data_id, 21u);
    const auto* words = reinterpret_cast<const unsigned char*>(line.words.data());
    // The end iterator is exclusive: offsets 4 up to 102 are the 98 bytes of the 49 words,
    // compared in the memory order of this machine.
    EXPECT_EQ(std::vector<unsigned char>(record.begin() + 4, record.begin() + 102),
              std::vector<unsigned char>(words, words + 98));
    EXPECT_EQ(controller->named("threshold value_").size(), 4u);  // number 1: four channels
    EXPECT_EQ(controller->named("save 109").size(), 1u);
    EXPECT_EQ(out.lines(), std::vector<std::string>{"rvSize is 0"});
  }  // providers and device go before the module does
}

TEST(PluginBoundary, TheModuleNeedsOnlyTheRuntimeAndExportsOnlyItsEntry) {
  const std::string path = TQ580_PLUGIN_PATH;

  const test_support::Result read = test_support::run({READELF_PROGRAM, "-d", path});
  ASSERT_TRUE(read.exited(0)) << "readelf failed on " << path << ": " << read.how() << read.err;
  const std::string& dynamic = read.out;
  // Prefixes without a version, so that a name such as libm.so.6 matches.
  const std::vector<std::string> runtime = {"libstdc++.so", "libm.so", "libgcc_s.so", "libc.so",
                                            "ld-linux"};
  std::istringstream dynamic_lines(dynamic);
  int needed = 0;
  for (std::string line; std::getline(dynamic_lines, line);) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    ++needed;
    const auto open = line.find('[');
    const auto close = line.find(']');
    ASSERT_NE(open, std::string::npos) << line;
    // The library name stands between the brackets: [libm.so.6] gives the nine characters
    // libm.so.6.
    const std::string library = line.substr(open + 1, close - open - 1);
    bool is_runtime = false;
    // rfind with position 0 can match only at the start, which makes it a test for a prefix.
    for (const auto& prefix : runtime) is_runtime = is_runtime || library.rfind(prefix, 0) == 0;
    EXPECT_TRUE(is_runtime) << "tq580.so needs " << library;
  }
  // Without this check, output in which no line matched would pass with nothing examined.
  EXPECT_GT(needed, 0) << "no NEEDED entries read from:\n" << dynamic;

  // Limited to defined symbols, because the ones the module imports from the host and the runtime
  // are allowed.
  const test_support::Result nm = test_support::run({NM_PROGRAM, "-D", "--defined-only", path});
  ASSERT_TRUE(nm.exited(0)) << "nm failed on " << path << ": " << nm.how() << nm.err;
  const std::string& symbols = nm.out;
  std::set<std::string> defined;
  std::istringstream symbol_lines(symbols);
  for (std::string line; std::getline(symbol_lines, line);) {
    std::istringstream fields(line);
    std::string address, type, name;
    // Lines with fewer than three fields are left out. The type letter is kept with the name, so
    // the entry must also be a global symbol in the code section, which nm marks T.
    if (fields >> address >> type >> name) defined.insert(type + " " + name);
  }
  // The version script leaves the entry function as the one defined dynamic symbol: no host
  // class, JSON, template or driver symbol, and none of the linker's own markers either.
  EXPECT_EQ(defined, std::set<std::string>{"T get_providers"}) << symbols;
}

}  // namespace
