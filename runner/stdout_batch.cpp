// One write a device call: the plug-in flushes its diagnostic line every cycle and the host
// writes the cycle's record right after it, so writing each at its flush cost a system call a
// poll for the same bytes at the same moment.
#include "runner/stdout_batch.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

StdoutBatch::StdoutBatch(std::ostream& out, int fd, FILE** c_stream)
    : out_(out), old_(out.rdbuf()), fd_(fd), c_stream_(c_stream) {
  pending_.reserve(kMaxHeld);
  out_.flush();  // what the old buffers hold comes first
  if (c_stream_ != nullptr) {
    std::fflush(*c_stream_);
    cookie_io_functions_t io{};
    io.write = &StdoutBatch::write_from_c;
    FILE* mine = fopencookie(this, "w", io);
    if (mine != nullptr) {
      std::setvbuf(mine, nullptr, _IONBF, 0);  // each C write reaches the batch in its place
      old_c_stream_ = *c_stream_;
      *c_stream_ = mine;
    } else {
      c_stream_ = nullptr;  // left as it was: the C output keeps its own buffer
    }
  }
  out_.rdbuf(this);
}

StdoutBatch::~StdoutBatch() {
  if (c_stream_ != nullptr) {
    FILE* mine = *c_stream_;
    *c_stream_ = old_c_stream_;
    std::fclose(mine);
  }
  write_pending();
  out_.rdbuf(old_);
}

ssize_t StdoutBatch::write_from_c(void* self, const char* data, std::size_t size) {
  auto* batch = static_cast<StdoutBatch*>(self);
  if (batch->xsputn(data, static_cast<std::streamsize>(size)) !=
      static_cast<std::streamsize>(size)) {
    return -1;
  }
  // a C stream has no flush of its own here: outside a hold it goes out as a flush would
  if (!batch->held_ && !batch->write_pending()) return -1;
  return static_cast<ssize_t>(size);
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
