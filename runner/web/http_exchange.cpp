// The library's request processing on a stream over two strings.
#include "runner/web/http_exchange.h"

#include <algorithm>
#include <cstring>

namespace {

class MemoryStream : public httplib::Stream {
 public:
  MemoryStream(std::string_view in, const HttpPeer& peer) : in_(in), peer_(peer) {}

  bool is_readable() const override { return at_ < in_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, in_.size() - at_);
    std::memcpy(ptr, in_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_.ip;
    port = peer_.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_.local_ip;
    port = peer_.local_port;
  }
  // No socket: the library's check of a descriptor against select()'s limit never refuses one.
  socket_t socket() const override { return INVALID_SOCKET; }

  bool all_read() const { return at_ == in_.size(); }
  std::string& written() { return out_; }

 private:
  std::string_view in_;
  std::size_t at_ = 0;
  std::string out_;
  const HttpPeer& peer_;
};

}  // namespace

// The library writes a body from a content provider only while its listening socket, which it
// never gets here, is not INVALID_SOCKET; no call of it uses that descriptor otherwise.
HttpRouter::HttpRouter() { svr_sock_ = 0; }

HttpRouter::~HttpRouter() { svr_sock_ = INVALID_SOCKET; }

HttpAnswer HttpRouter::answer(std::string_view request, const HttpPeer& peer, bool last) {
  MemoryStream stream(request, peer);
  bool closed = false;
  const bool ok = process_request(stream, last, closed, nullptr);
  return {std::move(stream.written()), last || closed || !ok || !stream.all_read()};
}
