// The web server under attack: Range headers that ask for bytes past a body or for many pieces
// of it, clients that trickle their requests or TLS handshakes, many connections from one
// address, a stop while slow clients hold connections, and a second smdhost on the same address.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <tuple>

#include "hostile_clients.h"
#include "web_support.h"

namespace {

using namespace web_test;

const char kLoopback[] = "127.0.0.1:0";

std::string config_for(const TempDir& dir, bool tls, const std::string& listen = kLoopback,
                       const std::string& file = "c.json") {
  const std::string tls_member =
      tls ? R"(, "tls": {"cert_file": "cert.pem", "key_file": "key.pem"})" : "";
  return dir.write(file, R"({
    "history": "h.sqlite",
    "lines": {"sim": {"port": "sim", "timeout_ms": 2000}},
    "devices": [{"type": "tq580", "line": "sim", "slave": 1, "data_id": 12,
                 "poll_interval_ms": 86400000}],
    "http": {"listen": ")" + listen +
                             "\"" + tls_member +
                             R"(}
  })");
}

// curl's arguments for the server's certificate
std::vector<std::string> trust(const TempDir& dir, bool tls) {
  return tls ? std::vector<std::string>{"--cacert", dir.file("cert.pem")}
             : std::vector<std::string>{};
}

// The first point where two bodies differ, rather than two bodies of 200 kB printed.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure()
         << got.size() << " bytes where the body has " << want.size() << ", differing from byte "
         << at << ": \"" << got.substr(at, 60) << "\" for \"" << want.substr(at, 60) << "\"";
}

// Every path the server answers, with a history range that holds the device's one poll.
const std::vector<std::string>& served_paths() {
  static const std::vector<std::string> paths = {
      "",
      "app.js",
      "style.css",
      "chart.js",
      "metrics",
      "api/status",
      "api/history?data_id=12&from=2000-01-01T00:00:00Z&to=9999-12-31T23:59:59Z"};
  return paths;
}

