// Telling a path that can never be a serial line from one that may be one, now or later. A
// character device is told by the kernel's device class, without opening it: opening a port only
// to ask would hang up the other end of a pseudo-terminal. A device the kernel lists in no class
// (pseudo-terminals) is left to the line's retries.
#include "runner/line/port_check.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <system_error>

std::string why_not_a_serial_port(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (S_ISREG(st.st_mode)) return "is a regular file";
  if (S_ISFIFO(st.st_mode)) return "is a FIFO";
  if (S_ISSOCK(st.st_mode)) return "is a socket";
  if (S_ISBLK(st.st_mode)) return "is a block device";
  if (!S_ISCHR(st.st_mode)) return "";
  const std::filesystem::path subsystem = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) +
                                          ":" + std::to_string(minor(st.st_rdev)) + "/subsystem";
  std::error_code error;
  const std::filesystem::path device_class = std::filesystem::read_symlink(subsystem, error);
  if (error || device_class.filename() == "tty") return "";
  return "is a character device that is not a terminal (" + device_class.filename().string() + ")";
}
