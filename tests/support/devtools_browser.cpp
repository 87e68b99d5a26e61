// Chromium's --remote-debugging-pipe: it reads commands on descriptor 3 and writes answers and
// events on descriptor 4, each a JSON text ended by a NUL byte.
#include "tests/support/devtools_browser.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace {

// Drives a headless Chromium over a pair of pipes. The constructor starts the browser and a thread
// running read_messages; call sends a numbered command and sleeps until that thread has stored the
// answer of the same number. Messages without a number go to on_event, which keeps a record of
// network responses for each session. open_tab, navigate and evaluate are built on call, the
// latter two with the session that open_tab returned. The answers, the records, the id counter and
// ended_ are shared between threads and guarded by mutex_.
std::string find_chromium() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("chromium is not installed; scripts/install-deps installs it");
}

std::string text_of(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

}  // namespace

DevtoolsBrowser::DevtoolsBrowser(const std::string& profile_dir) {
  int commands[2];
  int answers[2];
  if (pipe2(commands, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  if (pipe2(answers, O_CLOEXEC) != 0) {
    close(commands[0]);
    close(commands[1]);
    throw std::runtime_error(std::strerror(errno));
  }
  ChildOptions options;
  options.argv = {find_chromium(),
                  "--headless",
                  "--disable-gpu",
                  "--no-first-run",
                  "--disable-background-networking",
                  "--disable-component-update",
                  "--disable-sync",
                  "--no-proxy-server",
                  "--hide-scrollbars",
                  "--remote-debugging-pipe",
                  "--user-data-dir=" + profile_dir};
  // Chromium refuses to start as root with its sandbox on.
  if (geteuid() == 0) options.argv.push_back("--no-sandbox");
  options.argv.push_back("about:blank");
  options.out = Stdio::null;
  options.err = Stdio::null;
  const int read_end = commands[0];
  const int write_end = answers[1];
  // the two ends moved to 3 and 4 by way of high numbers, so that neither overwrites the other
  options.prepare = [read_end, write_end] {
    // F_DUPFD picks a free number from 10 up. Were the read end 4 and the write end 3, a direct
    // dup2 onto 3 would destroy the write end before it was moved. The dup2 copies on 3 and 4 lack
    // close-on-exec and so reach the browser.
    const int r = fcntl(read_end, F_DUPFD, 10);
    const int w = fcntl(write_end, F_DUPFD, 10);
    return r >= 0 && w >= 0 && dup2(r, 3) == 3 && dup2(w, 4) == 4;
  };
  child_ = std::make_unique<Child>(options);
  // With the browser's ends closed here, the reader thread sees the end of the answers once the
  // browser is gone.
  close(commands[0]);
  close(answers[1]);
  to_browser_ = commands[1];
  from_browser_ = answers[0];
  // Started last, because the thread reads from_browser_ straight away.
  reader_ = std::thread([this] { read_messages(); });
}

DevtoolsBrowser::~DevtoolsBrowser() {
  close(to_browser_);
  child_.reset();  // kills the browser and its group, and reaps it
  // The order matters: the browser's death closes the writing end, which ends the thread's read
  // and lets join return. from_browser_ is closed only afterwards, as the thread uses it until
  // then.
  reader_.join();
  close(from_browser_);
}

void DevtoolsBrowser::read_messages() {
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(from_browser_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t begin = 0;
    // A read can end in the middle of a message. From "{a}", a NUL and "{b", the first message is
    // handled, begin becomes 4, and "{b" stays in pending for the next read.
    for (std::size_t end; (end = pending.find('\0', begin)) != std::string::npos; begin = end + 1) {
      Json::CharReaderBuilder builder;
      const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      Json::Value message;
      std::string errors;
      if (!reader->parse(pending.data() + begin, pending.data() + end, &message, &errors)) continue;
      // Taken for one message at a time and after the parsing, so callers are not held up by a
      // long text.
      const std::lock_guard<std::mutex> lock(mutex_);
      if (message.isMember("id")) {
        answers_[message["id"].asInt()] = message;
        answered_.notify_all();
      } else {
        on_event(message);
      }
    }
    pending.erase(0, begin);
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  // Wakes calls still waiting, so that they fail now and not at the end of their bound.
  ended_ = true;
  answered_.notify_all();
}

// Runs with mutex_ held by read_messages and must not lock it again, as std::mutex is not
// recursive.
void DevtoolsBrowser::on_event(const Json::Value& message) {
  const std::string method = message["method"].asString();
  const std::string session = message["sessionId"].asString();
  const Json::Value& p = message["params"];
  const std::string id = p["requestId"].asString();
  if (method == "Network.requestWillBeSent") {
    // A redirect is announced under the same request id: the request keeps its first place in the
    // order and its url becomes the newest one.
    if (responses_[session].count(id) == 0) order_[session].push_back(id);
    responses_[session][id].url = p["request"]["url"].asString();
  } else if (method == "Network.responseReceived") {
    auto found = responses_[session].find(id);
    // A request no longer on record, say after forget_responses, is ignored and not entered anew.
    if (found != responses_[session].end()) found->second.status = p["response"]["status"].asInt();
  } else if (method == "Network.loadingFinished") {
    auto found = responses_[session].find(id);
    if (found != responses_[session].end()) {
      found->second.bytes = p["encodedDataLength"].asDouble();
      // Set by this event alone, so a request that failed or is still loading stays unfinished.
      found->second.finished = true;
    }
  }
}

Json::Value DevtoolsBrowser::call(const std::string& method, const Json::Value& params,
                                  const std::string& session, std::chrono::milliseconds within) {
  int id = 0;
  {
    // Held just to draw the number. Were it held during the write, a full command pipe could block
    // this thread while the reader waited for the lock and left the answers unread.
    const std::lock_guard<std::mutex> lock(mutex_);
    id = next_id_++;
  }
  Json::Value message;
  message["id"] = id;
  message["method"] = method;
  // A null value, such as the {} that open_tab passes, is sent as an empty object.
  message["params"] = params.isNull() ? Json::Value(Json::objectValue) : params;
  if (!session.empty()) message["sessionId"] = session;
  write_all(to_browser_, text_of(message) + std::string(1, '\0'));
  std::unique_lock<std::mutex> lock(mutex_);
  // The second test tells a real answer from a wake-up through ended_; an answer that came before
  // the browser ended is still returned.
  if (!answered_.wait_for(lock, within, [&] { return answers_.count(id) != 0 || ended_; }) ||
      answers_.count(id) == 0) {
    throw std::runtime_error("chromium: no answer to " + method);
  }
  Json::Value answer = answers_[id];
  answers_.erase(id);
  if (answer.isMember("error")) {
    throw std::runtime_error("chromium: " + method + ": " + text_of(answer["error"]));
  }
  return answer["result"];
}

std::string DevtoolsBrowser::open_tab(int width, int height, bool mobile, bool scripts) {
  Json::Value target;
  target["url"] = "about:blank";
  const std::string id = call("Target.createTarget", target)["targetId"].asString();
  Json::Value attach;
  attach["targetId"] = id;
  // Flat mode puts the sessionId on each message itself, which is what call writes and on_event
  // reads.
  attach["flatten"] = true;
  const std::string session = call("Target.attachToTarget", attach)["sessionId"].asString();
  // Switched on while the tab is still at about:blank, so the first navigation's requests are
  // recorded.
  call("Network.enable", {}, session);
  call("Page.enable", {}, session);
  Json::Value metrics;
  metrics["width"] = width;
  metrics["height"] = height;
  metrics["deviceScaleFactor"] = 1;
  metrics["mobile"] = mobile;
  call("Emulation.setDeviceMetricsOverride", metrics, session);
  if (!scripts) {
    Json::Value off;
    off["value"] = true;
    call("Emulation.setScriptExecutionDisabled", off, session);
  }
  return session;
}

void DevtoolsBrowser::navigate(const std::string& session, const std::string& url) {
  Json::Value p;
  p["url"] = url;
  // Returns on the answer to the command without waiting for the page to finish loading.
  const Json::Value r = call("Page.navigate", p, session);
  if (r.isMember("errorText")) {
    throw std::runtime_error("chromium: cannot load " + url + ": " + r["errorText"].asString());
  }
}

Json::Value DevtoolsBrowser::evaluate(const std::string& session, const std::string& expression) {
  Json::Value p;
  p["expression"] = expression;
  // The result comes back as plain JSON and not as a handle to an object in the page; awaitPromise
  // makes a promise yield its settled value.
  p["returnByValue"] = true;
  p["awaitPromise"] = true;
  const Json::Value r = call("Runtime.evaluate", p, session);
  if (r.isMember("exceptionDetails")) {
    throw std::runtime_error("chromium: " + expression.substr(0, 80) + ": " +
                             text_of(r["exceptionDetails"]).substr(0, 600));
  }
  // An expression that gives undefined has no value member, and the caller gets a null value.
  return r["result"]["value"];
}

std::vector<BrowserResponse> DevtoolsBrowser::responses(const std::string& session) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<BrowserResponse> list;
  // Copies, in the order of first request, so the list stays valid while the reader goes on
  // recording.
  for (const std::string& id : order_[session]) list.push_back(responses_[session][id]);
  return list;
}

void DevtoolsBrowser::forget_responses(const std::string& session) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Both maps are emptied under one lock, since responses looks up each id of the order in the
  // other map.
  order_[session].clear();
  responses_[session].clear();
}

}  // namespace test_support