// The status carries the time it was taken and the age of the latest record, which differ from
// one request to the next; the rest stays byte for byte.
std::string steady_part(const std::string& path, const std::string& body) {
  if (path != "api/status") return body;
  static const std::regex kTaken(R"("time":"[^"]*")");
  static const std::regex kAge(R"("age_s":[-+.e0-9]+)");
  return std::regex_replace(
      std::regex_replace(body, kTaken, R"("time":"")", std::regex_constants::format_first_only),
      kAge, R"("age_s":0)");
}

// The device's one poll is over and what it gave is in: its record in the history when it gave
// one. Its next poll is a day away, so from then on only the status's times change.
bool first_poll_in(const std::string& metrics) {
  const auto has = [&](const char* line) { return metrics.find(line) != std::string::npos; };
  return has("\nsmd_poll_duration_seconds_count{line=\"sim\"} 1\n") &&
         has("result=\"ok\"} 1\n") == has("\nsmd_history_rows_total 1\n");
}

// One smdhost with its device polled once, and each path's body once that poll is in.
struct Served {
  TempDir dir;
  bool tls;
  std::unique_ptr<Smdhost> smdhost;
  std::string url;
  std::map<std::string, std::string> bodies;

  explicit Served(bool with_tls) : tls(with_tls) {
    if (tls) make_certificate(dir);
    smdhost = std::make_unique<Smdhost>(std::vector<std::string>{"--config", config_for(dir, tls)});
    url = smdhost->url();
    if (url.empty()) return;
    // the bodies once the poll is in and two readings in a row agree
    bool steady = false;
    for (const auto until = Clock::now() + 30s; !steady && Clock::now() < until;) {
      steady = true;
      for (const std::string& path : served_paths()) {
        const Reply r = curl(url + path, trust(dir, tls));
        const std::string body = steady_part(path, r.body);
        steady = steady && r.status == 200 && body == bodies[path] &&
                 (path != "metrics" || first_poll_in(body));
        bodies[path] = body;
      }
    }
    if (!steady) ADD_FAILURE() << "the bodies never settled; metrics: " << bodies["metrics"];
  }
};

struct RangeCase {
  const char* name;
  std::vector<std::string> headers;  // whole header lines
};

std::vector<RangeCase> range_cases() {
  std::string many = "Range: bytes=0-0";
  for (int i = 0; i < 300; ++i) many += ",0-0";
  return {
      {"FromTheStart", {"Range: bytes=0-99"}},
      {"PastTheEnd", {"Range: bytes=0-99999999"}},
      {"OpenEnded", {"Range: bytes=3000-"}},
      {"OpenEndedNearTheStart", {"Range: bytes=10-"}},
      {"StartingPastTheEnd", {"Range: bytes=99999999-"}},
      {"Suffix", {"Range: bytes=-5"}},
      {"SuffixLongerThanTheBody", {"Range: bytes=-99999999"}},
      {"LargestNumber", {"Range: bytes=0-18446744073709551615"}},
      {"NearTheLargestNumber", {"Range: bytes=18446744073709551610-18446744073709551615"}},
      {"OverflowingNumber", {"Range: bytes=99999999999999999999999-"}},
      {"SeveralRanges", {"Range: bytes=0-1,5-9,100-,-3"}},
      {"SeveralRangesPastTheEnd", {"Range: bytes=0-1,99999999-,3000-4000"}},
      {"ManyRanges", {many}},
      {"Reversed", {"Range: bytes=5-1"}},
      {"ValidThenReversed", {"Range: bytes=0-99999999,5-1"}},
      {"NotANumber", {"Range: bytes=abc"}},
      {"OtherUnit", {"Range: items=0-5"}},
      {"NameInOtherCase", {"rAnGe: bytes=3000-"}},
      {"TwoRangeHeaders", {"Range: bytes=3000-", "RANGE: bytes=0-99999999"}},
  };
}

class Ranges : public ::testing::TestWithParam<std::tuple<bool, RangeCase>> {
 protected:
  // The server of that protocol, started by the first test that wants it, so that what goes
  // wrong in starting it fails that test.
  static Served& served(bool tls) {
    Served*& s = tls ? tls_ : plain_;
    if (s == nullptr) s = new Served(tls);
    return *s;
  }
  static void TearDownTestSuite() {
    for (Served*& s : {std::ref(plain_), std::ref(tls_)}) {
      if (s == nullptr) continue;
      EXPECT_TRUE(s->smdhost->running()) << s->smdhost->err();
      delete s;
      s = nullptr;
    }
  }
  static Served* plain_;
  static Served* tls_;
};

Served* Ranges::plain_ = nullptr;
Served* Ranges::tls_ = nullptr;

// Every path answers a Range request with its whole body, and nothing past it.
TEST_P(Ranges, GetTheWholeBodyAndNothingElse) {
  const auto& [tls, c] = GetParam();
  Served& s = served(tls);
  ASSERT_FALSE(s.url.empty()) << s.smdhost->err();
  for (const std::string& path : served_paths()) {
    SCOPED_TRACE("/" + path);
    std::vector<std::string> args = trust(s.dir, s.tls);
    for (const std::string& h : c.headers) args.insert(args.end(), {"-H", h});
    const Reply r = curl(s.url + path, args);
    ASSERT_EQ(r.status, 200) << r.curl_error << r.headers;
    EXPECT_TRUE(same_bytes(steady_part(path, r.body), s.bodies[path]));
    EXPECT_NE(r.headers.find("Content-Length: " + std::to_string(r.body.size()) + "\r\n"),
              std::string::npos)
        << r.headers;
    EXPECT_EQ(r.headers.find("Content-Range"), std::string::npos) << r.headers;
    EXPECT_NE(r.headers.find("Accept-Ranges: none"), std::string::npos) << r.headers;
  }
  EXPECT_TRUE(s.smdhost->running()) << s.smdhost->err();
}

INSTANTIATE_TEST_SUITE_P(Cases, Ranges,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(range_cases())),
                         [](const auto& param_info) {
                           return std::string(std::get<0>(param_info.param) ? "Https" : "Http") +
                                  std::get<1>(param_info.param).name;
                         });

struct AttackCase {
  const char* name;
  bool tls;
  SlowClient::Kind kind;
};

const std::vector<AttackCase> kAttacks = {
    {"Head", false, SlowClient::Kind::head},
    {"TlsHandshake", true, SlowClient::Kind::handshake},
    {"HeadOverTls", true, SlowClient::Kind::tls_head},
};

constexpr int kSlowClients = 8;

std::vector<std::unique_ptr<SlowClient>> slow_clients(int port, SlowClient::Kind kind) {
  std::vector<std::unique_ptr<SlowClient>> clients;
  for (int i = 0; i < kSlowClients; ++i)
    clients.push_back(std::make_unique<SlowClient>(port, kind));
  return clients;
}

class SlowClients : public ::testing::TestWithParam<AttackCase> {};

