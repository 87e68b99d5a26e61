// Programs the tests run as child processes, every read and wait of them bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// What the child's standard output or error is.
enum class Stdio { pipe, null, closed };

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // NAME=value entries of the child's environment, in place of the test's own of those names.
  std::vector<std::string> env;
  // The test's own environment entries that start with one of these are left out.
  std::vector<std::string> env_drop;
  Stdio out = Stdio::pipe;
  Stdio err = Stdio::pipe;
  // Runs in the child between fork and exec (giving up root, say); false ends the child with
  // kCannotPrepare.
  std::function<bool()> prepare;
};

// Exit codes of a child that did not become the program.
inline constexpr int kCannotPrepare = 125;
inline constexpr int kCannotExec = 127;

// How long a read or a wait goes on when the test names no other bound: many times what a busy
// machine takes, so that only a hang runs into it.
inline constexpr std::chrono::milliseconds kChildBound{60000};

// Writes all of text to fd, as far as fd takes it.
void write_all(int fd, const std::string& text);

// A program with its arguments and environment, its standard output and error on pipes (or
// closed, or discarded); a child that outlives its test is killed by its pid.
class Child {
 public:
  // Starts the program with standard input on /dev/null, leading a process group of its own;
  // throws when no child can be made.
  explicit Child(ChildOptions options);
  explicit Child(std::vector<std::string> argv, Stdio out = Stdio::pipe);
  // Kills the child and its group if it still runs, and reaps it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The next line of standard output (error), without its end of line; none when the output
  // ends or the bound passes first (what came of the line is kept for the next call).
  std::optional<std::string> line(std::chrono::milliseconds within = kChildBound);
  std::optional<std::string> err_line(std::chrono::milliseconds within = kChildBound);
  // Reads standard output up to the n-th line that starts with prefix; false when the output
  // ends or the bound passes first.
  bool read_until(const std::string& prefix, int n, std::chrono::milliseconds within = kChildBound);
  // The reading ends of standard output and error, for a test that holds them without reading
  // or reads them itself.
  int output_fd() const { return out_.fd; }
  int error_fd() const { return err_.fd; }
  // The reader of standard output goes away: its end is closed.
  void close_output();

  // Whether the child ends within the bound; finish or wait still reaps it.
  bool ends_within(std::chrono::milliseconds within) const;
  // Reaps the child once it ends, leaving its outputs to whoever reads them: its wait status, or
  // -1 when the bound passes first (the child is then killed).
  int wait(std::chrono::milliseconds within = kChildBound);
  // Reads both outputs to their ends and reaps the child: its wait status, or -1 when the bound
  // passes first (the child is then killed).
  int finish(std::chrono::milliseconds within = kChildBound);
  // What came on standard output (error) and was not taken as a line.
  std::string out() const { return out_.text.substr(out_.taken); }
  std::string err() const { return err_.text.substr(err_.taken); }

 private:
  struct Stream {
    int fd = -1;
    std::string text;
    std::size_t taken = 0;
  };

  // One round of reading whichever output has bytes; false when the deadline passes first.
  bool pump(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> next_line(Stream& stream, std::chrono::milliseconds within);
  void kill_and_reap();

  pid_t pid_ = -1;
  int ended_ = -1;  // readable once the child has ended
  Stream out_;
  Stream err_;
};

// A program run to its end.
struct Result {
  int status = 0;
  bool hung = false;  // killed when it overran its deadline
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};

  bool exited(int code) const;
  // "exit 2", "signal 11 (Segmentation fault)", "hung: killed after 20000 ms".
  std::string how() const;
};

// Runs the program to its end, killed when it takes longer than the deadline. With on_line, each
// line of standard output goes there as it comes (without its end of line, with the child's pid
// for looking at it under /proc) and is not kept in out.
Result run(const ChildOptions& options, std::chrono::milliseconds deadline = kChildBound,
           const std::function<void(const std::string& line, pid_t pid)>& on_line = {});
Result run(std::vector<std::string> argv, std::chrono::milliseconds deadline = kChildBound);

}  // namespace test_support
