// The status page at 200 units in a real headless Chromium, driven through its DevTools pipe:
// the plots on screen are drawn and no others fetched, also for a browser whose clock is off; the
// page once loaded asks only for what is new, its filter shows exactly what it names, a reload is
// answered 304, a phone's width holds the lines' counts, and without scripts the page says so.
#include <gtest/gtest.h>

#include <set>

#include "runner/web/rfc3339.h"
#include "tests/support/devtools_browser.h"
#include "tests/support/page_at_scale.h"
#include "web_support.h"

namespace {

using namespace web_test;
using test_support::DevtoolsBrowser;
using test_support::page_data_id;

constexpr int kLines = 10;
constexpr int kUnits = 20;
constexpr int kSilentSlave = 5;  // of line l2

class PageAtScale : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_support::seed_page_history(dir_.file("h.sqlite"), kLines, kUnits));
    const std::string config = dir_.write(
        "c.json", test_support::page_scale_config(kLines, kUnits, "h.sqlite", kSilentSlave));
    smdhost_ = std::make_unique<Smdhost>(std::vector<std::string>{"--config", config});
    url_ = smdhost_->url();
    ASSERT_FALSE(url_.empty()) << smdhost_->err();
    wait_for_status(
        url_,
        [](const Json::Value& s) {
          const Json::Value* silent = device_of(s, page_data_id(2, kSilentSlave));
          return s["devices"].size() == kLines * kUnits && silent != nullptr &&
                 (*silent)["link"] == "offline";
        },
        60s);
    browser_ = std::make_unique<DevtoolsBrowser>((dir_.path() / "profile").string());
  }

  bool until(const std::string& session, const std::string& script,
             std::chrono::milliseconds limit = 60s) {
    return web_test::until(*browser_, session, script, limit);
  }

  // Waits for n answers to the status since the session's responses were last forgotten, each
  // some seconds of the page's own pace; false when the bound passes first.
  bool statuses_answered(const std::string& session, std::size_t n) {
    const auto end = Clock::now() + 90s;
    for (;;) {
      std::size_t got = 0;
      for (const auto& r : browser_->responses(session)) {
        got += r.finished && r.url.find("api/status") != std::string::npos;
      }
      if (got >= n) return true;
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(100ms);  // the next look, not a synchronisation
    }
  }

  Json::Value figures(const std::string& session) {
    return browser_->evaluate(session, test_support::kPageFigures);
  }

  // A tab on the page, once every plot on screen has drawn its points.
  std::string loaded(int width = 1100, int height = 980) {
    const std::string session = browser_->open_tab(width, height);
    browser_->navigate(session, url_);
    const std::string drawn = std::string("(() => { const f = ") + test_support::kPageFigures +
                              "; return f.visible > 0 && f.drawn === f.visible; })()";
    EXPECT_TRUE(until(session, drawn)) << figures(session).toStyledString();
    return session;
  }

  TempDir dir_;
  std::unique_ptr<Smdhost> smdhost_;
  std::string url_;
  std::unique_ptr<DevtoolsBrowser> browser_;
};

std::set<std::string> history_ids(const std::vector<test_support::BrowserResponse>& responses) {
  static const std::regex kId("api/history\\?data_id=([0-9]+)");
  std::set<std::string> ids;
  for (const auto& r : responses) {
    std::smatch m;
    if (std::regex_search(r.url, m, kId)) ids.insert(m[1]);
  }
  return ids;
}

TEST_F(PageAtScale, DrawsThePlotsOnScreenAndFetchesNoOthers) {
  const std::string session = loaded();
  const Json::Value f = figures(session);
  // every card open would be some 70 elements each
  EXPECT_LT(f["nodes"].asInt(), 4000) << f.toStyledString();
  // time enough for every open card's history, were they all fetched
  ASSERT_TRUE(statuses_answered(session, 5));
  const std::set<std::string> fetched = history_ids(browser_->responses(session));
  EXPECT_GE(fetched.size(), f["visible"].asUInt());
  EXPECT_LE(fetched.size(), 12U) << "histories of plots off screen were fetched";
  const std::string last = std::to_string(page_data_id(kLines, kUnits));
  EXPECT_EQ(fetched.count(last), 0U) << "a collapsed card's history";

  // a card further down, once scrolled to, gets its plot
  const std::string far = std::to_string(page_data_id(2, 3));
  browser_->evaluate(session, "document.querySelector('article[data-data-id=\"" + far +
                                  "\"] canvas').scrollIntoView()");
  EXPECT_TRUE(until(session, "Number(document.querySelector('article[data-data-id=\"" + far +
                                 "\"] canvas').dataset.drawnPoints) > 13 * 50"));
  // and a collapsed one, opened and scrolled to
  const std::string card = "document.querySelector('article[data-data-id=\"" + last + "\"]')";
  browser_->evaluate(session, card + ".querySelector('summary').click()");
  ASSERT_TRUE(until(session, card + ".querySelector('canvas') !== null"));
  browser_->evaluate(session, card + ".querySelector('canvas').scrollIntoView()");
  EXPECT_TRUE(until(session, "Number(document.querySelector('article[data-data-id=\"" + last +
                                 "\"] canvas')?.dataset.drawnPoints) > 13 * 50"));
}

