// smdhost's standard output. What one call into a device writes (the plug-in's own lines, each
// with its flush, and the events the host makes of the call) goes out in one write when the call
// ends, in the order it was written; outside a call each flush writes at once.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

class StdoutBatch : public std::streambuf {
 public:
  // Becomes out's buffer and writes to fd. The destructor writes what is left and gives out its
  // old buffer back.
  StdoutBatch(std::ostream& out, int fd);
  ~StdoutBatch() override;
  StdoutBatch(const StdoutBatch&) = delete;
  StdoutBatch& operator=(const StdoutBatch&) = delete;

  // From hold() to release(), a flush keeps what was written; release() writes it. Not
  // thread-safe: smdhost writes to standard output only under its device lock.
  void hold() { held_ = true; }
  void release();

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  // All of pending_, or false when the descriptor refuses it (what was not written is dropped,
  // as a stream does). errno is left as it was.
  bool write_pending();
  // A held batch is written early once it is this large, so one call cannot grow it unbounded.
  static constexpr std::size_t kMaxHeld = 64 * 1024;

  std::ostream& out_;
  std::streambuf* old_;
  int fd_;
  bool held_ = false;
  std::string pending_;
};
