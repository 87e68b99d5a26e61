// The JSON API of a running smdhost: /api/status names every configured line and device with the
// link state its polls gave, and /api/history returns what the history holds for a range, thinned
// to max_points with each bucket's lowest and highest value kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "runner/history/history.h"
#include "runner/web/rfc3339.h"
#include "tests/support/history_peek.h"
#include "web_support.h"

namespace {

using namespace web_test;

// Runs two simulated lines and one idle one, so that a fault on one device can be told apart from
// the state of its neighbours. Slaves 1 and 2 share line a: the silent slave goes offline and adds
// errors to the line while slave 1 stays online. Line b has no fault and must show no errors.
TEST(ApiStatus, ListsEveryDeviceWithTheLinkStateItsPollsGave) {
  TempDir dir;
  // slave 2 stops answering from its third poll; slave 1's first word reads 315, past its
  // threshold of 300, so its alarm stands
  const std::string config = dir.write("c.json", R"({
    "lines": {
      "a": {"port": "sim", "timeout_ms": 100, "sim": {
        "faults": [{"slave": 2, "fault": "silent", "from_cycle": 3}],
        "registers": [{"slave": 1, "index": 0, "value": 315}]}},
      "b": {"port": "sim", "timeout_ms": 100},
      "spare": {"port": "/dev/null"}
    },
    "devices": [
      {"type": "tq580", "line": "a", "slave": 1, "data_id": 12, "poll_interval_ms": 50,
       "thresholds": {"value_1": {"level": 2, "value": 300}}},
      {"type": "tq580", "line": "a", "slave": 2, "data_id": 13, "poll_interval_ms": 50},
      {"type": "tq580", "line": "b", "slave": 7, "data_id": 14, "poll_interval_ms": 50,
       "settings": {"appSetting": {"number": "1"}}}
    ],
    "http": {"listen": "127.0.0.1:0", "channels": [{"data_id": 12, "scale": 0.1, "unit": "°C"}]}
  })");
  Smdhost smdhost({"--config", config, "--json"});
  const std::string url = smdhost.url();
  ASSERT_FALSE(url.empty()) << smdhost.err();

  // Waits for both conditions in one reply, because the devices reach their states at different
  // times: 14 is online after a good poll, while 13 must first answer and then time out. The
  // checks below all read this one snapshot, so they cannot mix states from different moments.
  const Json::Value status = wait_for_status(url, [](const Json::Value& s) {
    const Json::Value* silent = device_of(s, 13);
    const Json::Value* other = device_of(s, 14);
    return silent != nullptr && (*silent)["link"] == "offline" && other != nullptr &&
           (*other)["link"] == "online";
  });

  ASSERT_EQ(status["devices"].size(), 3U);
  const Json::Value& d12 = *device_of(status, 12);
  const Json::Value& d13 = *device_of(status, 13);
  const Json::Value& d14 = *device_of(status, 14);
  EXPECT_EQ(d12["link"], "online");
  EXPECT_EQ(d12["line"], "a");
  EXPECT_EQ(d12["slave"], 1);
  EXPECT_EQ(d13["link"], "offline");
  EXPECT_EQ(d13["last_error"], "timeout");
  EXPECT_GE(d13["errors"].asUInt(), 1U);
  EXPECT_FALSE(d13["record"].isNull()) << "its records before the fault stay shown";
  EXPECT_EQ(d14["link"], "online");
  EXPECT_EQ(d14["line"], "b");

