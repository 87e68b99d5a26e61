// One push to the output queue a device call: the plug-in flushes its diagnostic line every cycle
// and the host writes the cycle's record right after it, so both reach the queue together and in
// order.
// The queue drops what it has no room for whole, so a push ends a line wherever it can. A
// filter sees whole lines, so that it can turn each into something else in its place.
#include "runner/output/stdout_batch.h"

#include <cstring>

StdoutBatch::StdoutBatch(std::ostream& out, HandOver hand_over, FILE** c_stream)
    : out_(out), old_(out.rdbuf()), hand_over_(std::move(hand_over)), c_stream_(c_stream) {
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
  hand_over(true);
  out_.rdbuf(old_);
}

ssize_t StdoutBatch::write_from_c(void* self, const char* data, std::size_t size) {
  auto* batch = static_cast<StdoutBatch*>(self);
  batch->take(data, size);
  // An unbuffered C stream has no flush of its own: outside a hold it goes out a line at a
  // time, as it would to a terminal (puts gives its text and its newline in two writes).
  if (!batch->held_ && std::memchr(data, '\n', size) != nullptr) batch->hand_over(false);
  return static_cast<ssize_t>(size);
}

void StdoutBatch::release() {
  held_ = false;
  hand_over(true);
}

std::string StdoutBatch::take_held() {
  end_line();
  // a copy of its size: the batch keeps its room
  std::string held(pending_);
  pending_.clear();
  return held;
}

StdoutBatch::int_type StdoutBatch::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  take(&c, 1);
  return ch;
}

std::streamsize StdoutBatch::xsputn(const char* s, std::streamsize n) {
  take(s, static_cast<std::size_t>(n));
  return n;
}

void StdoutBatch::take(const char* data, std::size_t size) {
  if (!filter_) {
    pending_.append(data, size);
  } else {
    for (const char* end = data + size; data != end;) {
      const char* newline =
          static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
      const char* stop = newline == nullptr ? end : newline + 1;
      open_line_.append(data, stop);
      data = stop;
      // a line that never ends is ended at the cap, as a held batch is handed over early
      if (newline != nullptr || open_line_.size() >= kMaxHeld) end_line();
    }
  }
  if (pending_.size() >= kMaxHeld) hand_over(false);
}

void StdoutBatch::end_line() {
  if (open_line_.empty()) return;
  pending_ += filter_(open_line_);
  open_line_.clear();
}

void StdoutBatch::write_verbatim(const std::string& bytes) {
  end_line();
  pending_ += bytes;
  if (pending_.size() >= kMaxHeld) hand_over(false);
}

int StdoutBatch::sync() {
  if (!held_) hand_over(true);
  return 0;
}

void StdoutBatch::hand_over(bool all) {
  if (all) end_line();
  if (pending_.empty()) return;
  const std::size_t end = all ? std::string::npos : pending_.rfind('\n');
  if (end == std::string::npos || end + 1 == pending_.size()) {
    hand_over_(pending_);
    pending_.clear();
    return;
  }
  part_.assign(pending_, 0, end + 1);
  hand_over_(part_);
  pending_.erase(0, end + 1);
}
