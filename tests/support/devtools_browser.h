// A real headless Chromium driven through its DevTools protocol on a pipe, for the tests and
// benchmarks that load the status page and read what it did: its DOM, its requests and the bytes
// they moved.
#pragma once

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace test_support {

// One response the page received, from the network's events.
struct BrowserResponse {
  std::string url;
  int status = 0;
  double bytes = 0;  // on the wire, headers included (encodedDataLength)
  bool finished = false;
};

class DevtoolsBrowser {
 public:
  // Starts Chromium (found on the PATH) with a profile in profile_dir. Throws when it cannot.
  explicit DevtoolsBrowser(const std::string& profile_dir);
  // Closes the pipe and kills the browser's process group by its pid.
  ~DevtoolsBrowser();
  DevtoolsBrowser(const DevtoolsBrowser&) = delete;
  DevtoolsBrowser& operator=(const DevtoolsBrowser&) = delete;

  // A new tab of the viewport's size (a phone's with mobile), its network followed; its session.
  std::string open_tab(int width, int height, bool mobile = false, bool scripts = true);
  void navigate(const std::string& session, const std::string& url);
  // A method's result; throws on its error or when no answer comes within the bound.
  Json::Value call(const std::string& method, const Json::Value& params,
                   const std::string& session = {},
                   std::chrono::milliseconds within = std::chrono::seconds(60));
  // The value of a script run in the page (a promise is awaited); throws on an exception.
  Json::Value evaluate(const std::string& session, const std::string& expression);

  // What the session's page received so far, in the order the requests were made.
  std::vector<BrowserResponse> responses(const std::string& session);
  // Forgets the session's responses, so that a window of time is counted on its own.
  void forget_responses(const std::string& session);

 private:
  void read_messages();
  void on_event(const Json::Value& message);

  std::unique_ptr<Child> child_;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable answered_;
  int next_id_ = 1;
  std::map<int, Json::Value> answers_;
  bool ended_ = false;
  // by session: request ids in order, and each request's response
  std::map<std::string, std::vector<std::string>> order_;
  std::map<std::string, std::map<std::string, BrowserResponse>> responses_;
};

}  // namespace test_support