  // the checked channels of the latest record: 3N+1 of them
  ASSERT_EQ(d12["channels"].size(), 13U);
  // Data id 14 sets number to 1, which gives 3 * 1 + 1 = 4 channels. Data id 12 leaves the setting
  // out and shows 13, which is the same formula with N = 4.
  ASSERT_EQ(d14["channels"].size(), 4U);
  const Json::Value& value_1 = d12["channels"][0];
  EXPECT_EQ(value_1["key"], "value_1");
  // Value and threshold are both in the record's raw units, 315 against 300. The scale of 0.1 is
  // reported beside them and applied to neither.
  EXPECT_EQ(value_1["value"], 315);
  EXPECT_EQ(value_1["scale"], 0.1);
  EXPECT_EQ(value_1["unit"], "°C");
  EXPECT_EQ(value_1["threshold"]["value"], 300);
  EXPECT_EQ(value_1["alarm"], true);
  EXPECT_EQ(d12["channels"][1]["alarm"], false);
  EXPECT_EQ(d14["channels"][0]["scale"], 1) << "the display entry names data id 12 only";

  ASSERT_EQ(status["alarms"].size(), 1U);
  EXPECT_EQ(status["alarms"][0]["data_id"], 12);
  EXPECT_EQ(status["alarms"][0]["key"], "value_1");
  EXPECT_EQ(status["alarms"][0]["value"], 315);

  // Indexed by name, so the checks do not depend on the order in which the API lists the lines.
  std::map<std::string, Json::Value> lines;
  for (const Json::Value& l : status["lines"]) lines[l["name"].asString()] = l;
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines["a"]["state"], "open");
  EXPECT_EQ(lines["a"]["framing"], "8E1 at 4800 baud");
  EXPECT_GE(lines["a"]["errors"].asUInt(), 1U);
  EXPECT_EQ(lines["b"]["state"], "open");
  EXPECT_EQ(lines["b"]["errors"], 0);
  EXPECT_EQ(lines["spare"]["state"], "idle") << "a line without devices is not polled";
  EXPECT_GT(status["counters"]["records"].asUInt(), 0U);
}

// An alarm that stood when smdhost stopped is active in the API from the start after, as the
// runner's restore put it back: not raised again, with the value and time of the change that
// raised it.
TEST(ApiStatus, AnAlarmStandingAtARestartShowsActiveFromTheRestore) {
  TempDir dir;
  const std::string config = dir.write("c.json", R"({
    "history": "h.sqlite",
    "lines": {"a": {"port": "sim", "timeout_ms": 100,
                    "sim": {"registers": [{"slave": 1, "index": 0, "value": 315}]}}},
    "devices": [
      {"type": "tq580", "line": "a", "slave": 1, "data_id": 12, "poll_interval_ms": 50,
       "thresholds": {"value_1": {"level": 2, "value": 300}}},
      {"type": "tq580", "line": "a", "slave": 2, "data_id": 13, "poll_interval_ms": 50}
    ],
    "http": {"listen": "127.0.0.1:0"}
  })");
  // A first run of two cycles raises the alarm, writes the history and exits. The checks on its
  // exit and output make sure that there is a standing alarm to restore; without them, a failure
  // further down could not be told from an alarm that was never raised.
  const test_support::Result first =
      test_support::run({SMDHOST_PROGRAM, "--config", config, "--json", "--cycles", "2"});
  ASSERT_TRUE(first.exited(0)) << first.how() << "\n" << first.err;
  ASSERT_NE(first.out.find(R"("event":"alarm")"), std::string::npos) << first.out;

  Smdhost smdhost({"--config", config, "--json"});
  const std::string url = smdhost.url();
  ASSERT_FALSE(url.empty()) << smdhost.err();
  // the restore puts the alarms back before the records it restores are shown
  const Json::Value status = wait_for_status(url, [](const Json::Value& s) {
    const Json::Value* d12 = device_of(s, 12);
    return d12 != nullptr && !(*d12)["record"].isNull();
  });
  // Data id 13 has no threshold configured, so the one alarm must be that of data id 12.
  ASSERT_EQ(status["alarms"].size(), 1U) << status.toStyledString();
  const Json::Value& alarm = status["alarms"][0];
  EXPECT_EQ(alarm["data_id"], 12);
  EXPECT_EQ(alarm["key"], "value_1");
  EXPECT_EQ(alarm["description"], "温度");
  EXPECT_EQ(alarm["level"], 2);
  EXPECT_EQ(alarm["value"], 315);
  EXPECT_EQ(alarm["threshold"], 300);
  EXPECT_TRUE(alarm["since"].isString()) << alarm;
  EXPECT_EQ((*device_of(status, 12))["channels"][0]["alarm"], true);
  EXPECT_TRUE((*device_of(status, 13))["alarms"].empty());
  // The simulator still serves 315, so polls after the restart find the value past the threshold
  // again. The count stays at zero only if the restored alarm is taken as already standing.
  EXPECT_EQ(smdhost.count_events("alarm"), 0U) << "the standing alarm is not raised again";
}

