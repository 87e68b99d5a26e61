// Where a request ends in a connection's input, read before the request is answered, and the
// head handed on without its Range headers, so that every reply carries a whole body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct RequestExtent {
  bool complete = false;  // the head's blank line is in
  std::size_t head = 0;   // the head's bytes, the blank line included
  std::size_t body = 0;   // the body's bytes that follow it
  // False when where the request ends is unclear (a chunked body, a Content-Length that is not
  // one number, a body longer than the server takes): it is answered with the head alone, and the
  // connection closes after its reply.
  bool certain = true;
};

// The next request in input, whose head ends with the first empty line (CR LF) after its request
// line; most_body: the longest body that is waited for.
RequestExtent measure_request(std::string_view input, std::size_t most_body);

// The head without its Range header lines: the server answers every request with the whole body,
// which a client may always be given.
std::string without_range(std::string_view head);
