// What a long plot costs: /api/history of a running smdhost for the last year of one unit, served
// from the hourly rollups, against the last hour served from the raw records, on a history of a
// year of records every 5 minutes written through the history's own saves and rollups.
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "runner/history/history.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kDataId = 12;
constexpr std::int64_t kStep = 300;  // seconds between records
// 366 days, one more than the year requested below, so the start of that request falls inside the
// filled history.
constexpr std::int64_t kYear = 366LL * 24 * 3600;
constexpr int kRequests = 20;

// Builds a 109-byte record: the data id in bytes 0 to 3, then 13 words of two bytes from offset 4,
// both in the machine's byte order, and zeros after them. Each word stays within 200 to 299 and
// changes from record to record at its own pace: at step 7 the third word (c = 2) is 200 + 7 * 3 %
// 100 = 221.
std::string record_at(std::int64_t t) {
  std::string bytes(109, '\0');
  std::memcpy(&bytes[0], &kDataId, 4);
  for (int c = 0; c < 13; ++c) {
    const auto word = static_cast<std::uint16_t>(200 + (t / kStep * (c + 1)) % 100);
    std::memcpy(&bytes[4 + 2 * static_cast<std::size_t>(c)], &word, 2);
  }
  return bytes;
}

std::string iso(std::int64_t t) {
  char buf[32];
  const std::time_t tt = t;
  std::tm tm{};
  // UTC, because the format ends in a literal Z.
  gmtime_r(&tt, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

struct Timed {
  double median_ms = 0, max_ms = 0;
  std::size_t bytes = 0;
  std::string source;
};

// Sends the same request kRequests times, one after another; one failed reply ends the whole bench
// by exception. The size and source kept are those of the last reply.
Timed time_requests(httplib::Client& client, const std::string& path) {
  std::vector<double> ms;
  Timed t;
  for (int i = 0; i < kRequests; ++i) {
    const auto start = Clock::now();
    const auto reply = client.Get(path);
    // The clock is read before the reply is checked and searched, so that work is not part of the
    // figure.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!reply || reply->status != 200) throw std::runtime_error("no 200 for " + path);
    t.bytes = reply->body.size();
    std::smatch m;
    if (std::regex_search(reply->body, m, std::regex(R"re("source":"([a-z+]+)")re")))
      t.source = m[1];
  }
  std::sort(ms.begin(), ms.end());
  // With 20 samples this is index 10, the upper of the two middle values.
  t.median_ms = ms[ms.size() / 2];
  t.max_ms = ms.back();
  return t;
}

}  // namespace

int main() {
  try {
    test_support::TempDir dir;
    const std::string db = dir.file("h.sqlite");
    const std::int64_t now = std::time(nullptr);
    const auto fill_start = Clock::now();
    {
      // The enclosing block closes the history before the fill time is taken and before smdhost
      // opens the same file.
      History history(db);
      history.roll_up({{kDataId, 13, 0.1, "°C", {}}});
      HistoryBatch batch;
      // The year is a whole number of steps, so this writes 105408 records, the last of them 300 s
      // before now.
      for (std::int64_t t = now - kYear; t < now - 60; t += kStep) {
        batch.records.push_back({kDataId, t, record_at(t)});
        if (batch.records.size() == 1000) {
          if (!history.save_batch(std::move(batch)).saved) throw std::runtime_error("not saved");
          // A moved-from batch has no guaranteed content, so it is reset before it is filled
          // again.
          batch = {};
        }
      }
      // Saves the remainder that never reached 1000: 408 records.
      if (!history.save_batch(std::move(batch)).saved) throw std::runtime_error("not saved");
    }
    const double fill_s = std::chrono::duration<double>(Clock::now() - fill_start).count();
    // The poll interval is a whole day, which keeps polling from competing with the timed
    // requests. Port 0 lets the system choose a free port.
    const std::string config = dir.write("c.json", R"({
      "history": "h.sqlite",
      "lines": {"sim": {"port": "sim", "timeout_ms": 100}},
      "devices": [{"type": "tq580", "line": "sim", "slave": 1, "data_id": 12,
                   "poll_interval_ms": 86400000, "scale": 0.1, "unit": "°C"}],
      "http": {"listen": "127.0.0.1:0"}
    })");
    test_support::Child smdhost({SMDHOST_PROGRAM, "--config", config});
    std::string port;
    // The chosen port is known only from smdhost's standard error, so lines are read until one
    // holds the address; if the lines end first, the bench fails.
    while (port.empty()) {
      const auto line = smdhost.err_line();
      if (!line) throw std::runtime_error("smdhost did not start: " + smdhost.err());
      std::smatch m;
      if (std::regex_search(*line, m, std::regex(R"(status page at http://127\.0\.0\.1:(\d+)/)"))) {
        port = m[1];
      }
    }
    httplib::Client client("127.0.0.1", std::stoi(port));
    client.set_read_timeout(10, 0);
    const std::string base = "/api/history?data_id=12&to=" + iso(now);
    const Timed year = time_requests(client, base + "&from=" + iso(now - 365LL * 86400));
    const Timed year_wide =
        time_requests(client, base + "&from=" + iso(now - 365LL * 86400) + "&max_points=10000");
    const Timed hour = time_requests(client, base + "&from=" + iso(now - 3600));
    ::kill(smdhost.pid(), SIGTERM);
    smdhost.finish();

    std::printf(
        "history: a year of one unit, a record every %lld s (%lld records, filled in %.1f s)\n",
        static_cast<long long>(kStep), static_cast<long long>(kYear / kStep), fill_s);
    const auto row = [](const char* what, const Timed& t) {
      std::printf("  %-46s %7.1f ms median, %7.1f ms max, %8zu bytes, source %s\n", what,
                  t.median_ms, t.max_ms, t.bytes, t.source.c_str());
    };
    row("/api/history, 1 year (500 points)", year);
    row("/api/history, 1 year (10000 points)", year_wide);
    row("/api/history, 1 hour (raw)", hour);
    // Speed alone is not enough: the reply must also name the rollups as its source. The exit
    // status is 0 when met, 1 when not, and 2 after an exception.
    const bool met = year.median_ms < 100 && year.source == "rollups";
    std::printf("  1 year against 1 hour: %.1f times; target: 1 year under 100 ms (median): %s\n",
                year.median_ms / hour.median_ms, met ? "met" : "NOT MET");
    return met ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tq580_history_bench: %s\n", e.what());
    return 2;
  }
}
