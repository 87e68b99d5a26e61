// smdhost's standard output. What one call into a device writes (the plug-in's own lines, each
// with its flush, and the events the host makes of the call) goes out in one write when the call
// ends, in the order it was written; outside a call each flush writes at once.
#pragma once

#include <cstdio>
#include <ostream>
#include <streambuf>
#include <string>

class StdoutBatch : public std::streambuf {
 public:
  // Becomes out's buffer and writes to fd; with c_stream, also takes what is written through
  // that C stream variable (stdout: the host's on_error writes its line with puts), so that both
  // kinds of output keep their order. The destructor writes what is left and gives both their
  // old streams back.
  StdoutBatch(std::ostream& out, int fd, FILE** c_stream = nullptr);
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

  static ssize_t write_from_c(void* self, const char* data, std::size_t size);

  std::ostream& out_;
  std::streambuf* old_;
  int fd_;
  FILE** c_stream_;
  FILE* old_c_stream_ = nullptr;
  bool held_ = false;
  std::string pending_;
};
