// Reading a file that a user names, whole and up to a bound: what is not a regular file (a
// directory, a FIFO, a device) or is larger than the bound is refused without waiting on it or
// reading past the bound.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

class FileReadError : public std::runtime_error {
 public:
  enum class Cause { missing, not_regular, too_large, unreadable };

  FileReadError(std::string path, Cause cause, std::string why);

  const std::string& path() const { return path_; }
  Cause cause() const { return cause_; }
  // The cause alone: "No such file or directory", "Is a directory", "not a regular file",
  // "more than 4096 bytes", "Permission denied", ...
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  Cause cause_;
  std::string why_;
};

// The file's bytes, at most limit of them. Throws FileReadError, whose message names the file and
// the cause ("FILE: cannot read: Is a directory", "FILE: more than 4096 bytes").
std::string read_bounded_file(const std::string& path, std::size_t limit);