// History rows made here: 1,000 records of data id 12 a second apart from kStart, with a spike
// and a dip that thinning must keep, and a few of data id 13, which checks 7 channels.
constexpr std::int64_t kStart = 1700000000;  // 2023-11-14T22:13:20Z
// All the rows fall within one clock hour: kStart is 800 seconds past 22:00 and the last row is
// 999 seconds later, at 1,799. The rollup case relies on this, as it expects a single point that
// counts kRows records. More rows or another start could spread them over two hours.
constexpr int kRows = 1000;
constexpr std::size_t kChannels = 13;

// Gives the value of a channel as a pure function of the row, so the tests can recompute what they
// stored. Channel 0 runs through 200 to 249 apart from the spike of 999 at row 500 and the dip of
// 5 at row 700. The others stay within 6 of 100 times their index: channel 6 gives 600 at row 0
// and 606 at row 6.
std::uint16_t word(int row, std::size_t channel) {
  if (channel == 0) {
    if (row == 500) return 999;
    if (row == 700) return 5;
    return static_cast<std::uint16_t>(200 + row % 50);
  }
  return static_cast<std::uint16_t>(100 * channel + static_cast<std::size_t>(row) % 7);
}

// Lays out a record of 109 bytes: the data id in 4 bytes, 49 words of 2 bytes from offset 4, and a
// stamp of 7 bytes from offset 102 (4 + 98). The id and the words go low byte first, so 999, or
// 0x03E7, is stored as E7 03. The casts and shifts make the result independent of the host's byte
// order.
std::string record_bytes(std::uint32_t data_id, int row) {
  std::string r(109, '\0');
  for (int b = 0; b < 4; ++b)
    r[static_cast<std::size_t>(b)] = static_cast<char>(data_id >> (8 * b));
  for (std::size_t w = 0; w < 49; ++w) {
    const std::uint16_t v = word(row, w);
    r[4 + 2 * w] = static_cast<char>(v & 0xFF);
    r[5 + 2 * w] = static_cast<char>(v >> 8);
  }
  // The stamp is the same in all records. The times the tests expect are those saved beside the
  // bytes in the batch, not this one.
  const unsigned char stamp[7] = {0xE7, 0x07, 11, 14, 22, 13, 20};
  std::copy(stamp, stamp + 7, r.begin() + 102);
  return r;
}

// One query and the reply expected for it. The rows field counts the stored records the reply
// covers, before any thinning, so it can exceed max_points. When status is not 200 the test stops
// at the error text, and rows, downsampled and source are not looked at.
struct HistoryCase {
  const char* name;
  std::string from, to;
  std::string max_points;
  int status;
  std::uint64_t rows;
  bool downsampled;
  const char* source = "raw";
};

std::string at(std::int64_t seconds) { return format_rfc3339_ms(seconds * 1000); }

