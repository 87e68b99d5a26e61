// What a start that ran out of descriptors, threads or memory says, and the one place that turns
// such a failure into a StartError.
#include "runner/output/start_error.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

bool is_resource_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM;
}

std::string shortage_text(int error) {
  const std::string text = std::strerror(error);
  switch (error) {
    case EMFILE:
      return text + " (the process has no file descriptor left)";
    case ENFILE:
      return text + " (the system's table of open files is full)";
    case ENOMEM:
      return text + " (out of memory)";
    default:
      return text;
  }
}

std::string shortage_text(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "out of memory";
  const auto* system = dynamic_cast<const std::system_error*>(&e);
  if (system == nullptr || system->code().category() != std::generic_category()) return {};
  const int error = system->code().value();
  // what std::thread throws when the system gives no thread (a limit of threads, or no memory
  // for its stack)
  if (error == EAGAIN) {
    return "cannot make a thread: " + std::string(std::strerror(error)) +
           " (out of threads or memory)";
  }
  return is_resource_shortage(error) ? shortage_text(error) : std::string();
}

void starting(const std::string& part, const std::function<void()>& start) {
  try {
    start();
  } catch (const std::exception& e) {
    const std::string shortage = shortage_text(e);
    if (shortage.empty()) throw;
    throw StartError("smdhost: " + part + ": cannot start: " + shortage);
  }
}
