// Requests the web server must refuse, and loads it must bear: unknown paths, bad or oversized
// parameters, other methods, and many clients at once, fast or stalled. None of them crashes
// smdhost or holds up its polls.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include "web_support.h"

namespace {

using namespace web_test;

// The unit never fails a poll; the timeout is long enough that a machine busy with all these
// clients does not make one fail either, so an error means the web server disturbed polling.
std::string one_unit_config(const TempDir& dir) {
  return dir.write("c.json", R"({
    "history": "h.sqlite",
    "lines": {"sim": {"port": "sim", "timeout_ms": 2000}},
    "devices": [{"type": "tq580", "line": "sim", "slave": 1, "data_id": 12, "poll_interval_ms": 20}],
    "http": {"listen": "127.0.0.1:0"}
  })");
}

struct BadRequest {
  const char* name;
  std::string path;
  std::vector<std::string> curl_args;
  int status;
};

std::vector<BadRequest> bad_requests() {
  const std::string history = "api/history?data_id=";
  return {
      {"UnknownPath", "no/such/page", {}, 404},
      {"UnknownApi", "api/nothing", {}, 404},
      {"PathLikeAFile", "app.jsx", {}, 404},
      {"DataIdNotANumber", history + "abc", {}, 400},
      {"DataIdWithTextAfter", history + "12abc", {}, 400},
      {"DataIdNegative", history + "-1", {}, 400},
      {"DataIdTooBig", history + "4294967296", {}, 400},
      {"DataIdHuge", history + std::string(400, '9'), {}, 400},
      {"DataIdEmpty", history, {}, 400},
      {"DataIdMissing", "api/history", {}, 400},
      {"DataIdTwice", history + "12&data_id=13", {}, 400},
      {"DataIdWithSql", history + "12%20OR%201%3D1", {}, 400},
      {"UnknownParameter", history + "12&limit=5", {}, 400},
      {"FromNotATime", history + "12&from=yesterday", {}, 400},
      {"FromWithoutOffset", history + "12&from=2026-01-01T00:00:00", {}, 400},
      {"FromNoSuchDay", history + "12&from=2026-02-30T00:00:00Z", {}, 400},
      {"MaxPointsOne", history + "12&max_points=1", {}, 400},
      {"MaxPointsTooMany", history + "12&max_points=10001", {}, 400},
      {"MaxPointsNotANumber", history + "12&max_points=lots", {}, 400},
      {"QueryTooLong", "api/status?pad=" + std::string(3000, 'a'), {}, 414},
      {"QueryFarTooLong", "api/status?pad=" + std::string(20000, 'a'), {}, 414},
      {"Post", "api/status", {"-X", "POST", "-d", "x=1"}, 405},
      {"Delete", "metrics", {"-X", "DELETE"}, 405},
  };
}

class BadRequests : public ::testing::TestWithParam<BadRequest> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    smdhost_ = new Smdhost({"--config", one_unit_config(*dir_), "--json"});
    url_ = smdhost_->url();
  }
  static void TearDownTestSuite() {
    // polling went on through every bad request
    EXPECT_TRUE(smdhost_->running());
    EXPECT_EQ(smdhost_->count_events("error"), 0U) << smdhost_->out_text();
    const int status = smdhost_->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    delete smdhost_;
    delete dir_;
  }

  static TempDir* dir_;
  static Smdhost* smdhost_;
  static std::string url_;
};

TempDir* BadRequests::dir_ = nullptr;
Smdhost* BadRequests::smdhost_ = nullptr;
std::string BadRequests::url_;

TEST_P(BadRequests, GetAClearRefusal) {
  const BadRequest& c = GetParam();
  ASSERT_FALSE(url_.empty()) << smdhost_->err();
  const Reply r = curl(url_ + c.path, c.curl_args);
  EXPECT_EQ(r.status, c.status) << r.curl_error << r.body;
  EXPECT_NE(r.headers.find("Content-Type: application/json"), std::string::npos) << r.headers;
  EXPECT_TRUE(parse_json(r.body)["error"].isString()) << r.body;
  if (c.status == 405) {
    EXPECT_NE(r.headers.find("Allow: GET, HEAD"), std::string::npos) << r.headers;
  }
  EXPECT_TRUE(smdhost_->running());
}

INSTANTIATE_TEST_SUITE_P(Cases, BadRequests, ::testing::ValuesIn(bad_requests()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(BadRequests, MessagesNameTheParameter) {
  const Reply r = curl(url_ + "api/history?data_id=12abc");
  EXPECT_EQ(parse_json(r.body)["error"],
            "data_id: expected an integer 0-4294967295, got \"12abc\"");
  const Reply reversed =
      curl(url_ + "api/history?data_id=12&from=2026-01-02T00:00:00Z" + "&to=2026-01-01T00:00:00Z");
  EXPECT_EQ(parse_json(reversed.body)["error"],
            "from (2026-01-02T00:00:00Z) is after to (2026-01-01T00:00:00Z)");
}

// A connection to the server that sends half a request line and then nothing.
int stalled_client(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // non-blocking, so that a connection the backlog does not take yet does not hold the test
  fcntl(fd, F_SETFL, O_NONBLOCK);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const char partial[] = "GET /api/status HTTP/1.1\r\nHost: 127.0";
  send(fd, partial, sizeof partial - 1, MSG_NOSIGNAL);
  return fd;
}

TEST(BadRequestLoad, ManyClientsAtOnceLeavePollingAlone) {
  TempDir dir;
  Smdhost smdhost({"--config", one_unit_config(dir), "--json"});
  const std::string url = smdhost.url();
  ASSERT_FALSE(url.empty()) << smdhost.err();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));

  // many quick clients at once, more than the server has threads: each is answered
  constexpr int kClients = 40;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const char* paths[] = {"api/status", "metrics", "api/history?data_id=12"};
      if (curl(url + paths[i % 3], {}, 30s).status == 200) ++answered;
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients);

  // clients that stall: they hold as many connections as one address may, and polls go on
  // meanwhile
  std::vector<int> stalled;
  for (int i = 0; i < 120; ++i) stalled.push_back(stalled_client(port));
  const std::size_t before = smdhost.count_events("record");
  EXPECT_TRUE(smdhost.wait_for(
      [&](const std::vector<std::string>& out, const std::string&) {
        std::size_t records = 0;
        for (const std::string& l : out) records += l.rfind(R"({"event":"record")", 0) == 0;
        return records >= before + 25;
      },
      10s))
      << "polling stopped while the web server was busy";
  for (int fd : stalled) close(fd);

  // once they are gone the server answers again
  const Reply after = curl(url + "api/status", {}, 30s);
  EXPECT_EQ(after.status, 200) << after.curl_error;
  EXPECT_EQ(smdhost.count_events("error"), 0U);
  EXPECT_TRUE(smdhost.running());
  const int status = smdhost.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