std::vector<HistoryCase> history_cases() {
  // Both ends of a range are inclusive: 100 to 149 holds 50 rows, and 0 to 99 holds 100, which
  // just fits max_points and is not thinned. In the offset case both times convert to UTC,
  // 22:13:20.500 and 22:13:30, so row 0 falls out and rows 1 to 10 remain. An offset of +00:01 on
  // the first instant of year 0000 puts it a minute before the earliest time that can be written,
  // hence the 400.
  return {
      {"FewerRowsThanMaxPoints", at(kStart + 100), at(kStart + 149), "500", 200, 50, false},
      {"AsManyRowsAsMaxPoints", at(kStart), at(kStart + 99), "100", 200, 100, false},
      {"ManyMoreRows", at(kStart), at(kStart + kRows - 1), "100", 200, kRows, true},
      {"ManyMoreRowsOddMaxPoints", at(kStart - 3600), at(kStart + 3600), "7", 200, kRows, true},
      {"EmptyRange", at(kStart - 1000), at(kStart - 1), "500", 200, 0, false},
      {"OneInstant", at(kStart + 5), at(kStart + 5), "500", 200, 1, false},
      // the same instants written with an offset and with fractions of a second
      {"OffsetsAndFractions", "2023-11-14T23:13:20.500+01:00", "2023-11-14T17:13:30.000-05:00",
       "500", 200, 10, false},
      {"ReversedRange", at(kStart + 10), at(kStart), "500", 400, 0, false},
      // the ends of what RFC 3339 can write, echoed with four-digit years
      // a long range is served from the hourly rollups: the one hour of every row
      {"FromTheFirstYear", "0000-01-01T00:00:00Z", at(kStart + 9), "500", 200, kRows, true,
       "rollups"},
      {"InTheLastYear", "9999-12-31T00:00:00Z", "9999-12-31T23:59:59.999Z", "500", 200, 0, false},
      {"FromBeforeTheFirstYear", "0000-01-01T00:00:00+00:01", at(kStart), "500", 400, 0, false},
  };
}

class ApiHistory : public ::testing::TestWithParam<HistoryCase> {
 protected:
  // Starts one smdhost for a whole suite, as the tests only query it. GoogleTest counts the
  // parameterised tests (Ranges/ApiHistory) and the TEST_F tests (ApiHistory) as separate suites,
  // so this runs once for each of them when both are selected, and has to set all three static
  // members afresh.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    {
      HistoryBatch rows;
      for (int i = 0; i < kRows; ++i) rows.records.push_back({12, kStart + i, record_bytes(12, i)});
      for (int i = 0; i < 3; ++i) rows.records.push_back({13, kStart + i, record_bytes(13, i)});
      // The History is a temporary that is gone by the end of this statement, before smdhost is
      // started on the same file.
      ASSERT_TRUE(History(dir_->file("h.sqlite")).save_batch(rows).saved);
    }
    // each device is polled once at start, long after these rows, which are kept for as long
    const std::string config = dir_->write("c.json", R"({
      "history": {"file": "h.sqlite", "keep_days": 36500},
      "lines": {"sim": {"port": "sim", "timeout_ms": 100}},
      "devices": [
        {"type": "tq580", "line": "sim", "slave": 1, "data_id": 12, "poll_interval_ms": 86400000},
        {"type": "tq580", "line": "sim", "slave": 2, "data_id": 13, "poll_interval_ms": 86400000,
         "settings": {"appSetting": {"number": "2"}}},
        {"type": "tq580", "line": "sim", "slave": 3, "data_id": 14, "poll_interval_ms": 86400000}
      ],
      "http": {"listen": "127.0.0.1:0"}
    })");
    smdhost_ = new Smdhost({"--config", config, "--json"});
    url_ = smdhost_->url();
    // the polls at start close the hour of the rows above, whose rollups are then written
    ASSERT_TRUE(smdhost_->wait_for([](const std::vector<std::string>& out, const std::string&) {
      int records = 0;
      // rfind with position 0 looks for a match at the start of the line only, so this tests for a
      // prefix; the bool adds 0 or 1 to the count.
      for (const std::string& l : out) records += l.rfind(R"({"event":"record")", 0) == 0;
      return records >= 5;  // two restored, three polled
    })) << smdhost_->out_text();
  }
  static void TearDownTestSuite() {
    // The host goes first, because its history file lives in the folder that is removed next.
    delete smdhost_;
    delete dir_;
  }

  // The path is appended without a slash, so url_ must end in one.
  static Reply get(const std::string& query) { return curl(url_ + "api/history?" + query); }

  static TempDir* dir_;
  static Smdhost* smdhost_;
  static std::string url_;
};

TempDir* ApiHistory::dir_ = nullptr;
Smdhost* ApiHistory::smdhost_ = nullptr;
std::string ApiHistory::url_;

// A plus sign in a query string is commonly read as a space, which would spoil an offset such as
// +01:00. The other characters in these times can stand as they are.
std::string escaped(const std::string& time) {
  std::string out;
  for (char c : time) out += c == '+' ? std::string("%2B") : std::string(1, c);
  return out;
}

// Takes one of three ways, depending on the case: an error reply needs only its text, a rollup
// reply is compared with figures computed over the whole hour, and a raw reply is compared point
// by point with the rows of the range.
TEST_P(ApiHistory, ReturnsWhatTheHistoryHolds) {
  const HistoryCase& c = GetParam();
  ASSERT_FALSE(url_.empty()) << smdhost_->err();
  const Reply r = get("data_id=12&from=" + escaped(c.from) + "&to=" + escaped(c.to) +
                      "&max_points=" + c.max_points);
  ASSERT_EQ(r.status, c.status) << r.body;
  const Json::Value body = parse_json(r.body);
  if (c.status != 200) {
    EXPECT_TRUE(body["error"].isString()) << r.body;
    return;
  }
  EXPECT_EQ(body["rows"].asUInt64(), c.rows);
  EXPECT_EQ(body["downsampled"].asBool(), c.downsampled);
  EXPECT_EQ(body["source"].asString(), c.source);
  // The range ends at kStart + 9, yet all kRows records are counted, because a rollup covers its
  // whole hour and cannot be cut at the range's end. The point is placed at the start of that
  // hour, 800 seconds before kStart.
  if (std::string(c.source) == "rollups") {
    ASSERT_EQ(body["series"].size(), kChannels);
    for (std::size_t ch = 0; ch < kChannels; ++ch) {
      const Json::Value& s = body["series"][static_cast<Json::ArrayIndex>(ch)];
      double sum = 0;
      std::uint16_t low = 65535, high = 0;
      for (int i = 0; i < kRows; ++i) {
        sum += word(i, ch);
        low = std::min(low, word(i, ch));
        high = std::max(high, word(i, ch));
      }
      ASSERT_EQ(s["t"].size(), 1U) << "channel " << ch + 1;
      EXPECT_EQ(s["t"][0].asInt64(), (kStart - kStart % 3600) * 1000);
      // The point's value is the hour's mean, which flattens the spike and the dip; for channel 1
      // they survive as max 999 and min 5.
      EXPECT_NEAR(s["v"][0].asDouble(), sum / kRows, 1e-3) << "channel " << ch + 1;
      EXPECT_EQ(s["min"][0], low);
      EXPECT_EQ(s["max"][0], high);
      EXPECT_EQ(s["count"][0], kRows);
    }
    return;
  }
  const std::size_t max_points = std::stoul(c.max_points);
  const std::int64_t from_ms = *parse_rfc3339_ms(c.from);
  const std::int64_t to_ms = *parse_rfc3339_ms(c.to);
  // Compared as instants rather than as text, since the reply may write the same time in another
  // notation than the query did.
  EXPECT_EQ(parse_rfc3339_ms(body["from"].asString()), from_ms) << body["from"];
  EXPECT_EQ(parse_rfc3339_ms(body["to"].asString()), to_ms) << body["to"];
  ASSERT_EQ(body["series"].size(), kChannels);
  for (std::size_t ch = 0; ch < kChannels; ++ch) {
    const Json::Value& s = body["series"][static_cast<Json::ArrayIndex>(ch)];
    EXPECT_EQ(s["key"], "value_" + std::to_string(ch + 1));
    ASSERT_EQ(s["t"].size(), s["v"].size());
    EXPECT_LE(s["t"].size(), max_points);
    // the rows of the range, as this test wrote them
    std::vector<std::pair<std::int64_t, std::uint16_t>> expected;
    // Rows are added in rising time, which leaves expected sorted as the binary_search below
    // requires.
    for (int i = 0; i < kRows; ++i) {
      const std::int64_t t_ms = (kStart + i) * 1000;
      if (t_ms >= from_ms && t_ms <= to_ms) expected.emplace_back(t_ms, word(i, ch));
    }
    std::vector<std::pair<std::int64_t, std::uint16_t>> got;
    for (Json::ArrayIndex k = 0; k < s["t"].size(); ++k) {
      got.emplace_back(s["t"][k].asInt64(), static_cast<std::uint16_t>(s["v"][k].asUInt()));
    }
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    if (!c.downsampled) {
      // Without thinning the series must match row for row, so a missing, doubled or shifted point
      // fails; an empty range must give an empty series.
      EXPECT_EQ(got, expected) << "channel " << ch + 1;
      continue;
    }
    // Thinning has to pick stored points, not average them: a time paired with a value that no row
    // holds fails here.
    for (const auto& point : got) {
      EXPECT_TRUE(std::binary_search(expected.begin(), expected.end(), point))
          << "channel " << ch + 1 << ": a point the history does not hold: " << point.first;
    }
    // Orders by value alone, as the pairs' own order would put time first. The thinned raw cases
    // cover all the rows, so expected is not empty when the two results are dereferenced.
    const auto value_less = [](const auto& a, const auto& b) { return a.second < b.second; };
    const auto low = std::min_element(expected.begin(), expected.end(), value_less)->second;
    const auto high = std::max_element(expected.begin(), expected.end(), value_less)->second;
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const auto& p) { return p.second == low; }))
        << "channel " << ch + 1 << " lost its lowest value";
    EXPECT_TRUE(
        std::any_of(got.begin(), got.end(), [&](const auto& p) { return p.second == high; }))
        << "channel " << ch + 1 << " lost its highest value";
  }
}

// The case's name becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Ranges, ApiHistory, ::testing::ValuesIn(history_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Squeezes 1,000 rows into at most 20 points, where picking rows at even steps could easily miss
// the single rows 500 and 700. As a TEST_F it has no parameter, so it must not call GetParam.
TEST_F(ApiHistory, ThinnedSeriesKeepSpikeAndDip) {
  const Reply r =
      get("data_id=12&from=" + at(kStart) + "&to=" + at(kStart + kRows - 1) + "&max_points=20");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json::Value value_1 = parse_json(r.body)["series"][0];
  std::set<unsigned> values;
  for (const Json::Value& v : value_1["v"]) values.insert(v.asUInt());
  EXPECT_EQ(values.count(999), 1U);
  EXPECT_EQ(values.count(5), 1U);
  EXPECT_LE(value_1["t"].size(), 20U);
}

TEST_F(ApiHistory, GivesTheChannelsTheDeviceChecks) {
  const Reply r = get("data_id=13&from=" + at(kStart) + "&to=" + at(kStart + 10));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json::Value body = parse_json(r.body);
  EXPECT_EQ(body["rows"], 3);
  ASSERT_EQ(body["series"].size(), 7U) << "appSetting.number 2: 3N+1 channels";
  EXPECT_EQ(body["series"][6]["key"], "value_7");
  // The seventh channel has index 6, so the first row holds 100 * 6 + 0 = 600.
  EXPECT_EQ(body["series"][6]["v"][0], 600);
}

// An id that no device has is an error, unlike a known id with no rows in the range, which gets a
// 200 and zero rows.
TEST_F(ApiHistory, UnknownDataIdIsNotFound) {
  const Reply r = get("data_id=99&from=" + at(kStart) + "&to=" + at(kStart + 10));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(parse_json(r.body)["error"], "no device has data id 99");
}

// The records restored from the history at start are shown, but are no polls.
TEST_F(ApiHistory, RestoredRecordsAreNotPolls) {
  ASSERT_TRUE(smdhost_->wait_for([](const std::vector<std::string>& out, const std::string&) {
    int records = 0;
    for (const std::string& l : out) records += l.rfind(R"({"event":"record")", 0) == 0;
    return records >= 5;  // two restored, three polled
  })) << smdhost_->out_text();
  const Json::Value status = parse_json(curl(url_ + "api/status").body);
  // Data ids 12 and 13 have stored rows and get one restored record each; data id 14 has none.
  // With one poll for each of the three devices that makes 5 records but 3 polls. The poll
  // interval of a day keeps a second poll from upsetting the exact counts.
  EXPECT_EQ(status["counters"]["records"], 5);
  EXPECT_EQ(status["counters"]["polls"], 3);
  for (const Json::Value& d : status["devices"]) {
    EXPECT_EQ(d["polls"], 1) << d["data_id"];
    EXPECT_EQ(d["link"], "online") << d["data_id"];
    // The polled record has taken the place of the restored one.
    EXPECT_EQ(d["record"]["restored"], false) << d["data_id"];
  }
}

