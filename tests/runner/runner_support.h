// Shared by smdhost's tests: RTU frames, the real plug-in, temporary folders, and a sink that
// records the host's events and can act on them (script the simulator, stop the host) as they
// happen.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "runner/events.h"
#include "runner/plugins.h"

namespace runner_test {

// Modbus RTU frames as a unit sends them, built here apart from the code under test.
inline std::uint16_t crc16(const std::vector<std::uint8_t>& bytes) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                           : static_cast<std::uint16_t>(crc >> 1);
    }
  }
  return crc;
}

inline std::vector<std::uint8_t> with_crc(std::vector<std::uint8_t> frame) {
  const std::uint16_t crc = crc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

// A function-3 reply carrying the words.
inline std::vector<std::uint8_t> reply(int slave, const std::vector<std::uint16_t>& words) {
  std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(slave), 0x03,
                                  static_cast<std::uint8_t>(2 * words.size())};
  for (std::uint16_t w : words) {
    frame.push_back(static_cast<std::uint8_t>(w >> 8));
    frame.push_back(static_cast<std::uint8_t>(w & 0xFF));
  }
  return with_crc(frame);
}

// tq580.so as the build made it, loaded once for the whole test program.
inline const PluginSet& tq580_plugin() {
  static PluginSet* plugins = [] {
    auto* set = new PluginSet;
    set->load(TQ580_PLUGIN);
    return set;
  }();
  return *plugins;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "smdhost-test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return file(name);
  }

 private:
  std::filesystem::path path_;
};

class Recorder : public EventSink {
 public:
  // Called for each event after it is recorded, on the line thread, with the device lock held.
  std::function<void(const Event&)> script;
  std::vector<Event> events;

  void on_event(const Event& event) override {
    events.push_back(event);
    if (script) script(event);
  }

  std::vector<Event> of(Event::Kind kind, int device = -1) const {
    std::vector<Event> found;
    for (const Event& e : events) {
      if (e.kind == kind && (device < 0 || e.device == device)) found.push_back(e);
    }
    return found;
  }
  // How many events of the kind came so far (for scripts).
  std::size_t count(Event::Kind kind, int device = -1) const { return of(kind, device).size(); }
};

}  // namespace runner_test
