// The web server on cpp-httplib: a fixed pool of threads with a bounded queue in front of it,
// every request checked before routing (method, length, Host, login), the page's files built in,
// Chart.js read once from the system's installed copy, and the API and metrics from the board.
#include "runner/http_server.h"

#include <httplib.h>
#include <openssl/err.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "runner/basic_auth.h"
#include "runner/config.h"
#include "runner/history.h"
#include "runner/history_query.h"
#include "runner/runner.h"
#include "runner/metrics.h"
#include "runner/rfc3339.h"
#include "runner/web_api.h"
#include "runner/web_assets.h"

#ifndef SMDHOST_CHARTJS_FILE
#define SMDHOST_CHARTJS_FILE "/usr/share/javascript/chart.js/chart.min.js"
#endif

namespace {

// At most this many connections are served at once and this many more wait for a thread. With
// the read timeout they bound how long a stop waits for clients that send nothing.
constexpr std::size_t kWorkers = 8;
constexpr std::size_t kWaiting = 16;
// A request line's target (path and query) longer than this is refused.
constexpr std::size_t kMostTarget = 2048;

const char kJson[] = "application/json";

// Connections handed to a fixed number of threads. When the queue is full the accepting thread
// waits for room, so further clients wait in the kernel's listen backlog, not in memory.
class BoundedPool : public httplib::TaskQueue {
 public:
  BoundedPool(std::size_t workers, std::size_t waiting) : waiting_(waiting) {
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return jobs_.size() < waiting_; });
    jobs_.push_back(std::move(fn));
    lock.unlock();
    ready_.notify_one();
  }

  void shutdown() override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, and every connection taken has been served
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      room_.notify_one();
      fn();
    }
  }

  const std::size_t waiting_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string openssl_errors() {
  std::string text;
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += (text.empty() ? "" : "; ") + std::string(buf);
  }
  return text.empty() ? "not a usable PEM certificate and key" : text;
}

// A Host header that names this machine's loopback: only those reach a server without a login,
// so that a web site that points its own name at 127.0.0.1 cannot read the API from a browser.
bool loopback_host_header(const std::string& host) {
  if (host.empty()) return true;  // HTTP/1.0 sends none
  std::string name = host;
  if (name.front() == '[') {
    const auto close = name.find(']');
    if (close == std::string::npos) return false;
    name = name.substr(1, close - 1);
    return name == "::1";
  }
  const auto colon = name.rfind(':');
  if (colon != std::string::npos) name = name.substr(0, colon);
  if (name == "localhost") return true;
  unsigned a = 0, b = 0, c = 0, d = 0;
  char end = 0;
  return std::sscanf(name.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) == 4 && a == 127 &&
         b < 256 && c < 256 && d < 256;
}

// A body sent as it is. cpp-httplib compresses a plain body for every client that accepts it,
// with brotli at its slowest setting (seconds for a large status); a body handed over with its
// length is not compressed.
void send(httplib::Response& res, std::shared_ptr<const std::string> body, const char* type) {
  const std::size_t size = body->size();
  res.set_content_provider(
      size, type,
      [body = std::move(body)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(body->data() + offset, length);
      });
}

void send(httplib::Response& res, std::string body, const char* type) {
  send(res, std::make_shared<const std::string>(std::move(body)), type);
}

const char* status_text(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 401:
      return "a login is needed";
    case 403:
      return "forbidden";
    case 404:
      return "no such page";
    case 405:
      return "only GET and HEAD are served";
    case 413:
      return "the request is too large";
    case 414:
      return "the request's target is too long";
    default:
      return "the request failed";
  }
}

}  // namespace

struct WebServer::Impl {
  StatusBoard& board;
  const Config& config;
  const HttpConfig& http;
  std::optional<HistoryReader> history;
  std::optional<BasicAuth> auth;
  std::map<std::string, std::string> framing;
  std::shared_ptr<const std::string> chart_js = std::make_shared<const std::string>();
  Metrics metrics;
  std::unique_ptr<httplib::Server> server;
  int port = 0;
  std::thread thread;

  Impl(StatusBoard& b, const Runner& runner, const WebOptions& options)
      : board(b),
        config(b.config()),
        http(*b.config().http),
        metrics(b, !options.history_path.empty()) {
    const auto fail = [&](const std::string& path, const std::string& message) {
      return config_error(config.file_name, path, message);
    };
    const auto beside = [&](const std::string& name) {
      return resolve_beside(options.config_path, name);
    };
    if (http.auth) {
      const std::string file = beside(http.auth->password_file);
      try {
        auth.emplace(http.auth->user, read_password_file(file));
      } catch (const std::runtime_error& e) {
        throw fail("http.auth.password_file", file + ": " + e.what());
      }
    }
    if (http.tls) {
      const std::string cert = beside(http.tls->cert_file);
      const std::string key = beside(http.tls->key_file);
      for (const auto& [path, file] :
           {std::pair{"http.tls.cert_file", cert}, {"http.tls.key_file", key}}) {
        if (::access(file.c_str(), R_OK) != 0) {
          throw fail(path, file + ": cannot read: " + std::strerror(errno));
        }
      }
      ERR_clear_error();
      auto tls = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
      if (!tls->is_valid()) {
        throw fail("http.tls", "cannot use " + cert + " and " + key + ": " + openssl_errors());
      }
      server = std::move(tls);
    } else {
      server = std::make_unique<httplib::Server>();
    }
    if (!options.history_path.empty()) {
      history.emplace(options.history_path);
      try {
        for (const auto& [data_id, alarms] : history->active_alarms()) {
          board.restore_alarms(data_id, alarms);
        }
      } catch (const HistoryError& e) {
        std::cerr << "smdhost: http: " << e.what() << std::endl;
      }
    }
    for (const std::string& line : board.line_names()) framing[line] = runner.line_framing(line);
    try {
      chart_js = std::make_shared<const std::string>(read_whole_file(SMDHOST_CHARTJS_FILE));
    } catch (const std::runtime_error& e) {
      std::cerr << "smdhost: http: cannot read Chart.js at " SMDHOST_CHARTJS_FILE ": " << e.what()
                << "; the page shows no plots" << std::endl;
    }
    set_up();
    errno = 0;
    const bool bound = http.port == 0 ? (port = server->bind_to_any_port(http.host)) > 0
                                      : server->bind_to_port(http.host, port = http.port);
    if (!bound) {
      const std::string why = errno != 0 ? std::strerror(errno) : "the address cannot be bound";
      throw fail("http.listen", "cannot listen on " + http.listen + ": " + why);
    }
    thread = std::thread([this] { server->listen_after_bind(); });
  }