// Where retention has taken the raw records, the hours before them come from the rollups, and a
// long range from the rollups alone; each reply says which.
TEST(ApiHistorySource, RawWhereItIsKeptRollupsBeforeItAndForLongRanges) {
  constexpr std::int64_t kHourStart = 1700002800;  // 2023-11-14T23:00:00Z
  TempDir dir;
  const std::string db = dir.file("h.sqlite");
  {
    History history(db);
    // This comes before the batch is saved. The raw rows of the first three hours are deleted
    // further down, so the rollups of those hours have to exist by then.
    history.roll_up({{12, kChannels, 1.0, "", {}}});
    HistoryBatch rows;
    // One record a minute for five hours, 60 to each hour. Rows stop at 299, so the spike and the
    // dip of word do not occur here.
    for (int i = 0; i < 5 * 60; ++i) {
      rows.records.push_back({12, kHourStart + 60 * i, record_bytes(12, i)});
    }
    ASSERT_TRUE(history.save_batch(rows).saved);
  }
  // as retention takes the oldest records
  ASSERT_EQ(test_support::change_file(
                db, "DELETE FROM records WHERE time < " + std::to_string(kHourStart + 3 * 3600)),
            "");
  // records of 2023 are kept: this smdhost's own retention takes none of them
  const std::string config = dir.write("c.json", R"({
    "history": {"file": "h.sqlite", "keep_days": 36500},
    "lines": {"sim": {"port": "sim", "timeout_ms": 100}},
    "devices": [{"type": "tq580", "line": "sim", "slave": 1, "data_id": 12,
                 "poll_interval_ms": 86400000}],
    "http": {"listen": "127.0.0.1:0"}
  })");
  Smdhost smdhost({"--config", config, "--json"});
  const std::string url = smdhost.url();
  ASSERT_FALSE(url.empty()) << smdhost.err();
  // its poll closes the last hour
  ASSERT_TRUE(smdhost.wait_for([](const std::vector<std::string>& out, const std::string&) {
    int records = 0;
    for (const std::string& l : out) records += l.rfind(R"({"event":"record")", 0) == 0;
    return records >= 2;  // restored, polled
  })) << smdhost.out_text();

  struct Case {
    std::int64_t from, to;
    const char* source;
    std::vector<std::int64_t> counts;  // value_1's points in order
  };
  // The expected counts of the mixed reply: three hourly points of 60 records, then 120 raw points
  // that count 1 each. Together they stand for all 300 records, though 180 of them are no longer
  // held raw.
  std::vector<std::int64_t> mixed = {60, 60, 60};
  mixed.resize(3 + 120, 1);
  for (const Case& c :
       {Case{kHourStart, kHourStart + 5 * 3600, "rollups+raw", mixed},
        Case{kHourStart + 3 * 3600, kHourStart + 4 * 3600, "raw", {}},
        Case{kHourStart - 10 * 86400, kHourStart + 5 * 3600, "rollups", {60, 60, 60, 60, 60}}}) {
    SCOPED_TRACE(c.source);
    const Reply r = curl(url + "api/history?data_id=12&from=" + at(c.from) + "&to=" + at(c.to));
    ASSERT_EQ(r.status, 200) << r.body;
    const Json::Value body = parse_json(r.body);
    EXPECT_EQ(body["source"].asString(), c.source);
    const Json::Value& s = body["series"][0];
    if (std::string(c.source) == "raw") {
      EXPECT_FALSE(s.isMember("count"));
      // A record a minute over one hour with both ends included gives 61 points, rows 180 to 240.
      // A purely raw series carries no counts, so the checks below do not apply to it.
      EXPECT_EQ(s["v"].size(), 61U);
      continue;
    }
    std::vector<std::int64_t> counts;
    for (const Json::Value& n : s["count"]) counts.push_back(n.asInt64());
    EXPECT_EQ(counts, c.counts);
    EXPECT_EQ(s["t"][0].asInt64(), kHourStart * 1000);
    std::uint64_t rows = 0;
    for (const std::int64_t n : counts) rows += static_cast<std::uint64_t>(n);
    EXPECT_EQ(body["rows"].asUInt64(), rows);
    // Picks out the mixed reply: its fourth point is the first raw one and counts 1, while in the
    // reply from rollups alone the fourth point is an hour of 60. The raw part must begin exactly
    // where the deletion stopped.
    if (counts.size() > 3 && counts[3] == 1) {
      EXPECT_EQ(parse_rfc3339_ms(body["raw_from"].asString()), (kHourStart + 3 * 3600) * 1000);
      EXPECT_EQ(s["t"][3].asInt64(), (kHourStart + 3 * 3600) * 1000);
    }
    // each hour's mean and extremes are of its 60 records
    double sum = 0;
    std::uint16_t low = 65535, high = 0;
    // Both remaining replies start with the rollup of the first hour, rows 0 to 59. Channel 0 runs
    // from 200 to 249 and then from 200 to 209, so the sum is 13,270, the mean about 221.167, the
    // lowest value 200 and the highest 249.
    for (int i = 0; i < 60; ++i) {
      sum += word(i, 0);
      low = std::min(low, word(i, 0));
      high = std::max(high, word(i, 0));
    }
    EXPECT_NEAR(s["v"][0].asDouble(), sum / 60, 1e-3);
    EXPECT_EQ(s["min"][0], low);
    EXPECT_EQ(s["max"][0], high);
  }
}

// Leaves out from, to and max_points, so the reply shows the defaults: the last hour and 500
// points.
TEST_F(ApiHistory, DefaultsToTheLastHour) {
  // data id 14 has only the record of its one poll at start, within the last hour
  ASSERT_TRUE(smdhost_->wait_for([](const std::vector<std::string>& out, const std::string&) {
    int records = 0;
    for (const std::string& l : out) records += l.rfind(R"({"event":"record")", 0) == 0;
    return records >= 5;  // two restored, three polled
  })) << smdhost_->out_text();
  const Reply r = get("data_id=14");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json::Value body = parse_json(r.body);
  EXPECT_EQ(body["rows"], 1);
  EXPECT_EQ(body["max_points"], 500);
  // The span is checked rather than the two times, which depend on when the test runs.
  EXPECT_EQ(*parse_rfc3339_ms(body["to"].asString()) - *parse_rfc3339_ms(body["from"].asString()),
            3600 * 1000);
}

}  // namespace
