// Shared by the web server's tests: smdhost started as a child on a free port of 127.0.0.1 (the
// port it prints), its events read as they come, and the real clients a user runs (curl,
// Chromium, promtool, openssl), each run with a deadline and found where install-deps puts them.
#pragma once

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/devtools_browser.h"
#include "tests/support/temp_dir.h"

namespace web_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using test_support::TempDir;

// A program the tests need, on the PATH as scripts/install-deps installs it; a test that cannot
// find it fails rather than passing without having run.
inline std::string tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  ADD_FAILURE() << name << " is not installed; scripts/install-deps installs it";
  return "/nonexistent/" + name;
}

inline Json::Value parse_json(const std::string& text) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    ADD_FAILURE() << "not JSON (" << errors << "): " << text.substr(0, 400);
  }
  return value;
}

// A self-signed certificate for 127.0.0.1 in the folder: cert.pem and key.pem. Its key is on
// P-256, which takes no time to make, where an RSA key can take seconds on a busy machine.
inline void make_certificate(const TempDir& dir) {
  test_support::ChildOptions openssl;
  openssl.argv = {tool("openssl"),
                  "req",
                  "-x509",
                  "-newkey",
                  "ec",
                  "-pkeyopt",
                  "ec_paramgen_curve:prime256v1",
                  "-nodes",
                  "-keyout",
                  dir.file("key.pem"),
                  "-out",
                  dir.file("cert.pem"),
                  "-days",
                  "2",
                  "-subj",
                  "/CN=127.0.0.1",
                  "-addext",
                  "subjectAltName=IP:127.0.0.1"};
  const test_support::Result made = test_support::run(openssl);
  ASSERT_TRUE(made.exited(0)) << made.how() << "\n" << made.err;
}

struct Reply {
  int status = 0;  // 0: no HTTP reply at all
  std::string body;
  std::string headers;
  std::string curl_error;
};

// One request through curl, bounded in time; never through a proxy from the environment.
inline Reply curl(const std::string& url, const std::vector<std::string>& extra = {},
                  std::chrono::seconds limit = 15s) {
  const std::string marker = "\n--smdhost-test-status:";
  std::vector<std::string> argv{tool("curl"), "-sS",
                                "--noproxy",  "*",
                                "--max-time", std::to_string(limit.count()),
                                "-D",         "-",
                                "-w",         marker + "%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  const test_support::Result r = test_support::run(argv, limit + 5s);
  Reply reply;
  reply.curl_error = r.err;
  const auto at = r.out.rfind(marker);
  if (at == std::string::npos) return reply;
  reply.status = std::atoi(r.out.c_str() + at + marker.size());
  std::string whole = r.out.substr(0, at);
  // the last header block (a 100 Continue or a proxy's would come first)
  std::size_t split = std::string::npos;
  for (std::size_t from = 0;;) {
    const auto end = whole.find("\r\n\r\n", from);
    if (end == std::string::npos || whole.compare(end + 4, 5, "HTTP/") != 0) {
      split = end;
      break;
    }
    from = end + 4;
  }
  if (split == std::string::npos) return reply;
  reply.headers = whole.substr(0, split);
  reply.body = whole.substr(split + 4);
  return reply;
}

// smdhost on a configuration, with its standard output read line by line and its standard error
// kept as they come, by threads of their own; stopped with SIGTERM (then SIGKILL) by its pid at
// the end.
class Smdhost {
 public:
  explicit Smdhost(const std::vector<std::string>& args) : child_(command(args)) {
    readers_.emplace_back([this, fd = child_.output_fd()] { read_lines(fd, false); });
    readers_.emplace_back([this, fd = child_.error_fd()] { read_lines(fd, true); });
  }

  ~Smdhost() {
    stop();
    for (std::thread& t : readers_) t.join();
  }
  Smdhost(const Smdhost&) = delete;
  Smdhost& operator=(const Smdhost&) = delete;

  pid_t pid() const { return child_.pid(); }

  // Waits for a condition on the output so far; false when the time is up or smdhost has ended.
  bool wait_for(
      const std::function<bool(const std::vector<std::string>& out, const std::string& err)>& done,
      std::chrono::milliseconds limit = 15s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(out_, err_) || ended_; }) &&
           done(out_, err_);
  }

  // The page's address as smdhost prints it, "http://127.0.0.1:PORT/"; empty when none came.
  std::string url(std::chrono::milliseconds limit = 15s) {
    static const std::regex kAddress("smdhost: status page at (https?://[^\\s]+)");
    std::string found;
    wait_for(
        [&](const std::vector<std::string>&, const std::string& err) {
          std::smatch m;
          if (!std::regex_search(err, m, kAddress)) return false;
          found = m[1];
          return true;
        },
        limit);
    return found;
  }

  // The JSON events so far (lines that start with '{').
  std::vector<Json::Value> events() {
    std::vector<std::string> lines;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      lines = out_;
    }
    std::vector<Json::Value> found;
    for (const std::string& l : lines) {
      if (!l.empty() && l[0] == '{') found.push_back(parse_json(l));
    }
    return found;
  }

  std::size_t count_events(const std::string& kind) {
    std::size_t n = 0;
    for (const Json::Value& e : events()) n += e["event"].asString() == kind;
    return n;
  }

  std::string err() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return err_;
  }
  std::string out_text() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string& l : out_) text += l + "\n";
    return text;
  }

  bool running() const { return !child_.ends_within(0ms); }

  // SIGTERM, then SIGKILL if it has not ended within the limit; the wait status.
  int stop(std::chrono::milliseconds limit = 10s) {
    if (child_.pid() <= 0) return status_;
    kill(child_.pid(), SIGTERM);
    if (!child_.ends_within(limit)) {
      ADD_FAILURE() << "smdhost did not stop within " << limit.count() << " ms of SIGTERM";
      kill(child_.pid(), SIGKILL);
    }
    status_ = child_.wait();
    return status_;
  }

 private:
  static std::vector<std::string> command(const std::vector<std::string>& args) {
    std::vector<std::string> all{SMDHOST_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  void read_lines(int fd, bool is_err) {
    std::string partial;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const std::lock_guard<std::mutex> lock(mutex_);
      if (is_err) {
        err_.append(buffer, static_cast<std::size_t>(n));
      } else {
        partial.append(buffer, static_cast<std::size_t>(n));
        std::size_t begin = 0;
        for (std::size_t nl; (nl = partial.find('\n', begin)) != std::string::npos;
             begin = nl + 1) {
          out_.push_back(partial.substr(begin, nl - begin));
        }
        partial.erase(0, begin);
      }
      changed_.notify_all();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!is_err) ended_ = true;
    changed_.notify_all();
  }

  test_support::Child child_;  // its pipes are read by readers_ alone
  int status_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> out_;
  std::string err_;
  bool ended_ = false;
  std::vector<std::thread> readers_;
};

