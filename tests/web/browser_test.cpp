// The status page in a real headless Chromium against smdhost on its built-in simulator: once the
// page's scripts have run, its DOM shows every device with its link state and latest value, the
// standing alarm marked, and points drawn in each plot. The same fixture writes the screenshot
// (to the build folder, and to $TQ580_WRITE_SCREENSHOT when set).
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "runner/history/history.h"
#include "web_support.h"

namespace {

using namespace web_test;

// An hour of history a minute apart for both units, so that the plots have a past to show.
void seed_hour(const std::string& path) {
  HistoryBatch rows;
  const std::int64_t now = std::time(nullptr);
  for (std::uint32_t id : {12U, 13U}) {
    for (int minute = 59; minute >= 1; --minute) {
      std::string r(109, '\0');
      for (int b = 0; b < 4; ++b) r[static_cast<std::size_t>(b)] = static_cast<char>(id >> (8 * b));
      for (std::size_t w = 0; w < 49; ++w) {
        const double wave = std::sin((minute + 7.0 * static_cast<double>(w)) / 9.0);
        const int v = 225 + 4 * static_cast<int>(w % 13) +
                      static_cast<int>(std::lround(12 * wave)) - (id == 13 ? 15 : 0);
        r[4 + 2 * w] = static_cast<char>(v & 0xFF);
        r[5 + 2 * w] = static_cast<char>(v >> 8);
      }
      rows.records.push_back({id, now - 60 * minute, r});
    }
  }
  ASSERT_TRUE(History(path).save_batch(rows).saved) << path;
}

TEST(Browser, PageShowsDevicesAlarmAndDrawnPlots) {
  TempDir dir;
  seed_hour(dir.file("h.sqlite"));
  // slave 1 reads 315 in its first word against a threshold of 300; slave 2 falls silent
  const std::string config = dir.write("c.json", R"({
    "history": "h.sqlite",
    "lines": {"sim": {"port": "sim", "timeout_ms": 100, "sim": {
      "faults": [{"slave": 2, "fault": "silent", "from_cycle": 4}],
      "registers": [{"slave": 1, "index": 0, "value": 315, "from_cycle": 2}]}}},
    "devices": [
      {"type": "tq580", "line": "sim", "slave": 1, "data_id": 12, "poll_interval_ms": 250,
       "settings": {"appSetting": {"number": "4", "b_mode": "3"}, "thresholdSetting": {
         "value_1": {"SignalName": "机房温度1", "NMAlarmID": "0418001", "ID": "001", "SignalNumber": "1"}}},
       "thresholds": {"value_1": {"level": 2, "value": 300}}},
      {"type": "tq580", "line": "sim", "slave": 2, "data_id": 13, "poll_interval_ms": 250}
    ],
    "http": {"listen": "127.0.0.1:0", "channels": [{"scale": 0.1, "unit": "°C"}]}
  })");
  Smdhost smdhost({"--config", config});
  const std::string url = smdhost.url();
  ASSERT_FALSE(url.empty()) << smdhost.err();
  wait_for_status(url, [](const Json::Value& s) {
    const Json::Value* d12 = device_of(s, 12);
    const Json::Value* d13 = device_of(s, 13);
    return d12 != nullptr && (*d12)["alarms"].size() == 1 && d13 != nullptr &&
           (*d13)["link"] == "offline";
  });

  const test_support::Result dump = chromium(dir, {"--dump-dom"}, url);
  ASSERT_TRUE(dump.exited(0)) << dump.how() << "\n" << dump.err.substr(0, 4000);
  const std::string& dom = dump.out;

  EXPECT_NE(tag_with(dom, "id=\"updated\"").find("data-state=\"live\""), std::string::npos)
      << "the page never read the status: " << tag_with(dom, "id=\"updated\"");
  const std::string d12 = card_of(dom, 12);
  const std::string d13 = card_of(dom, 13);
  ASSERT_FALSE(d12.empty()) << dom.substr(0, 4000);
  ASSERT_FALSE(d13.empty()) << dom.substr(0, 4000);
  EXPECT_NE(d12.find("data-link=\"online\""), std::string::npos) << d12.substr(0, 300);
  EXPECT_NE(d13.find("data-link=\"offline\""), std::string::npos) << d13.substr(0, 300);
  EXPECT_NE(d13.find("last poll: timeout"), std::string::npos);
  EXPECT_NE(d12.find("has-alarm"), std::string::npos);
  // value_1's row: marked as in alarm, showing 315 at a scale of 0.1
  const std::regex alarm_row(
      "<tr class=\"alarm\" data-key=\"value_1\" data-alarm=\"true\"><td>value_1</td>"
      "<td class=\"number value\">31\\.5 °C</td>");
  EXPECT_TRUE(std::regex_search(d12, alarm_row)) << d12.substr(0, 2000);
  EXPECT_NE(d12.find("data-key=\"value_2\" data-alarm=\"false\""), std::string::npos);
  EXPECT_EQ(d13.find("data-alarm=\"true\""), std::string::npos);
  // every checked channel shows a value
  for (const std::string* card : {&d12, &d13}) {
    const std::regex value("<td class=\"number value\">[0-9]+\\.[0-9] °C</td>");
    const auto n = std::distance(std::sregex_iterator(card->begin(), card->end(), value),
                                 std::sregex_iterator());
    EXPECT_EQ(n, 13);
  }
  EXPECT_NE(dom.find("data-key=\"value_1\">data id 12 value_1 (温度)"), std::string::npos)
      << "the alarm list";
  for (const auto& [name, card] : {std::pair{"12", &d12}, {"13", &d13}}) {
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(*card, m, std::regex("<canvas[^>]*data-drawn-points=\"([0-9]+)\"")))
        << name;
    EXPECT_GT(std::stoi(m[1]), 13 * 50) << "data id " << name << ": an hour of history, drawn";
  }

  const std::string shot =
      (std::filesystem::path(WEB_TEST_OUTPUT_DIR) / "status-page.png").string();
  std::filesystem::remove(shot);
  const test_support::Result picture = chromium(dir, {"--screenshot=" + shot}, url);
  ASSERT_TRUE(picture.exited(0)) << picture.how() << "\n" << picture.err.substr(0, 4000);
  std::ifstream png(shot, std::ios::binary);
  char magic[8] = {};
  png.read(magic, sizeof magic);
  EXPECT_EQ(std::string(magic, sizeof magic), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_GT(std::filesystem::file_size(shot), 20000U);
  if (const char* copy = std::getenv("TQ580_WRITE_SCREENSHOT"); copy != nullptr && *copy != '\0') {
    std::filesystem::copy_file(shot, copy, std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace
