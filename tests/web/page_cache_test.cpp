// What the page's files and the status cost a client: gzip only for a client that takes it,
// decoding to the very bytes sent without it; 304 for a tag the client holds; /api/status?since=
// with only the devices changed, and the whole status for a cursor it cannot answer from. The
// headers and the cursor are attacked: oversized, malformed, repeated, from another run, ahead.
#include <gtest/gtest.h>

#include "runner/web/http_cache.h"
#include "web_support.h"

namespace {

using namespace web_test;

TEST(AcceptEncoding, TakesGzipOnlyWhereTheHeaderAllowsIt) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"deflate, gzip;q=0.5, br", true},
      {" gzip ; q=1.000 ", true},
      {"*", true},
      {"", false},
      {"identity", false},
      {"br, deflate", false},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"*;q=0", false},
      {"gzip;q=0, *", false},  // named: its own weight, not the wildcard's
      {"*, gzip;q=0", false},
      {"gzip;q=abc", false},  // malformed weights count as refusals
      {"gzip;q=1.5", false},
      {"gzip;q=0.5555", false},
      {"gzip;q=", false},
      {"gzip;level=9", false},
      {"gzipx", false},
      {"gz", false},
      {",,,", false},
      {std::string(12000, ','), false},
      {std::string(6000, ' ') + "gzip", true},
      {"identity, gzip;q=0.1", true},  // repeated headers as the server joins them
  };
  for (const auto& [header, takes] : cases) {
    EXPECT_EQ(accepts_gzip(header), takes) << "\"" << header.substr(0, 60) << "\"";
  }
}

TEST(IfNoneMatch, NamesTheTagByWeakComparisonOnly) {
  const std::string tag = "\"0123456789abcdef01234567\"";
  const std::vector<std::pair<std::string, bool>> cases = {
      {tag, true},
      {"W/" + tag, true},
      {"\"other\", " + tag, true},
      {" " + tag + " , \"other\"", true},
      {"*", true},
      {"", false},
      {"\"other\"", false},
      {"0123456789abcdef01234567", false},  // unquoted
      {"\"0123456789abcdef0123456\"", false},
      {"\"0123456789abcdef01234567", false},  // unclosed
      {"w/" + tag, false},
      {"garbage, " + tag, false},  // a malformed list names nothing
      {tag + " junk", false},
      {"\"a b\", " + tag, false},
      {"*, " + tag, false},
      {std::string(14000, ','), false},
      {[] {
         std::string many;
         for (int i = 0; i < 1200; ++i) many += "\"t" + std::to_string(i) + "\",";
         return many;
       }() +
           tag,
       true},
  };
  for (const auto& [header, names] : cases) {
    EXPECT_EQ(none_match_names(header, tag), names) << "\"" << header.substr(0, 60) << "\"";
  }
}

class PageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string config = dir_.write("c.json", R"({
      "lines": {"a": {"port": "sim", "timeout_ms": 100}},
      "devices": [
        {"type": "tq580", "line": "a", "slave": 1, "data_id": 12, "poll_interval_ms": 50},
        {"type": "tq580", "line": "a", "slave": 2, "data_id": 13, "poll_interval_ms": 86400000}
      ],
      "http": {"listen": "127.0.0.1:0"}
    })");
    smdhost_ = std::make_unique<Smdhost>(std::vector<std::string>{"--config", config});
    url_ = smdhost_->url();
    ASSERT_FALSE(url_.empty()) << smdhost_->err();
  }

  static std::string header(const Reply& r, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(r.headers, m,
                           std::regex("(^|\r\n)" + name + ": ([^\r\n]*)", std::regex::icase))) {
      return {};
    }
    return m[2];
  }

  TempDir dir_;
  std::unique_ptr<Smdhost> smdhost_;
  std::string url_;
};

TEST_F(PageFiles, GzipDecodesToTheSameBytesAndOnlyForWhoTakesIt) {
  for (const char* path : {"", "app.js", "style.css", "chart.js", "favicon.ico", "api/status"}) {
    SCOPED_TRACE(path);
    const Reply plain = curl(url_ + path, {"-H", "Accept-Encoding: identity"});
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(header(plain, "Content-Encoding"), "");
    const Reply raw = curl(url_ + path, {"-H", "Accept-Encoding: gzip"});
    const Reply decoded = curl(url_ + path, {"--compressed"});
    ASSERT_EQ(decoded.status, 200);
    if (std::string(path) == "favicon.ico") continue;  // too small to be worth it
    EXPECT_EQ(header(raw, "Content-Encoding"), "gzip");
    EXPECT_LT(raw.body.size(), plain.body.size());
    EXPECT_NE(header(raw, "Vary").find("Accept-Encoding"), std::string::npos);
    if (std::string(path) != "api/status") {
      EXPECT_EQ(decoded.body, plain.body);
    }
    for (const char* refusal : {"Accept-Encoding: gzip;q=0", "Accept-Encoding: gzip;q=x"}) {
      EXPECT_EQ(header(curl(url_ + path, {"-H", refusal}), "Content-Encoding"), "") << refusal;
    }
  }
  // oversized: read whole, and gzip found after a run of junk
  EXPECT_EQ(header(curl(url_ + "chart.js", {"-H", "Accept-Encoding: " + std::string(7000, ';')}),
                   "Content-Encoding"),
            "");
  EXPECT_EQ(
      header(curl(url_ + "chart.js", {"-H", "Accept-Encoding: " + std::string(7000, ',') + "gzip"}),
             "Content-Encoding"),
      "gzip");
  // the header repeated: the second one's gzip counts
  const Reply twice =
      curl(url_ + "chart.js", {"-H", "Accept-Encoding: identity", "-H", "Accept-Encoding: gzip"});
  EXPECT_EQ(header(twice, "Content-Encoding"), "gzip");
}

