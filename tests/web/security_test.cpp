// The web server's login and TLS: with auth and tls set, a request without credentials or with
// wrong ones gets 401 and the right ones 200 over HTTPS (a certificate openssl makes here); what
// smdhost cannot use to serve safely stops it at start with one line naming the member.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "web_support.h"

namespace {

using namespace web_test;

// The password that goes into the password file, into curl's credentials and into the search of
// smdhost's output at the end of the login test. It has to stay a text that smdhost would not
// print for another reason, or that search would fail without a leak.
const char kPassword[] = "c0rrect-h0rse";

// Writes c.json into the folder and gives back what --config takes. The password, certificate and
// key are named without a folder, and the expected messages below show them looked up beside
// c.json, so the caller has to put them there. Port 0 lets the system pick a free port.
std::string tls_config(const TempDir& dir, const std::string& listen = "127.0.0.1:0") {
  // The raw string is closed around listen and opened again after it. The address goes in as it
  // is, so it must need no JSON escaping.
  return dir.write("c.json", R"({
    "lines": {"sim": {"port": "sim", "timeout_ms": 100}},
    "devices": [{"type": "tq580", "line": "sim", "slave": 1, "data_id": 12, "poll_interval_ms": 50}],
    "http": {"listen": ")" + listen +
                                 R"(",
             "auth": {"user": "operator", "password_file": "password"},
             "tls": {"cert_file": "cert.pem", "key_file": "key.pem"}}
  })");
}

struct LoginCase {
  const char* name;
  std::vector<std::string> credentials;  // curl's arguments
  // Appended to an address that already ends in a slash, so it has none in front; an empty path
  // asks for the page itself.
  std::string path;
  int status;
};

TEST(Security, LoginIsCheckedOverHttps) {
  TempDir dir;
  make_certificate(dir);
  // The newline ends the line and is no part of the password: the right login below is sent
  // without it and still has to get 200.
  dir.write("password", std::string(kPassword) + "\n");
  chmod(dir.file("password").c_str(), 0600);
  Smdhost smdhost({"--config", tls_config(dir)});
  const std::string url = smdhost.url();
  ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0U) << smdhost.err();

  const std::string right = std::string("operator:") + kPassword;
  // The longer and the shorter password, "c0rrect-h0rsex" and "c0rrect-h0rs", would get in if the
  // comparison stopped at the end of the shorter text. The path that does not exist has to give
  // 401 and not 404, so the login is checked before the path is looked up. The Bearer case carries
  // the right user and password under another scheme, which must not count.
  const std::vector<LoginCase> cases = {
      {"no credentials", {}, "api/status", 401},
      {"wrong password", {"-u", "operator:wrong"}, "api/status", 401},
      {"password with more after it", {"-u", right + "x"}, "api/status", 401},
      {"password cut short", {"-u", right.substr(0, right.size() - 1)}, "api/status", 401},
      {"wrong user", {"-u", std::string("admin:") + kPassword}, "api/status", 401},
      {"a path that does not exist, without credentials", {}, "no/such/page", 401},
      {"right credentials", {"-u", right}, "api/status", 200},
      {"right credentials, metrics", {"-u", right}, "metrics", 200},
      {"right credentials, page", {"-u", right}, "", 200},
      {"not a basic login", {"-H", "Authorization: Bearer " + right}, "api/status", 401},
  };
  for (const LoginCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The certificate is self-signed, so curl has to be told to accept it as its own authority;
    // otherwise the handshake fails and the status is 0, not 401 or 200.
    std::vector<std::string> args{"--cacert", dir.file("cert.pem")};
    args.insert(args.end(), c.credentials.begin(), c.credentials.end());
    const Reply r = curl(url + c.path, args);
    EXPECT_EQ(r.status, c.status) << r.curl_error << r.body;
    if (c.status == 401) {
      EXPECT_NE(r.headers.find("WWW-Authenticate: Basic realm=\"smdhost\""), std::string::npos)
          << r.headers;
      // A refusal must not carry the status along with it. "devices" is a key of the real reply,
      // as the request after the loop shows.
      EXPECT_EQ(r.body.find("devices"), std::string::npos);
    }
  }
  const Reply status = curl(url + "api/status", {"--cacert", dir.file("cert.pem"), "-u", right});
  EXPECT_EQ(parse_json(status.body)["devices"][0]["data_id"], 12);

  // the same port without TLS gives nothing
  std::string plain = url;
  // Only the five letters of "https" are replaced, so the port stays the same.
  plain.replace(0, 5, "http");
  // Any outcome but 200 will do, since curl may get an error reply or none at all, which counts as
  // 0. The short limit keeps a connection that hangs from holding up the test.
  EXPECT_NE(curl(plain + "api/status", {"-u", right}, 5s).status, 200);

  smdhost.stop();
  EXPECT_EQ(smdhost.err().find(kPassword), std::string::npos);
  EXPECT_EQ(smdhost.out_text().find(kPassword), std::string::npos);
}