TEST_F(PageAtScale, DrawsTheHistoryWhenTheBrowsersClockIsHoursBehind) {
  const std::string session = browser_->open_tab(1100, 980);
  Json::Value script;
  script["source"] = "{ const real = Date.now; Date.now = () => real() - 3 * 3600 * 1000; }";
  browser_->call("Page.addScriptToEvaluateOnNewDocument", script, session);
  browser_->navigate(session, url_);
  const std::string first = std::to_string(page_data_id(1, 1));
  EXPECT_TRUE(until(session, "Number(document.querySelector('article[data-data-id=\"" + first +
                                 "\"] canvas')?.dataset.drawnPoints) > 13 * 50"));
}

TEST_F(PageAtScale, OnceLoadedAsksOnlyForWhatIsNew) {
  const std::string session = loaded();
  browser_->forget_responses(session);
  // seven status answers: some twenty seconds of the page's own pace, and two rounds of its plots
  ASSERT_TRUE(statuses_answered(session, 7));
  double bytes = 0;
  for (const auto& r : browser_->responses(session)) {
    bytes += r.bytes;
    EXPECT_EQ(r.url.find(".js"), std::string::npos) << "a script fetched again: " << r.url;
    if (r.url.find("api/status") != std::string::npos) {
      EXPECT_NE(r.url.find("since="), std::string::npos) << "a whole status asked for: " << r.url;
    }
    std::smatch m;
    if (std::regex_search(r.url, m, std::regex("api/history\\?.*from=([^&]+)"))) {
      // the plot's hour asked for again would start an hour back
      const auto from = parse_rfc3339_ms(std::regex_replace(m[1].str(), std::regex("%3A"), ":"));
      ASSERT_TRUE(from) << r.url;
      EXPECT_GT(*from, unix_ms(std::chrono::system_clock::now()) - 10 * 60 * 1000)
          << "a whole range fetched again: " << r.url;
    }
  }
  // an hour of 13 channels for each plot on screen, fetched again every round, is megabytes
  EXPECT_LT(bytes, 2.5e6);
}

TEST_F(PageAtScale, FilterShowsExactlyWhatItNames) {
  const std::string session = loaded();
  struct Case {
    std::string text, state;
    std::vector<std::string> ids;  // empty: every card of line l3
  };
  const std::string silent = std::to_string(page_data_id(2, kSilentSlave));
  const std::vector<Case> cases = {
      {"l3", "", {}},         {"", "offline", {silent}}, {silent, "", {silent}},
      {silent, "online", {}}, {"", "alarm", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("filter \"" + c.text + "\", state \"" + c.state + "\"");
    const Json::Value shown = browser_->evaluate(
        session,
        "(() => { const f = document.getElementById('filter'); f.value = '" + c.text +
            "'; f.dispatchEvent(new Event('input')); const s = document.getElementById('state');"
            " s.value = '" +
            c.state +
            "'; s.dispatchEvent(new Event('change'));"
            " return [...document.querySelectorAll('#devices article')]"
            ".filter(a => a.offsetParent !== null).map(a => a.dataset.dataId + ' ' + "
            "a.dataset.line); })()");
    std::vector<std::string> ids;
    for (const Json::Value& v : shown) {
      const std::string text = v.asString();
      if (c.text == "l3") {
        EXPECT_EQ(text.substr(text.find(' ') + 1), "l3");
      }
      ids.push_back(text.substr(0, text.find(' ')));
    }
    if (c.text == "l3") {
      EXPECT_EQ(ids.size(), static_cast<std::size_t>(kUnits));
    } else if (c.state == "online") {
      EXPECT_TRUE(ids.empty());
    } else {
      EXPECT_EQ(ids, c.ids);
    }
  }
}

TEST_F(PageAtScale, ReloadIsAnswered304) {
  const std::string session = loaded();
  browser_->forget_responses(session);
  browser_->call("Page.reload", {}, session);
  const auto chart = [&]() -> std::optional<test_support::BrowserResponse> {
    for (const auto& r : browser_->responses(session)) {
      if (r.url.find("/chart.js") != std::string::npos && r.finished) return r;
    }
    return std::nullopt;
  };
  const auto end = Clock::now() + 60s;
  while (!chart() && Clock::now() < end) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(chart());
  EXPECT_EQ(chart()->status, 304);
  EXPECT_LT(chart()->bytes, 2000);
}

TEST_F(PageAtScale, FitsAPhoneWithTheLinesCountsOnScreen) {
  const std::string session = browser_->open_tab(390, 844, true);
  browser_->navigate(session, url_);
  ASSERT_TRUE(until(session, "document.querySelectorAll('#lines tbody tr').length === 10"));
  const Json::Value f = browser_->evaluate(session, R"((() => {
    const cells = [...document.querySelectorAll('#lines tbody td')];
    return {width: document.documentElement.scrollWidth,
            right: Math.max(...cells.map(c => c.getBoundingClientRect().right))}; })())");
  EXPECT_LE(f["width"].asInt(), 390) << f.toStyledString();
  EXPECT_LE(f["right"].asDouble(), 390) << f.toStyledString();
}

TEST_F(PageAtScale, WithoutScriptsSaysWhatItNeeds) {
  const std::string session = browser_->open_tab(1100, 980, false, false);
  browser_->navigate(session, url_);
  ASSERT_TRUE(until(session, "document.readyState === 'complete'"));
  const std::string text = browser_->evaluate(session, "document.body.innerText").asString();
  EXPECT_NE(text.find("needs JavaScript"), std::string::npos) << text;
  EXPECT_EQ(text.find("loading"), std::string::npos) << text;
}

}  // namespace
