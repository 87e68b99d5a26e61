// The web server: its connections (runner/http_connections) hand each request to cpp-httplib's
// routing, where every request is checked first (method, length, Host, login); the page's files
// built in, Chart.js read once from the system's installed copy, the API and metrics from the
// board.
#include "runner/web/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>

#include "runner/config/config.h"
#include "runner/config/password_file.h"
#include "runner/output/bounded_file.h"
#include "runner/web/basic_auth.h"
#include "runner/web/http_cache.h"
#include "runner/history/history.h"
#include "runner/history/history_query.h"
#include "runner/web/http_connections.h"
#include "runner/web/http_exchange.h"
#include "runner/web/http_tls.h"
#include "runner/web/metrics.h"
#include "runner/web/rfc3339.h"
#include "runner/web/web_api.h"
#include "runner/web/web_assets.h"

#ifndef SMDHOST_CHARTJS_FILE
#define SMDHOST_CHARTJS_FILE "/usr/share/javascript/chart.js/chart.min.js"
#endif

namespace {

// A request line's target (path and query) longer than this is refused.
constexpr std::size_t kMostTarget = 2048;
// The largest Chart.js file read, and the largest certificate (chain) or key file.
constexpr std::size_t kMostChartJsBytes = 8 * 1024 * 1024;
constexpr std::size_t kMostPemBytes = 1024 * 1024;

const char kJson[] = "application/json";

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
// length is not compressed. What the library asks for is cut to the body, so that no byte beyond
// it can ever be sent.
void send(httplib::Response& res, std::shared_ptr<const std::string> body, const char* type) {
  const std::size_t size = body->size();
  res.set_content_provider(
      size, type,
      [body = std::move(body)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset >= body->size()) return false;
        return sink.write(body->data() + offset, std::min(length, body->size() - offset));
      });
}

void send(httplib::Response& res, std::string body, const char* type) {
  send(res, std::make_shared<const std::string>(std::move(body)), type);
}

// Every value of a header the request repeats, joined as one list.
std::string header_list(const httplib::Request& req, const char* name) {
  std::string list;
  const auto [first, last] = req.headers.equal_range(name);
  for (auto h = first; h != last; ++h) {
    if (!list.empty()) list += ", ";
    list += h->second;
  }
  return list;
}

void replace_header(httplib::Response& res, const char* name, const std::string& value) {
  res.headers.erase(name);
  res.set_header(name, value);
}

// A reply made for this request, gzip-compressed when the client takes it and it is worth it.
// zlib's fastest level: it takes a status to a twentieth of its size at a quarter of the CPU of
// the default level, and the status is made anew for every request.
void send_made(const httplib::Request& req, httplib::Response& res, std::string body,
               const char* type) {
  res.set_header("Vary", "Accept-Encoding");
  if (body.size() > 1024 && accepts_gzip(header_list(req, "Accept-Encoding"))) {
    std::string packed = gzip_text(body, 1);
    if (!packed.empty()) {
      res.set_header("Content-Encoding", "gzip");
      body = std::move(packed);
    }
  }
  send(res, std::move(body), type);
}

