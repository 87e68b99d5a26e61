// smdhost's built-in web server: the status page, the JSON API and Prometheus metrics on one
// listening address, served by a few threads of its own from the status board and a read-only
// history connection, so that no request touches polling.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "runner/web/status_board.h"


struct WebOptions {
  std::string config_path;   // the files http names are taken relative to its folder
  std::string history_path;  // empty: no history
  std::map<std::string, std::string> line_framing;  // each line's, as its line events say it
};

class WebServer {
 public:
  // Reads the password file and the certificate, binds the listen address and starts serving.
  // Throws ConfigError for what cannot be used ("smdhost: FILE: http.listen: cannot listen ...").
  // board.config().http must be set; board outlives the server.
  WebServer(StatusBoard& board, const WebOptions& options);
  // Stops: no new connection is taken, and the requests under way end.
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Where the page is: "http://127.0.0.1:8580/", with the port bound when 0 was asked for.
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
