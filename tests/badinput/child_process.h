// Runs a program as a child under a watchdog: its output collected (or handed over line by line),
// its end awaited with poll() on its pipes and a pidfd, and the child killed when it overruns.
// Shared by the tests that run the real smdhost (tests/badinput, tests/soak).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace child {

struct Options {
  std::vector<std::string> argv;
  // Past this the child is killed and the run counts as hung.
  std::chrono::milliseconds deadline{20000};
  // Runs in the child between fork and exec (dropping privileges, say); false ends the child
  // with kCannotPrepare.
  std::function<bool()> prepare;
  // When set, each line of standard output goes here as it comes (without its newline) and is
  // not kept; pid is the child's, for looking at it under /proc while it runs.
  std::function<void(const std::string& line, pid_t pid)> on_line;
};

// Exit codes the child uses itself, before it is the program.
inline constexpr int kCannotPrepare = 125;
inline constexpr int kCannotExec = 127;

struct Result {
  int status = 0;
  bool hung = false;  // killed by the watchdog
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};

  bool exited(int code) const { return !hung && WIFEXITED(status) && WEXITSTATUS(status) == code; }
  // "exit 2", "signal 11 (Segmentation fault)", "hung: killed after 20000 ms".
  std::string how() const {
    if (hung) return "hung: killed after " + std::to_string(took.count()) + " ms";
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
      return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    }
    return "status " + std::to_string(status);
  }
};

namespace detail {

inline void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] inline void exec_child(const Options& options, int out, int err) {
  setpgid(0, 0);
  const int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0) dup2(null, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  if (options.prepare && !options.prepare()) {
    write_all(STDERR_FILENO, std::string("child: cannot prepare: ") + std::strerror(errno) + "\n");
    _exit(kCannotPrepare);
  }
  std::vector<char*> argv;
  for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  write_all(STDERR_FILENO, "child: cannot exec " + options.argv[0] + ": " + std::strerror(errno) + "\n");
  _exit(kCannotExec);
}

}  // namespace detail

inline Result run(const Options& options) {
  using Clock = std::chrono::steady_clock;
  Result result;
  const auto start = Clock::now();
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    result.status = -1;
    result.err = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  const pid_t pid = fork();
  if (pid == 0) detail::exec_child(options, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    result.status = -1;
    result.err = std::string("fork: ") + std::strerror(errno);
    return result;
  }
  // Readable once the child has ended, even if something still holds its pipes.
  const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

  std::string partial;
  const auto take = [&](const char* data, std::size_t size) {
    if (!options.on_line) {
      result.out.append(data, size);
      return;
    }
    partial.append(data, size);
    std::size_t begin = 0;
    for (std::size_t nl; (nl = partial.find('\n', begin)) != std::string::npos; begin = nl + 1) {
      options.on_line(partial.substr(begin, nl - begin), pid);
    }
    partial.erase(0, begin);
  };

  const auto deadline = start + options.deadline;
  bool out_open = true, err_open = true, exited = ended < 0;
  char buffer[65536];
  while (out_open || err_open || !exited) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.hung = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                     {err_open ? err[0] : -1, POLLIN, 0},
                     {exited ? -1 : ended, POLLIN, 0}};
    const int rc = ::poll(fds, 3, static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        if (i == 0) take(buffer, static_cast<std::size_t>(n));
        else result.err.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) exited = true;
  }
  if (options.on_line && !partial.empty()) options.on_line(partial, pid);
  waitpid(pid, &result.status, 0);
  if (ended >= 0) ::close(ended);
  ::close(out[0]);
  ::close(err[0]);
  result.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return result;
}

}  // namespace child
