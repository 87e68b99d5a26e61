// The exit and crash handlers behind PluginCallGuard: the exit handlers registered once and
// silent unless a guard is armed, the signal handlers set for the guard's lifetime alone.
#include "runner/device/plugin_guard.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "runner/output/safe_text.h"

namespace {

struct Armed {
  const char* exited;
  const char* crashed;
  long thread;
};

// The armed guard's lines and thread; null when none is.
std::atomic<const Armed*> g_armed{nullptr};

constexpr int kCrashes[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction g_previous[sizeof kCrashes / sizeof kCrashes[0]];

long this_thread() { return ::syscall(SYS_gettid); }

void write_text(const char* text) {
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text, std::strlen(text));
}

void on_exit_while_armed() {
  const Armed* armed = g_armed.load();
  if (armed == nullptr || armed->thread != this_thread()) return;
  write_text(armed->exited);
  // the status of a start that failed, and none of the process's own exit work behind a
  // plug-in that is half set up
  ::_exit(2);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    default:
      return "SIGABRT";
  }
}

void restore_crash_handlers() {
  for (std::size_t i = 0; i < sizeof kCrashes / sizeof kCrashes[0]; ++i) {
    ::sigaction(kCrashes[i], &g_previous[i], nullptr);
  }
}

void on_crash(int sig) {
  const Armed* armed = g_armed.load();
  if (armed != nullptr && armed->thread == this_thread()) {
    write_text(armed->crashed);
    write_text(signal_name(sig));
    write_text(")\n");
  }
  // The signal again, to what took it before: pending while this handler runs, it is delivered
  // as the handler returns (a fault would also come again from its instruction).
  restore_crash_handlers();
  ::raise(sig);
}

void register_exit_handlers() {
  static const bool registered = [] {
    std::atexit(on_exit_while_armed);
    std::at_quick_exit(on_exit_while_armed);
    return true;
  }();
  (void)registered;
}

// The guard's lines in one place that the handlers read.
Armed g_lines{};

}  // namespace

PluginCallGuard::PluginCallGuard(const std::string& path, const std::string& what)
    : exited_(safe_text("smdhost: plug-in " + path + " exited while " + what) + "\n"),
      crashed_(safe_text("smdhost: plug-in " + path + " crashed while " + what) + " (") {
  register_exit_handlers();
  g_lines = Armed{exited_.c_str(), crashed_.c_str(), this_thread()};
  g_armed.store(&g_lines);
  struct sigaction crash {};
  crash.sa_handler = on_crash;
  sigemptyset(&crash.sa_mask);
  for (std::size_t i = 0; i < sizeof kCrashes / sizeof kCrashes[0]; ++i) {
    ::sigaction(kCrashes[i], &crash, &g_previous[i]);
  }
}

PluginCallGuard::~PluginCallGuard() {
  restore_crash_handlers();
  g_armed.store(nullptr);
}