TEST_F(PageFiles, AHeldTagIsAnswered304AndAnyOtherGetsTheFile) {
  for (const char* path : {"", "app.js", "chart.js", "favicon.ico"}) {
    SCOPED_TRACE(path);
    const Reply first = curl(url_ + path);
    ASSERT_EQ(first.status, 200);
    const std::string tag = header(first, "ETag");
    ASSERT_FALSE(tag.empty()) << first.headers;
    EXPECT_EQ(header(first, "Cache-Control"), "no-cache");
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{"-H", "If-None-Match: " + tag}, 304},
        {{"-H", "If-None-Match: W/" + tag}, 304},
        {{"-H", "If-None-Match: \"x\", " + tag}, 304},
        {{"-H", "If-None-Match: \"x\"", "-H", "If-None-Match: " + tag}, 304},
        {{"-H", "If-None-Match: *"}, 304},
        {{"-H", "If-None-Match: \"x\""}, 200},
        {{"-H", "If-None-Match: " + tag.substr(1)}, 200},
        {{"-H", "If-None-Match: " + std::string(7000, '"')}, 200},
        {{"-H", "If-None-Match: " + std::string(7000, ',') + tag}, 304},
    };
    for (const auto& [headers, status] : cases) {
      const Reply r = curl(url_ + path, headers);
      EXPECT_EQ(r.status, status) << headers.back().substr(0, 80);
      if (status == 304) {
        EXPECT_TRUE(r.body.empty());
        EXPECT_EQ(header(r, "ETag"), tag);
      } else {
        EXPECT_EQ(r.body, first.body);
      }
    }
  }
  // a header line or a head past the server's bounds is refused, and the server goes on
  const Reply huge = curl(url_ + "chart.js", {"-H", "If-None-Match: " + std::string(40000, 'x')});
  EXPECT_GE(huge.status, 400);
  EXPECT_EQ(curl(url_ + "favicon.ico").status, 200);
}

TEST_F(PageFiles, StatusSinceACursorHasOnlyTheDevicesChanged) {
  // slave 2 is polled once a day: after its first poll it never changes
  const Json::Value full = wait_for_status(url_, [](const Json::Value& s) {
    const Json::Value* d13 = device_of(s, 13);
    return d13 != nullptr && !(*d13)["record"].isNull();
  });
  EXPECT_TRUE(full["full"].asBool());
  const std::string cursor = full["cursor"].asString();
  ASSERT_FALSE(cursor.empty());
  Json::Value delta;
  for (int tries = 0; tries < 100; ++tries) {
    const Reply r = curl(url_ + "api/status?since=" + cursor);
    ASSERT_EQ(r.status, 200) << r.body;
    delta = parse_json(r.body);
    if (delta["devices"].size() > 0) break;
  }
  EXPECT_FALSE(delta["full"].asBool());
  ASSERT_EQ(delta["devices"].size(), 1U) << delta.toStyledString();
  EXPECT_EQ(delta["devices"][0]["data_id"], 12);
  EXPECT_EQ(delta["lines"].size(), 1U);
  EXPECT_NE(delta["cursor"].asString(), cursor);

  const std::string run = cursor.substr(0, cursor.rfind('-'));
  // a cursor it cannot answer from: the whole status, so that nothing missed stays missed
  for (const std::string& since : std::vector<std::string>{
           run + "-99999999999", "1-0", "ffffffffffff-1", run + "x-1", "0-18446744073709551615"}) {
    SCOPED_TRACE(since);
    const Reply r = curl(url_ + "api/status?since=" + since);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json::Value whole = parse_json(r.body);
    EXPECT_TRUE(whole["full"].asBool());
    EXPECT_EQ(whole["devices"].size(), 2U);
  }
  // one that is no cursor at all
  for (const std::string& query : std::vector<std::string>{
           "since=", "since=abc", "since=-5", "since=" + run + "-", "since=" + run + "-1e3",
           "since=" + run + "-" + std::string(21, '9'), "since=" + std::string(1500, '-'),
           "since=" + run + "-1&since=" + run + "-2", "cursor=1"}) {
    SCOPED_TRACE(query.substr(0, 80));
    const Reply r = curl(url_ + "api/status?" + query);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(parse_json(r.body)["error"].asString().find(
                  query.rfind("cursor", 0) == 0 ? "unknown parameter" : "since"),
              std::string::npos)
        << r.body;
  }
}

}  // namespace
