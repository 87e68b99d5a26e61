// smdhost's standard output gathered for the output's writer. What one call into a device writes
// (the plug-in's own lines, each with its flush, and the events the host makes of the call) is
// handed over together when the call ends, in the order it was written; outside a call each
// flush hands over at once.
#pragma once

#include <cstdio>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>

class StdoutBatch : public std::streambuf {
 public:
  // Takes what is written, in order, and gives it to hand_over (smdhost: the output queue).
  using HandOver = std::function<void(const std::string& bytes)>;

  // Becomes out's buffer; with c_stream, also takes what is written through that C stream
  // variable (stdout: the host's on_error writes its line with puts), so that both kinds of
  // output keep their order. The destructor hands over what is left and gives both their old
  // streams back.
  StdoutBatch(std::ostream& out, HandOver hand_over, FILE** c_stream = nullptr);
  ~StdoutBatch() override;
  StdoutBatch(const StdoutBatch&) = delete;
  StdoutBatch& operator=(const StdoutBatch&) = delete;

  // From hold() to release(), a flush keeps what was written; release() hands it over. Not
  // thread-safe: smdhost writes to standard output only under its device lock.
  void hold() { held_ = true; }
  void release();
  // What the hold has kept so far (a line left open ended, as the filter makes it), taken out to
  // be handed over later, and put back as it is in a later hold, in its place among what that
  // hold writes. Called under the device lock too.
  std::string take_held();
  bool holds() const { return !pending_.empty() || !open_line_.empty(); }
  void put_held(const std::string& bytes) { write_verbatim(bytes); }

  // With a filter, each line written through out or the C stream is handed over as the filter
  // makes it (given the line with its newline, or a line left open when it is ended); what is
  // written through write_verbatim passes as it is, and ends a line left open first.
  using LineFilter = std::function<std::string(const std::string& line)>;
  void set_filter(LineFilter filter) { filter_ = std::move(filter); }
  void write_verbatim(const std::string& bytes);
  void end_line();

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  // Hands over pending_ up to and including its last newline, or all of it when it holds none
  // or all is true.
  void hand_over(bool all);
  // A held batch is handed over early once it is this large, so one call cannot grow it
  // unbounded.
  static constexpr std::size_t kMaxHeld = 64 * 1024;

  static ssize_t write_from_c(void* self, const char* data, std::size_t size);
  // What out and the C stream write: into pending_, through the filter when there is one.
  void take(const char* data, std::size_t size);

  std::ostream& out_;
  std::streambuf* old_;
  HandOver hand_over_;
  FILE** c_stream_;
  FILE* old_c_stream_ = nullptr;
  bool held_ = false;
  std::string pending_;
  std::string part_;  // what hand_over gives when pending_ is handed over in part
  LineFilter filter_;
  std::string open_line_;  // with a filter: the text of a line not yet ended
};
