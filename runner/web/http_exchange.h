// One request answered by cpp-httplib's routing from memory: the request's bytes in, the whole
// reply's bytes out, so that the library never reads or writes a socket.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

struct HttpPeer {
  std::string ip;  // the client's address as text
  int port = 0;
  std::string local_ip;
  int local_port = 0;
};

struct HttpAnswer {
  std::string reply;   // empty: none; the connection is closed
  bool close = false;  // the connection closes once the reply is written
};

// The library's server with its routes and handlers, used for its request parsing, routing and
// reply writing only; its own listening, threads and sockets stay unused.
class HttpRouter : public httplib::Server {
 public:
  HttpRouter();
  ~HttpRouter() override;
  HttpRouter(const HttpRouter&) = delete;
  HttpRouter& operator=(const HttpRouter&) = delete;
  // Answers one request. last: the connection closes after it (its reply says so). The connection
  // also closes when the library leaves any of the request's bytes unread (a body it does not
  // take), since what follows them could not be told from the next request.
  HttpAnswer answer(std::string_view request, const HttpPeer& peer, bool last);
};
