// The exit handlers behind PluginCallGuard: registered once, silent unless a guard is armed.
#include "runner/plugin_guard.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// The armed guard's line; null when none is.
std::atomic<const char*> g_armed{nullptr};

void on_exit_while_armed() {
  const char* message = g_armed.load();
  if (message == nullptr) return;
  const std::size_t length = std::strlen(message);
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, message, length);
  // the status of a start that failed, and none of the process's own exit work behind a
  // plug-in that is half set up
  ::_exit(2);
}

void register_handlers() {
  static const bool registered = [] {
    std::atexit(on_exit_while_armed);
    std::at_quick_exit(on_exit_while_armed);
    return true;
  }();
  (void)registered;
}

}  // namespace

PluginCallGuard::PluginCallGuard(const std::string& path, const std::string& what)
    : message_("smdhost: plug-in " + path + " exited while " + what + "\n") {
  register_handlers();
  g_armed.store(message_.c_str());
}

PluginCallGuard::~PluginCallGuard() { g_armed.store(nullptr); }