// Eight clients that send a byte every 1.5 s, reconnecting whenever they are cut off, while
// another fetches the status over and over: every fetch is answered, and every slow connection
// is closed once its deadline (5 s) has passed, never before.
TEST_P(SlowClients, LockNobodyOutAndAreCutOffAtTheirDeadline) {
  const AttackCase& c = GetParam();
  TempDir dir;
  if (c.tls) make_certificate(dir);
  Smdhost smdhost({"--config", config_for(dir, c.tls)});
  const std::string url = smdhost.url();
  ASSERT_FALSE(url.empty()) << smdhost.err();
  const auto attackers = slow_clients(port_of(url), c.kind);
  const auto all_cut_off = [&] {
    for (const auto& a : attackers) {
      if (a->cut_off_after().empty()) return false;
    }
    return true;
  };
  int fetches = 0;
  int answered = 0;
  for (const auto until = Clock::now() + 60s; !all_cut_off() && Clock::now() < until;) {
    const Reply r = curl(url + "api/status", trust(dir, c.tls), 10s);
    ++fetches;
    answered += r.status == 200;
    EXPECT_EQ(r.status, 200) << "fetch " << fetches << ": " << r.curl_error;
  }
  EXPECT_TRUE(all_cut_off()) << "a slow client kept its connection for 60 s";
  EXPECT_EQ(answered, fetches);
  for (const auto& a : attackers) {
    EXPECT_EQ(a->failures(), 0U);
    for (const std::chrono::milliseconds lasted : a->cut_off_after()) {
      EXPECT_GE(lasted, 4500ms) << "cut off before its deadline";
      EXPECT_LE(lasted, 20s) << "kept long past its deadline";
    }
  }
  std::cout << "[ " << answered << " of " << fetches << " fetches answered during the attack ]"
            << std::endl;
}

