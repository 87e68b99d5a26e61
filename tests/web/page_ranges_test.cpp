// The status page's ranges in a real headless Chromium, against smdhost started on 35 days of
// records: 7 days, 30 days and a year are drawn from the hourly rollups smdhost made of them at its
// start, over the range asked for or from the first record on, and the plot says so; a day is
// drawn from the records themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>

#include "runner/history/history.h"
#include "tests/support/devtools_browser.h"
#include "web_support.h"

namespace {

using namespace web_test;
using test_support::DevtoolsBrowser;

constexpr std::int64_t kDays = 35;
constexpr std::int64_t kEvery = 600;  // seconds between the seeded records
constexpr int kChannels = 13;         // the unit's checked channels, each a series of the plot

// kDays of records kEvery apart for data id 12, ending an interval ago; the first one's time.
std::int64_t seed_days(const std::string& path) {
  HistoryBatch rows;
  const std::int64_t now = std::time(nullptr);
  const std::int64_t first = now - kDays * 86400;
  for (std::int64_t t = first; t <= now - kEvery; t += kEvery) {
    std::string r(109, '\0');
    r[0] = 12;
    for (std::size_t w = 0; w < 49; ++w) {
      const double wave = std::sin(static_cast<double>(t) / 7200.0 + static_cast<double>(w));
      const int v = 225 + 4 * static_cast<int>(w % 13) + static_cast<int>(std::lround(12 * wave));
      r[4 + 2 * w] = static_cast<char>(v & 0xFF);
      r[5 + 2 * w] = static_cast<char>(v >> 8);
    }
    rows.records.push_back({12, t, r});
  }
  EXPECT_TRUE(History(path).save_batch(rows).saved) << path;
  return first;
}

// What the page's plot of data id 12 shows, read from its chart: where its axis starts (ms), its
// series' labels, the points drawn, the source the plot names and its error.
constexpr const char* kPlot = R"((() => {
  const card = document.querySelector('article[data-data-id="12"]');
  const canvas = card?.querySelector('canvas');
  const chart = canvas && Chart.getChart(canvas);
  if (!chart) return null;
  return {from: chart.options.scales.x.min,
          labels: chart.data.datasets.map(d => d.label),
          drawn: Number(canvas.dataset.drawnPoints),
          source: card.querySelector('.plot').dataset.source,
          error: card.querySelector('.plot').dataset.error};
})())";

TEST(PageRanges, LongRangesAreDrawnFromTheHourlyRollupsAndADayFromTheRecords) {
  TempDir dir;
  const std::int64_t first = seed_days(dir.file("h.sqlite"));
  const std::string config = dir.write("c.json", R"({
    "history": "h.sqlite",
    "lines": {"sim": {"port": "sim", "timeout_ms": 1000}},
    "devices": [{"type": "tq580", "line": "sim", "slave": 1, "data_id": 12,
                 "poll_interval_ms": 1000}],
    "http": {"listen": "127.0.0.1:0", "channels": [{"scale": 0.1, "unit": "°C"}]}
  })");
  Smdhost smdhost({"--config", config});
  const std::string url = smdhost.url();
  ASSERT_FALSE(url.empty()) << smdhost.err();
  wait_for_status(url, [](const Json::Value& s) {
    const Json::Value* d = device_of(s, 12);
    return d != nullptr && (*d)["link"] == "online";
  });

  DevtoolsBrowser browser((dir.path() / "profile").string());
  const std::string session = browser.open_tab(1100, 980);
  browser.navigate(session, url);
  const std::string plot = std::string("(") + kPlot + ")";
  ASSERT_TRUE(until(browser, session, plot + "?.drawn > 0"));

  struct Case {
    std::int64_t range;  // the option's value, in seconds
    const char* source;
    std::int64_t from;  // where the plot starts, in unix seconds: the range's start, or the first
                        // record where the history is shorter
  };
  const std::int64_t now = std::time(nullptr);
  const Case cases[] = {
      {7 * 86400, "rollups", now - 7 * 86400},
      {30 * 86400, "rollups", now - 30 * 86400},
      {365 * 86400, "rollups", first - first % 3600},  // the first record's hour
      {86400, "raw", now - 86400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const std::string range = std::to_string(c.range);
    browser.evaluate(session, "(() => { const s = document.getElementById('range'); s.value = '" +
                                  range + "'; s.dispatchEvent(new Event('change')); })()");
    // drawn for this range: its start within minutes of where it is due (the test's clock
    // against the page's, the time the answers take, and the first record of the day on or up to
    // an interval after the day's start)
    const std::string due = std::to_string(c.from * 1000);
    EXPECT_TRUE(until(browser, session,
                      plot + "?.source === '" + c.source + "' && Math.abs(" + plot + ".from - " +
                          due + ") < 15 * 60 * 1000"));
    const Json::Value shown = browser.evaluate(session, kPlot);
    ASSERT_TRUE(shown.isObject());
    EXPECT_EQ(shown["source"].asString(), c.source) << shown.toStyledString();
    EXPECT_EQ(shown["error"].asString(), "") << shown.toStyledString();
    ASSERT_EQ(shown["labels"].size(), static_cast<unsigned>(kChannels)) << shown.toStyledString();
    const bool hourly = std::string(c.source) != "raw";
    EXPECT_EQ(shown["labels"][0].asString(), hourly ? "value_1 (hourly mean)" : "value_1");
    // from the rollups a point an hour or a bucket of hours (a long range is thinned to the
    // plot's width), never more than the hours seeded; from the records one a record
    const std::int64_t seeded = std::min<std::int64_t>(c.range, kDays * 86400);
    const std::int64_t per_channel = shown["drawn"].asInt64() / kChannels;
    if (hourly) {
      EXPECT_GT(per_channel, 20) << shown.toStyledString();
      EXPECT_LE(per_channel, seeded / 3600 + 1) << shown.toStyledString();
    } else {
      EXPECT_GT(per_channel, seeded / kEvery - 3) << shown.toStyledString();
    }
  }
}

}  // namespace
