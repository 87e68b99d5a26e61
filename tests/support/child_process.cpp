// Children started with fork and exec, read with poll() against a deadline, awaited on a pidfd.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <system_error>
#include <utility>

// Starts a program in a process group of its own, gathers what it writes and reaps it. The
// constructor prepares arguments, environment and pipes, forks and opens a pidfd. From then on
// pump moves bytes from both pipes into the two Stream buffers; next_line cuts lines out of them
// and finish drains them to their ends. pid_ is positive until wait or kill_and_reap has reaped
// the child and set it to -1, so a second wait throws. run puts the steps in order: lines first,
// then finish, then whatever text is left.
extern char** environ;

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno when called, so callers build the error before they close descriptors, which may set
// errno anew.
std::runtime_error os_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::system_category().message(errno));
}

// A deadline already past gives 0, with which poll looks once and returns; a negative number would
// make it wait without end.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long>(left.count(), 0));
}

std::chrono::milliseconds remaining(Clock::time_point deadline) {
  return std::chrono::milliseconds(remaining_ms(deadline));
}

// The test's environment without the entries the child gets otherwise, then the child's own.
std::vector<std::string> child_environment(const ChildOptions& options) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    // The name keeps its '=': for PATH=/bin it is "PATH=", so an own entry PATH=/opt replaces it
    // and PATHS=/opt does not.
    const std::string name = var.substr(0, var.find('=') + 1);
    const auto replaced = [&](const std::string& own) { return own.rfind(name, 0) == 0; };
    const auto dropped = [&](const std::string& prefix) { return var.rfind(prefix, 0) == 0; };
    if (std::none_of(options.env.begin(), options.env.end(), replaced) &&
        std::none_of(options.env_drop.begin(), options.env_drop.end(), dropped)) {
      vars.push_back(var);
    }
  }
  vars.insert(vars.end(), options.env.begin(), options.env.end());
  return vars;
}

// The pointers lead into the given strings, which must outlive the result and stay unchanged. The
// null at the end is where execve stops reading.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> all;
  for (std::string& s : strings) all.push_back(s.data());
  all.push_back(nullptr);
  return all;
}

// In the child, before exec: only calls that are safe between fork and exec.
void set_stdio(int target, Stdio how, int pipe_end) {
  if (how == Stdio::pipe) {
    // A copy made by dup2 does not carry close-on-exec, so it stays open in the program while the
    // pipe's own descriptors vanish at exec.
    dup2(pipe_end, target);
  } else if (how == Stdio::closed) {
    close(target);
  } else {
    const int null = open("/dev/null", O_RDWR);
    // When target was closed, open may return that very number; the descriptor is then in place
    // already and closing it would undo that.
    if (null >= 0 && null != target) {
      dup2(null, target);
      close(null);
    }
  }
}

void write_bytes(int fd, const char* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // An error other than EINTR ends the writing without a word to the caller, and the rest of the
    // bytes is dropped.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void write_text(const char* text) { write_bytes(STDERR_FILENO, text, std::strlen(text)); }

void close_open(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

ChildOptions program(std::vector<std::string> argv, Stdio out) {
  ChildOptions options;
  options.argv = std::move(argv);
  options.out = out;
  return options;
}

}  // namespace

void write_all(int fd, const std::string& text) { write_bytes(fd, text.data(), text.size()); }

Child::Child(std::vector<std::string> argv, Stdio out) : Child(program(std::move(argv), out)) {}

Child::Child(ChildOptions options) {
  if (options.argv.empty()) throw std::invalid_argument("child: no program given");
  // Everything the child needs is made here: between fork and exec it only switches descriptors
  // and runs prepare.
  std::vector<std::string> env = child_environment(options);
  std::vector<char*> envp = pointers(env);
  std::vector<char*> argv = pointers(options.argv);
  // Put together before the fork because it allocates: another thread of the test could hold the
  // allocator's lock at the fork, and in the child nobody would release it.
  const std::string cannot_exec = "child: cannot exec " + options.argv[0] + ": ";
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // If the second pipe fails, the first is open and gets closed below; descriptors still at -1 are
  // skipped. Close-on-exec keeps these ends out of other programs the test starts, where a stray
  // writing end would hold back the end of output.
  if ((options.out == Stdio::pipe && pipe2(out, O_CLOEXEC) != 0) ||
      (options.err == Stdio::pipe && pipe2(err, O_CLOEXEC) != 0)) {
    const std::runtime_error error = os_error("child: pipe");
    close_open({out[0], out[1]});
    throw error;
  }
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    set_stdio(STDIN_FILENO, Stdio::null, -1);
    set_stdio(STDOUT_FILENO, options.out, out[1]);
    set_stdio(STDERR_FILENO, options.err, err[1]);
    bool prepared = false;
    try {
      prepared = !options.prepare || options.prepare();
    } catch (...) {
      // Never back into the test in a copy of it.
    }
    if (!prepared) {
      const char* why = std::strerror(errno);
      write_text("child: cannot prepare: ");
      write_text(why);
      write_text("\n");
      // _exit runs no exit handlers and flushes no stdio buffers, which here are copies of the
      // test's own.
      _exit(kCannotPrepare);
    }
    execve(argv[0], argv.data(), envp.data());
    const char* why = std::strerror(errno);
    write_text(cannot_exec.c_str());
    write_text(why);
    write_text("\n");
    _exit(kCannotExec);
  }
  const int fork_error = errno;
  // The parent gives up the writing ends; while it held one, its own reads could never come to the
  // end of the output.
  close_open({out[1], err[1]});
  out_.fd = out[0];
  err_.fd = err[0];
  if (pid_ < 0) {
    errno = fork_error;
    const std::runtime_error error = os_error("child: fork");
    close_open({out_.fd, err_.fd});
    throw error;
  }
  setpgid(pid_, pid_);  // at once, so that a kill of the group cannot come before the child's own
  ended_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  // A constructor that throws gets no destructor call, so the running child and the pipes are
  // cleared away here.
  if (ended_ < 0) {
    const std::runtime_error error = os_error("child: pidfd_open");
    kill_and_reap();
    close_open({out_.fd, err_.fd});
    throw error;
  }
}