  ~Impl() {
    server->stop();
    if (thread.joinable()) thread.join();
  }

  void set_up() {
    httplib::Server& s = *server;
    s.new_task_queue = [] { return new BoundedPool(kWorkers, kWaiting); };
    s.set_read_timeout(2, 0);
    s.set_write_timeout(5, 0);
    s.set_keep_alive_timeout(1);
    s.set_keep_alive_max_count(100);
    s.set_payload_max_length(4096);
    s.set_default_headers({
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
        {"Content-Security-Policy",
         "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    });
    s.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return check(req, res); });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty() && !res.content_provider_) {
        res.set_content(error_json(status_text(res.status)), kJson);
      }
    });
    s.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          res.status = 500;
          res.set_content(error_json("the request failed"), kJson);
        });
    for (const char* path : {"/", "/app.js", "/style.css"}) {
      const WebAsset* asset = find_web_asset(path);
      const auto content = std::make_shared<const std::string>(asset->content);
      s.Get(pattern(path), [asset, content](const httplib::Request&, httplib::Response& res) {
        send(res, content, asset->content_type);
      });
    }
    s.Get(pattern("/chart.js"), [this](const httplib::Request&, httplib::Response& res) {
      if (chart_js->empty()) {
        res.status = 404;
        return;
      }
      send(res, chart_js, "text/javascript; charset=utf-8");
    });
    s.Get(pattern("/api/status"), [this](const httplib::Request&, httplib::Response& res) {
      send(res, status_json(board, snapshot(), framing, history.has_value()), kJson);
    });
    s.Get(pattern("/api/history"), [this](const httplib::Request& req, httplib::Response& res) {
      const ApiReply reply = history_reply(config, history ? &*history : nullptr, req.params,
                                           unix_ms(std::chrono::system_clock::now()));
      res.status = reply.status;
      if (reply.status == 200)
        send(res, reply.body, kJson);
      else
        res.set_content(reply.body, kJson);
    });
    s.Get(pattern("/metrics"), [this](const httplib::Request&, httplib::Response& res) {
      std::optional<std::int64_t> rows;
      if (history) {
        try {
          rows = history->records_saved();
        } catch (const HistoryError&) {
          rows.reset();  // the counter keeps its value until the next scrape reads it
        }
      }
      send(res, metrics.render(snapshot(), rows), "text/plain; version=0.0.4; charset=utf-8");
    });
  }

  // The board's state, copied into this server thread's own snapshot.
  const StatusSnapshot& snapshot() const {
    thread_local StatusSnapshot kept;
    board.snapshot_into(kept);
    return kept;
  }

  // The exact path as a pattern: cpp-httplib matches routes as regular expressions.
  static std::string pattern(const std::string& path) {
    std::string out;
    for (char c : path) {
      if (c == '.') out += '\\';
      out += c;
    }
    return out;
  }

  httplib::Server::HandlerResponse check(const httplib::Request& req, httplib::Response& res) {
    const auto refuse = [&res](int status, const std::string& message) {
      res.status = status;
      res.set_content(error_json(message), kJson);
      return httplib::Server::HandlerResponse::Handled;
    };
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      return refuse(405, status_text(405));
    }
    if (req.target.size() > kMostTarget) {
      return refuse(
          414, "the request's target is longer than " + std::to_string(kMostTarget) + " bytes");
    }
    if (auth) {
      if (!auth->accepts(req.get_header_value("Authorization"))) {
        res.set_header("WWW-Authenticate", "Basic realm=\"smdhost\", charset=\"UTF-8\"");
        return refuse(401, status_text(401));
      }
    } else if (!loopback_host_header(req.get_header_value("Host"))) {
      return refuse(403, "this server answers requests for its loopback address only");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }
};

WebServer::WebServer(StatusBoard& board, const Runner& runner, const WebOptions& options)
    : impl_(std::make_unique<Impl>(board, runner, options)) {}

WebServer::~WebServer() = default;

std::string WebServer::url() const {
  const HttpConfig& http = impl_->http;
  const bool v6 = http.host.find(':') != std::string::npos;
  return std::string(http.tls ? "https://" : "http://") + (v6 ? "[" + http.host + "]" : http.host) +
         ":" + std::to_string(impl_->port) + "/";
}
