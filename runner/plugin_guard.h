// What smdhost says when a plug-in ends the process from a call made at start: exit() and
// quick_exit() are turned into one line naming the plug-in and exit status 2.
#pragma once

#include <string>

// For its lifetime, an exit() or quick_exit() (from a module constructor, get_providers or a
// device call) writes "smdhost: plug-in PATH exited while WHAT" and ends with status 2. _exit,
// _Exit and a direct exit system call run no handler and cannot be caught. One at a time, on
// the thread that sets smdhost up.
class PluginCallGuard {
 public:
  PluginCallGuard(const std::string& path, const std::string& what);
  ~PluginCallGuard();
  PluginCallGuard(const PluginCallGuard&) = delete;
  PluginCallGuard& operator=(const PluginCallGuard&) = delete;

 private:
  std::string message_;
};
