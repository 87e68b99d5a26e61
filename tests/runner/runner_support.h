// Shared by smdhost's tests: the real plug-in, and a sink that records the host's events and can
// act on them (script the simulator, stop the host) as they happen.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "runner/output/events.h"
#include "runner/device/plugins.h"
#include "tests/support/rtu_frames.h"
#include "tests/support/temp_dir.h"

namespace runner_test {

// RTU frames and temporary folders come from tests/support.
using test_support::reply;
using test_support::TempDir;
using test_support::with_crc;

// tq580.so as the build made it, loaded once for the whole test program.
inline const PluginSet& tq580_plugin() {
  static PluginSet* plugins = [] {
    auto* set = new PluginSet;
    set->load(TQ580_PLUGIN);
    return set;
  }();
  return *plugins;
}

// The index of the device an event is about; -1 for one that is no device's.
inline int device_index(const Event& event) {
  return std::visit(
      [](const auto& e) -> int {
        using Kind = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<Kind, DeviceOutputEvent>) {
          return e.device_index;
        } else if constexpr (std::is_same_v<Kind, LineEvent> || std::is_same_v<Kind, MqttEvent> ||
                             std::is_same_v<Kind, HistoryEvent>) {
          return -1;
        } else {
          return e.device.index;
        }
      },
      event);
}

template <typename Kind>
bool is(const Event& event) {
  return std::holds_alternative<Kind>(event);
}

// Event kinds by name ("record", "error", ...), in order.
using Names = std::vector<std::string>;

class Recorder : public EventSink {
 public:
  // Called for each event after it is recorded, on the line thread, with the device lock held.
  std::function<void(const Event&)> script;
  std::vector<Event> events;

  void on_event(const Event& event) override {
    events.push_back(event);
    if (script) script(event);
  }

  // The events of the kind, of the device with the index (-1: of any device or none).
  template <typename Kind>
  std::vector<Kind> of(int index = -1) const {
    std::vector<Kind> found;
    for (const Event& e : events) {
      const auto* kind = std::get_if<Kind>(&e);
      if (kind != nullptr && (index < 0 || device_index(e) == index)) found.push_back(*kind);
    }
    return found;
  }
  // How many events of the kind came so far (for scripts).
  template <typename Kind>
  std::size_t count(int index = -1) const {
    return of<Kind>(index).size();
  }
};

}  // namespace runner_test