// A file of the page: 304 when the client holds this version, else compressed when it may be.
// "no-cache" has the browser ask each time, so that a new smdhost's page is never mixed with an
// old one's scripts; the question costs a 304 alone.
void send_file(const httplib::Request& req, httplib::Response& res, const CachedFile& file) {
  replace_header(res, "Cache-Control", "no-cache");
  res.set_header("ETag", file.etag);
  res.set_header("Vary", "Accept-Encoding");
  if (none_match_names(header_list(req, "If-None-Match"), file.etag)) {
    res.status = 304;
    return;
  }
  if (file.gzip && accepts_gzip(header_list(req, "Accept-Encoding"))) {
    res.set_header("Content-Encoding", "gzip");
    send(res, file.gzip, file.content_type.c_str());
  } else {
    send(res, file.identity, file.content_type.c_str());
  }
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
  std::map<std::string, CachedFile> files;  // by path: the page's, and Chart.js when it was read
  std::string run = run_id();
  Metrics metrics;
  TlsContext tls;
  HttpRouter router;
  HttpLimits limits;
  std::unique_ptr<HttpConnections> connections;

  Impl(StatusBoard& b, const WebOptions& options)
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
        throw fail("http.auth.password_file", e.what());
      }
    }
    if (http.tls) {
      const std::string cert = beside(http.tls->cert_file);
      const std::string key = beside(http.tls->key_file);
      for (const auto& [path, file] :
           {std::pair{"http.tls.cert_file", cert}, {"http.tls.key_file", key}}) {
        try {
          read_bounded_file(file, kMostPemBytes);
        } catch (const FileReadError& e) {
          throw fail(path, e.what());
        }
      }
      try {
        tls = tls_server_context(cert, key);
      } catch (const std::runtime_error& e) {
        throw fail("http.tls", "cannot use " + cert + " and " + key + ": " + e.what());
      }
    }
    if (!options.history_path.empty()) history.emplace(options.history_path);
    framing = options.line_framing;
    for (const char* path : {"/", "/app.js", "/style.css", "/favicon.ico"}) {
      const WebAsset* asset = find_web_asset(path);
      files.emplace(path, cached_file(std::string(asset->content), asset->content_type));
    }
    try {
      files.emplace("/chart.js",
                    cached_file(read_bounded_file(SMDHOST_CHARTJS_FILE, kMostChartJsBytes),
                                "text/javascript; charset=utf-8"));
    } catch (const FileReadError& e) {
      std::cerr << "smdhost: http: cannot read Chart.js at " SMDHOST_CHARTJS_FILE ": " << e.why()
                << "; the page shows no plots" << std::endl;
    }
    set_up();
    const int fd = open_listening_socket(http.host, http.port);
    if (fd < 0) {
      throw fail("http.listen", "cannot listen on " + http.listen + ": " + std::strerror(errno));
    }
    connections = std::make_unique<HttpConnections>(
        fd, tls.get(),
        [this](std::string_view request, const HttpPeer& peer, bool last) {
          return router.answer(request, peer, last);
        },
        limits);
  }

  // The connections end first: no request is answered while the router and the board go.
  ~Impl() { connections.reset(); }

  void set_up() {
    httplib::Server& s = router;
    // what the replies' Keep-Alive header tells the client
    s.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count());
    s.set_keep_alive_max_count(limits.requests_per_connection);
    s.set_payload_max_length(limits.body_bytes);
    s.set_default_headers({
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
        {"Accept-Ranges", "none"},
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
    for (const auto& [path, file] : files) {
      s.Get(pattern(path), [&file = file](const httplib::Request& req, httplib::Response& res) {
        send_file(req, res, file);
      });
    }
    s.Get(pattern("/api/status"), [this](const httplib::Request& req, httplib::Response& res) {
      ApiReply reply =
          status_reply(board, snapshot(), framing, history.has_value(), run, req.params);
      res.status = reply.status;
      if (reply.status == 200)
        send_made(req, res, std::move(reply.body), kJson);
      else
        res.set_content(reply.body, kJson);
    });
    s.Get(pattern("/api/history"), [this](const httplib::Request& req, httplib::Response& res) {
      const ApiReply reply = history_reply(config, history ? &*history : nullptr, req.params,
                                           unix_ms(std::chrono::system_clock::now()));
      res.status = reply.status;
      if (reply.status == 200)
        send_made(req, res, reply.body, kJson);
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

  // This run's part of a status cursor: its start in milliseconds, in hex, which the next run
  // of smdhost does not share.
  static std::string run_id() {
    char text[17];
    std::snprintf(text, sizeof text, "%llx",
                  static_cast<unsigned long long>(unix_ms(std::chrono::system_clock::now())));
    return text;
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

WebServer::WebServer(StatusBoard& board, const WebOptions& options)
    : impl_(std::make_unique<Impl>(board, options)) {}

WebServer::~WebServer() = default;

std::string WebServer::url() const {
  const HttpConfig& http = impl_->http;
  const bool v6 = http.host.find(':') != std::string::npos;
  return std::string(http.tls ? "https://" : "http://") + (v6 ? "[" + http.host + "]" : http.host) +
         ":" + std::to_string(impl_->connections->port()) + "/";
}
