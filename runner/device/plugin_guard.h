// What smdhost says when a plug-in ends the process from a call made at start: exit() and
// quick_exit() become one line naming the plug-in and exit status 2, and a crash is named
// before the process dies of it.
#pragma once

#include <string>

// For its lifetime, on the thread that made it: an exit() or quick_exit() (from a module
// constructor, get_providers or a device call) writes "smdhost: plug-in PATH exited while WHAT"
// and ends with status 2; a SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT writes "smdhost: plug-in
// PATH crashed while WHAT (SIGSEGV)" and the process then dies of the signal as it would have.
// _exit, _Exit, a direct exit system call and SIGKILL run no handler and cannot be told. One at
// a time.
class PluginCallGuard {
 public:
  PluginCallGuard(const std::string& path, const std::string& what);
  ~PluginCallGuard();
  PluginCallGuard(const PluginCallGuard&) = delete;
  PluginCallGuard& operator=(const PluginCallGuard&) = delete;

 private:
  std::string exited_;
  std::string crashed_;
};