// Polls /api/status until the condition holds on it; the last status read.
inline Json::Value wait_for_status(const std::string& url,
                                   const std::function<bool(const Json::Value&)>& done,
                                   std::chrono::milliseconds limit = 15s) {
  const auto until = Clock::now() + limit;
  Json::Value status;
  while (Clock::now() < until) {
    const Reply r = curl(url + "api/status");
    if (r.status == 200) {
      status = parse_json(r.body);
      if (done(status)) return status;
    }
    std::this_thread::sleep_for(50ms);  // the next poll of the API, not a synchronisation
  }
  ADD_FAILURE() << "the status did not reach the expected state within " << limit.count()
                << " ms; last: " << status.toStyledString().substr(0, 2000);
  return status;
}

inline const Json::Value* device_of(const Json::Value& status, unsigned data_id) {
  for (const Json::Value& d : status["devices"]) {
    if (d["data_id"].asUInt() == data_id) return &d;
  }
  return nullptr;
}

// Evaluates the script in the browser's page until it gives true; false when the bound passes
// first. While the page loads, a script can meet no document yet: that counts as not yet, and the
// last such error is told if it never gives true.
inline bool until(test_support::DevtoolsBrowser& browser, const std::string& session,
                  const std::string& script, std::chrono::milliseconds limit = 60s) {
  const auto end = Clock::now() + limit;
  std::string error;
  while (Clock::now() < end) {
    try {
      if (browser.evaluate(session, script).asBool()) return true;
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    std::this_thread::sleep_for(100ms);  // the next look at the page, not a synchronisation
  }
  ADD_FAILURE() << script.substr(0, 200) << " never gave true; " << error;
  return false;
}

// The page at url in a headless Chromium, with what to do with it (--dump-dom, --screenshot=...).
inline test_support::Result chromium(const TempDir& dir, const std::vector<std::string>& what,
                              const std::string& url) {
  const std::string profile = (dir.path() / "chromium-profile").string();
  std::filesystem::create_directories(profile);
  test_support::ChildOptions options;
  options.argv = {tool("chromium"), "--headless", "--disable-gpu", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--no-proxy-server", "--user-data-dir=" + profile, "--window-size=1100,980",
                  "--hide-scrollbars",
                  // the page's timers run on virtual time; its requests are real
                  "--virtual-time-budget=8000"};
  if (geteuid() == 0) options.argv.push_back("--no-sandbox");
  options.argv.insert(options.argv.end(), what.begin(), what.end());
  options.argv.push_back(url);
  return test_support::run(options, 90s);
}

// The opening tag of the element that carries the attribute with the value.
inline std::string tag_with(const std::string& dom, const std::string& attribute) {
  const auto at = dom.find(attribute);
  if (at == std::string::npos) return {};
  const auto open = dom.rfind('<', at);
  return dom.substr(open, dom.find('>', at) - open + 1);
}

// The part of the DOM inside the device card of the data id.
inline std::string card_of(const std::string& dom, unsigned data_id) {
  std::smatch m;
  const std::regex card("<article[^>]* data-data-id=\"" + std::to_string(data_id) + "\"");
  if (!std::regex_search(dom, m, card)) return {};
  const auto open = static_cast<std::size_t>(m.position(0));
  return dom.substr(open, dom.find("</article>", open) - open);
}

}  // namespace web_test
