// A password file holds one line: a final line end is dropped, and anything that would leave a
// guess about what the password is (nothing, a second line, a NUL that a C string ends at) is
// refused rather than sent.
#include "runner/config/password_file.h"

#include "runner/output/bounded_file.h"

std::string read_password_file(const std::string& path) {
  std::string text = read_bounded_file(path, kMostPasswordBytes);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) throw PasswordFileError(path + ": the file holds no password");
  if (text.find('\n') != std::string::npos) {
    throw PasswordFileError(path + ": more than one line; expected the password alone");
  }
  if (text.find('\0') != std::string::npos) {
    throw PasswordFileError(path + ": the password holds a NUL byte");
  }
  return text;
}
