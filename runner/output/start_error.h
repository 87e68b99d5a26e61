// A start that fails for want of what the process is given (file descriptors, threads, memory):
// the line smdhost prints names the part that could not start and what it lacked.
#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

// smdhost cannot start; the message is the whole line smdhost prints, and the exit status is 2.
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether an errno says that the process or the system ran out of descriptors or memory, rather
// than that one file is absent, busy or refused.
bool is_resource_shortage(int error);

// What ran out, said by the errno: "Too many open files (the process has no file descriptor
// left)".
std::string shortage_text(int error);

// What the exception that a start threw says ran out: a thread that could not be made, memory;
// empty when it is not about either.
std::string shortage_text(const std::exception& e);

// Runs start; a shortage it throws becomes a StartError "smdhost: PART: cannot start: WHAT".
void starting(const std::string& part, const std::function<void()>& start);
