// One write a device call: the plug-in flushes its diagnostic line every cycle and the host
// writes the cycle's record right after it, so writing each at its flush cost a system call a
// poll for the same bytes at the same moment.
#include "runner/stdout_batch.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

StdoutBatch::StdoutBatch(std::ostream& out, int fd) : out_(out), old_(out.rdbuf()), fd_(fd) {
  pending_.reserve(kMaxHeld);
  out_.flush();  // what the old buffer holds comes first
  out_.rdbuf(this);
}

StdoutBatch::~StdoutBatch() {
  write_pending();
  out_.rdbuf(old_);
}

void StdoutBatch::release() {
  held_ = false;
  if (!pending_.empty()) write_pending();
}

StdoutBatch::int_type StdoutBatch::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  pending_.push_back(traits_type::to_char_type(ch));
  if (pending_.size() >= kMaxHeld && !write_pending()) return traits_type::eof();
  return ch;
}

std::streamsize StdoutBatch::xsputn(const char* s, std::streamsize n) {
  pending_.append(s, static_cast<std::size_t>(n));
  if (pending_.size() >= kMaxHeld && !write_pending()) return 0;
  return n;
}

int StdoutBatch::sync() {
  if (held_) return 0;
  return write_pending() ? 0 : -1;
}

bool StdoutBatch::write_pending() {
  const int saved_errno = errno;
  std::size_t done = 0;
  bool ok = true;
  while (done < pending_.size()) {
    const ssize_t n = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // a non-blocking descriptor handed down by whoever started us: wait until it takes more
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else {
      ok = false;
      break;
    }
  }
  pending_.clear();
  errno = saved_errno;
  return ok;
}