TEST(Security, LoopbackServerWithoutLoginAnswersOnlyForLoopbackNames) {
  TempDir dir;
  const std::string config = dir.write("c.json", R"({
    "lines": {"sim": {"port": "sim", "timeout_ms": 100}},
    "devices": [{"type": "tq580", "line": "sim", "slave": 1, "data_id": 12, "poll_interval_ms": 50}],
    "http": {"listen": "127.0.0.1:0"}
  })");
  Smdhost smdhost({"--config", config});
  const std::string url = smdhost.url();
  ASSERT_FALSE(url.empty()) << smdhost.err();
  const std::string port = url.substr(url.rfind(':') + 1, url.size() - url.rfind(':') - 2);
  for (const std::string& host :
       std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port, "localhost:9999"}) {
    EXPECT_EQ(curl(url + "api/status", {"-H", "Host: " + host}).status, 200) << host;
  }
  // a site that points its own name at 127.0.0.1 gets nothing from a visitor's browser
  for (const std::string& host :
       std::vector<std::string>{"plant.example:" + port, "127.0.0.1.example", "evil.localhost"}) {
    const Reply r = curl(url + "api/status", {"-H", "Host: " + host});
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_EQ(r.body.find("devices"), std::string::npos);
  }
}

struct StartCase {
  const char* name;
  std::string password;  // the password file's text; none: no file
  bool garbage_certificate;
  bool port_taken;
  std::string expected;  // after "smdhost: DIR/c.json: "; one that ends in ": " starts the line
};

class SecurityStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(SecurityStart, RefusesWhatItCannotServeSafely) {
  const StartCase& c = GetParam();
  TempDir dir;
  // Each case starts from a good certificate and key, so that the one thing it spoils is what
  // stops smdhost.
  make_certificate(dir);
  // An empty text already means that there is no file, so the word EMPTY stands for a file with
  // nothing in it.
  if (!c.password.empty()) dir.write("password", c.password == "EMPTY" ? "" : c.password);
  // Replaces the good certificate and leaves the good key in place.
  if (c.garbage_certificate) dir.write("cert.pem", "-----BEGIN CERTIFICATE-----\nnot one\n");
  std::string address = "127.0.0.1:0";
  int taken = -1;
  if (c.port_taken) {
    taken = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind picks a free one; getsockname then reads back which one it
    // was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 4), 0);
    getsockname(taken, reinterpret_cast<sockaddr*>(&a), &size);
    address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  const std::string config = tls_config(dir, address);
  const test_support::Result r = test_support::run({SMDHOST_PROGRAM, "--config", config});
  // Closed only after smdhost has ended: closed earlier, the port would be free again and smdhost
  // could start.
  if (taken >= 0) close(taken);
  EXPECT_TRUE(r.exited(2)) << r.how() << "\n" << r.err;
  std::string expected = c.expected;
  // A loop because a message can name the folder more than once, as the one for the certificate
  // and key does.
  for (std::string::size_type at; (at = expected.find("DIR")) != std::string::npos;) {
    expected.replace(at, 3, dir.path().string());
  }
  for (std::string::size_type at; (at = expected.find("LISTEN")) != std::string::npos;) {
    expected.replace(at, 6, address);
  }
  expected = "smdhost: " + config + ": " + expected;
  // OpenSSL's own words follow a message that ends in ": "
  if (expected.back() == ' ') {
    EXPECT_EQ(r.err.rfind(expected, 0), 0U) << r.err;
    // The first newline is also the last character, so the message is one line even with OpenSSL's
    // words in it.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  } else {
    EXPECT_EQ(r.err, expected + "\n");
  }
  EXPECT_EQ(r.out.find("record"), std::string::npos) << "nothing is polled";
}

// The names become parts of test names, so they must be unique and made of letters, digits or
// underscores. The last two cases have a usable password, so that it is not the password that
// stops them.
std::vector<StartCase> start_cases() {
  return {
      {"PasswordFileMissing", "", false, false,
       "http.auth.password_file: DIR/password: cannot read: No such file or directory"},
      {"PasswordFileEmpty", "EMPTY", false, false,
       "http.auth.password_file: DIR/password: the file holds no password"},
      {"PasswordFileOfTwoLines", "one\ntwo\n", false, false,
       "http.auth.password_file: DIR/password: more than one line; expected the password alone"},
      {"CertificateNotPem", "secret\n", true, false,
       "http.tls: cannot use DIR/cert.pem and DIR/key.pem: "},
      {"PortTaken", "secret\n", false, true,
       "http.listen: cannot listen on LISTEN: Address already in use"},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, SecurityStart, ::testing::ValuesIn(start_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