Child::~Child() {
  kill_and_reap();
  close_open({out_.fd, err_.fd, ended_});
}

void Child::kill_and_reap() {
  if (pid_ <= 0) return;  // reaped already: the pid may be another process's by now
  // The group takes in processes the child started; the second kill reaches the child itself
  // should the group not exist.
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool Child::pump(Clock::time_point deadline) {
  // poll passes over negative descriptors, so a stream that has ended needs no special case. Both
  // streams are read whichever one the caller wants, or a child could block on a full error pipe
  // while the test waits for its output.
  pollfd fds[2] = {{out_.fd, POLLIN, 0}, {err_.fd, POLLIN, 0}};
  int ready;
  do {
    ready = poll(fds, 2, remaining_ms(deadline));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  for (int i = 0; i < 2; ++i) {
    // A hang-up without bytes counts too: read then returns 0 and the stream is closed below, its
    // text kept.
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    Stream& stream = i == 0 ? out_ : err_;
    char buffer[65536];
    const ssize_t n = read(stream.fd, buffer, sizeof buffer);
    if (n > 0) {
      stream.text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(stream.fd);
      stream.fd = -1;
    }
  }
  return true;
}

std::optional<std::string> Child::next_line(Stream& stream, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  for (;;) {
    // The buffer is searched before any reading, so a line already received is returned even with
    // a bound of 0.
    const auto newline = stream.text.find('\n', stream.taken);
    if (newline != std::string::npos) {
      std::string line = stream.text.substr(stream.taken, newline - stream.taken);
      stream.taken = newline + 1;
      // What is taken goes once it is most of the text, so a long run reads in linear time.
      if (stream.taken * 2 > stream.text.size()) {
        // With 30 of 50 bytes taken, 60 > 50 and the 20 left move to the front; with 20 taken,
        // nothing moves yet.
        stream.text.erase(0, stream.taken);
        stream.taken = 0;
      }
      return line;
    }
    if (stream.fd < 0 || !pump(deadline)) return std::nullopt;
  }
}

std::optional<std::string> Child::line(std::chrono::milliseconds within) {
  return next_line(out_, within);
}

std::optional<std::string> Child::err_line(std::chrono::milliseconds within) {
  return next_line(err_, within);
}

bool Child::read_until(const std::string& prefix, int n, std::chrono::milliseconds within) {
  // One deadline covers all the lines together. Lines passed on the way are taken and no longer
  // show in out().
  const auto deadline = Clock::now() + within;
  for (int seen = 0; seen < n;) {
    const auto l = line(remaining(deadline));
    if (!l) return false;
    if (l->rfind(prefix, 0) == 0) ++seen;
  }
  return true;
}

void Child::close_output() {
  if (out_.fd >= 0) close(out_.fd);
  out_.fd = -1;
}

bool Child::ends_within(std::chrono::milliseconds within) const {
  pollfd ended{ended_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&ended, 1, static_cast<int>(within.count()));
  } while (ready < 0 && errno == EINTR);
  return ready == 1;
}

int Child::finish(std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  // Draining comes before waiting, since a child blocked on a full pipe would not end. The loop
  // also lasts as long as a process started by the child holds a writing end.
  while (out_.fd >= 0 || err_.fd >= 0) {
    if (!pump(deadline)) {
      kill_and_reap();
      return -1;
    }
  }
  return wait(remaining(deadline));
}

int Child::wait(std::chrono::milliseconds within) {
  if (pid_ <= 0) throw std::logic_error("child: reaped already");
  if (!ends_within(within)) {
    kill_and_reap();
    return -1;
  }
  int status = 0;
  // Returns at once, as the pidfd has already reported the end.
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

bool Result::exited(int code) const {
  return !hung && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

std::string Result::how() const {
  if (hung) return "hung: killed after " + std::to_string(took.count()) + " ms";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  }
  return "status " + std::to_string(status);
}

Result run(const ChildOptions& options, std::chrono::milliseconds deadline,
           const std::function<void(const std::string& line, pid_t pid)>& on_line) {
  const auto start = Clock::now();
  const auto end = start + deadline;
  Child child(options);
  Result result;
  if (on_line) {
    while (const auto line = child.line(remaining(end))) on_line(*line, child.pid());
  }
  // Fetched before finish, which leaves pid_ at -1.
  const pid_t pid = child.pid();
  result.status = child.finish(remaining(end));
  result.hung = result.status == -1;
  result.out = child.out();
  // What is left after the loop has no newline, so it is an unfinished last line; it still goes to
  // on_line.
  if (on_line && !result.out.empty()) {
    on_line(result.out, pid);
    result.out.clear();
  }
  result.err = child.err();
  result.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return result;
}

Result run(std::vector<std::string> argv, std::chrono::milliseconds deadline) {
  return run(program(std::move(argv), Stdio::pipe), deadline);
}

}  // namespace test_support