// A stop while slow clients hold connections waits for none of them.
TEST_P(SlowClients, DoNotHoldUpAStop) {
  const AttackCase& c = GetParam();
  TempDir dir;
  if (c.tls) make_certificate(dir);
  Smdhost smdhost({"--config", config_for(dir, c.tls)});
  const std::string url = smdhost.url();
  ASSERT_FALSE(url.empty()) << smdhost.err();
  const auto attackers = slow_clients(port_of(url), c.kind);
  for (const auto& a : attackers) ASSERT_TRUE(a->wait_trickled(2, 15s));
  for (const auto& a : attackers) {
    ASSERT_TRUE(a->cut_off_after().empty()) << "the attack ended before the stop";
  }
  const auto asked = Clock::now();
  const int status = smdhost.stop(10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::cout << "[ stopped " << took.count() << " ms after SIGTERM ]" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SlowClients, ::testing::ValuesIn(kAttacks),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// What the server sends first on a connection: its reply's start, or "" when it closes the
// connection unanswered.
std::string first_bytes(int fd) {
  char buffer[64];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// One address opens more connections than it may hold: those past its share are closed at once,
// unanswered, while a client at another address is served.
TEST(ManyConnections, OneAddressHoldsNoMoreThanItsShare) {
  constexpr int kShare = 64;
  constexpr int kOpened = 100;
  TempDir dir;
  Smdhost smdhost({"--config", config_for(dir, false)});
  const std::string url = smdhost.url();
  ASSERT_FALSE(url.empty()) << smdhost.err();
  const std::string request = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < kOpened; ++i) {
    const int fd = connect_to(port_of(url));
    ASSERT_GE(fd, 0) << std::strerror(errno);
    fds.push_back(fd);
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  const Reply other = curl(url + "api/status", {"--interface", "127.0.0.2"}, 10s);
  EXPECT_EQ(other.status, 200) << other.curl_error;
  int answered = 0;
  for (int fd : fds) {
    const std::string start = first_bytes(fd);
    EXPECT_TRUE(start.empty() || start.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) << start;
    answered += !start.empty();
  }
  EXPECT_EQ(answered, kShare);
  for (int fd : fds) close(fd);
  // its connections closed, the address is served again
  const Reply again = curl(url + "api/status", {}, 10s);
  EXPECT_EQ(again.status, 200) << again.curl_error;
}

// Requests written straight onto a connection: what replies come, in order, before the server
// closes it. A body is never taken for a request, nor a request for a body.
struct RawCase {
  const char* name;
  std::string sent;
  bool half_close;                   // the client shuts its side once it has sent
  std::vector<std::string> replies;  // each reply's status code and Content-Type
};

const char kHost[] = "Host: 127.0.0.1\r\n";

std::string get(const std::string& path, const std::string& headers = "",
                const std::string& version = "HTTP/1.1") {
  return "GET " + path + " " + version + "\r\n" + kHost + headers + "\r\n";
}

std::vector<RawCase> raw_cases() {
  const std::string css = "200 text/css; charset=utf-8";
  const std::string json = "200 application/json";
  const std::string last = get("/api/status", "Connection: close\r\n");
  std::string many_headers;
  for (int i = 0; i < 3000; ++i) many_headers += "X-" + std::to_string(i) + ": b\r\n";
  return {
      {"PipelinedInOrder", get("/style.css") + get("/api/status") + last, false, {css, json, json}},
      {"BodyOfAGetHoldingARequest",
       get("/style.css", "Content-Length: " + std::to_string(last.size()) + "\r\n") + last,
       false,
       {css}},
      {"ChunkedBody",
       get("/style.css", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n" + last,
       false,
       {css}},
      {"TwoLengths",
       get("/style.css", "Content-Length: 0\r\nContent-Length: 5\r\n") + "hello" + last,
       false,
       {css}},
      {"LengthNotANumber", get("/style.css", "Content-Length: 5x\r\n") + last, false, {css}},
      {"PostWithALargeBody",
       "POST /api/status HTTP/1.1\r\n" + std::string(kHost) + "Content-Length: 100000\r\n\r\n" +
           std::string(100, 'x'),
       false,
       {"405 application/json"}},
      {"HeadFarTooLong",
       get("/style.css", "X-Long: " + std::string(20000, 'a') + "\r\n") + last,
       false,
       {"400 application/json"}},
      {"ManyHeaders", get("/style.css", many_headers) + last, false, {"400 application/json"}},
      {"NotHttp",
       std::string("\x00\x01\x02 hello\r\n\r\n", 13) + last,
       false,
       {"400 application/json"}},
      {"SentAndShut", get("/style.css"), true, {css}},
      {"Http10", "GET /style.css HTTP/1.0\r\n\r\n" + last, false, {css}},
      // lines that end in LF alone never end a head; the connection is closed at its deadline
      {"HeadOfBareLineFeeds", "GET /style.css HTTP/1.1\nHost: 127.0.0.1\n\n", false, {}},
  };
}

// The replies on fd until the server closes it (or 30 s pass): each one's status and type.
std::vector<std::string> replies_until_closed(int fd) {
  std::string got;
  char buffer[65536];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, n);
  std::vector<std::string> replies;
  static const std::regex kReply(
      "HTTP/1\\.[01] (\\d{3}) [^\r]*\r\n(?:[^\r]+\r\n)*?"
      "Content-Type: ([^\r]*)\r\n");
  for (auto m = std::sregex_iterator(got.begin(), got.end(), kReply); m != std::sregex_iterator();
       ++m) {
    replies.push_back((*m)[1].str() + " " + (*m)[2].str());
  }
  return replies;
}

class RawRequests : public ::testing::TestWithParam<RawCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    smdhost_ = new Smdhost({"--config", config_for(*dir_, false)});
    url_ = smdhost_->url();
  }
  static void TearDownTestSuite() {
    EXPECT_TRUE(smdhost_->running()) << smdhost_->err();
    delete smdhost_;
    delete dir_;
  }
  static TempDir* dir_;
  static Smdhost* smdhost_;
  static std::string url_;
};

TempDir* RawRequests::dir_ = nullptr;
Smdhost* RawRequests::smdhost_ = nullptr;
std::string RawRequests::url_;

TEST_P(RawRequests, GetTheirRepliesInOrderAndNoOthers) {
  const RawCase& c = GetParam();
  ASSERT_FALSE(url_.empty()) << smdhost_->err();
  const int fd = connect_to(port_of(url_));
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const timeval bound{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
  if (c.half_close) shutdown(fd, SHUT_WR);
  EXPECT_EQ(replies_until_closed(fd), c.replies);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Cases, RawRequests, ::testing::ValuesIn(raw_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Listening, ASecondSmdhostOnTheSameAddressIsRefused) {
  TempDir dir;
  Smdhost first({"--config", config_for(dir, false)});
  const std::string url = first.url();
  ASSERT_FALSE(url.empty()) << first.err();
  const std::string listen = "127.0.0.1:" + std::to_string(port_of(url));
  TempDir other;
  const std::string config = config_for(other, false, listen);
  const test_support::Result second = test_support::run({SMDHOST_PROGRAM, "--config", config});
  EXPECT_TRUE(second.exited(2)) << second.how() << "\n" << second.err;
  EXPECT_EQ(second.err, "smdhost: " + config + ": http.listen: cannot listen on " + listen +
                            ": Address already in use\n");
  // the first alone answers on its address
  for (int i = 0; i < 10; ++i) EXPECT_EQ(curl(url + "api/status").status, 200);
  EXPECT_TRUE(first.running());
}

// Connections the last run closed linger in TIME_WAIT; a restart still gets its address.
TEST(Listening, ARestartGetsItsAddressAtOnce) {
  TempDir dir;
  std::string listen;
  {
    Smdhost first({"--config", config_for(dir, false)});
    const std::string url = first.url();
    ASSERT_FALSE(url.empty()) << first.err();
    listen = "127.0.0.1:" + std::to_string(port_of(url));
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(curl(url + "api/status", {"-H", "Connection: close"}).status, 200);
    }
    const int status = first.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  TempDir again;
  Smdhost second({"--config", config_for(again, false, listen)});
  const std::string url = second.url();
  ASSERT_EQ(url, "http://" + listen + "/") << second.err();
  EXPECT_EQ(curl(url + "api/status").status, 200);
}

}  // namespace
