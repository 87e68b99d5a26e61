// The file is opened without blocking, so that a FIFO without a writer is refused at once rather
// than waited on, and told apart by fstat on the descriptor read, not by a look at the path that
// the file could change after.
#include "runner/output/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

std::string message(const std::string& path, FileReadError::Cause cause, const std::string& why) {
  if (cause == FileReadError::Cause::too_large) return path + ": " + why;
  return path + ": cannot read: " + why;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

FileReadError::FileReadError(std::string path, Cause cause, std::string why)
    : std::runtime_error(message(path, cause, why)),
      path_(std::move(path)),
      cause_(cause),
      why_(std::move(why)) {}

std::string read_bounded_file(const std::string& path, std::size_t limit) {
  using Cause = FileReadError::Cause;
  const auto unreadable = [&path](int error) {
    throw FileReadError(path, error == ENOENT ? Cause::missing : Cause::unreadable,
                        std::strerror(error));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) unreadable(errno);
  const Descriptor file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) unreadable(errno);
  if (S_ISDIR(st.st_mode)) throw FileReadError(path, Cause::not_regular, std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) throw FileReadError(path, Cause::not_regular, "not a regular file");
  const std::string too_large = "more than " + std::to_string(limit) + " bytes";
  if (static_cast<unsigned long long>(st.st_size) > limit) {
    throw FileReadError(path, Cause::too_large, too_large);
  }
  // one byte past the bound tells a file that grew since fstat
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t size = 0;
  for (;;) {
    if (size == text.size()) {
      if (size > limit) throw FileReadError(path, Cause::too_large, too_large);
      text.resize(std::min(limit + 1, size * 2 + 4096));
    }
    const ssize_t n = ::read(fd, &text[size], text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) unreadable(errno);
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > limit) throw FileReadError(path, Cause::too_large, too_large);
  text.resize(size);
  return text;
}
