// Shared by smdhost's tests: the real plug-in, and a sink that records the host's events and can
// act on them (script the simulator, stop the host) as they happen.
#pragma once

#include <functional>
#include <string>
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
