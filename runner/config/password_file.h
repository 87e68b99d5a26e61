// The password file that the configuration names for a login (the web server's, the MQTT
// broker's): the password on one line, read the same way for each.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

inline constexpr std::size_t kMostPasswordBytes = 4096;

// A password file that can be read but holds no password or more than one line.
class PasswordFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The password: the file's one line, without its line end ("\n", "\r\n", "\r"). Throws
// FileReadError when the file cannot be read (bounded_file.h) and PasswordFileError, naming the
// file, when it holds no password, more than one line or a NUL byte.
std::string read_password_file(const std::string& path);
