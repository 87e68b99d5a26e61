// The status page at a few hundred units, shared by its browser test and its benchmark: smdhost's
// configuration of simulated lines with a web server and a history, the history seeded with an
// hour of records for every unit, and what the page shows read from it in the browser.
#pragma once

#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "runner/history/history.h"

namespace test_support {

// Data ids are line * 1000 + slave; lines are l1, l2, ...
inline std::uint32_t page_data_id(int line, int slave) {
  return static_cast<std::uint32_t>(line * 1000 + slave);
}

// Units polled once a second on `lines` simulated lines; the unit silent_slave of line 2 falls
// silent at its third cycle (0: none).
inline std::string page_scale_config(int lines, int units, const std::string& history,
                                     int silent_slave) {
  std::string text = R"({"history":")" + history + R"(","lines":{)";
  for (int l = 1; l <= lines; ++l) {
    text += (l > 1 ? "," : "") + std::string(R"("l)") + std::to_string(l) +
            R"(":{"port":"sim","baud":115200,"timeout_ms":100)";
    if (l == 2 && silent_slave > 0) {
      text += R"(,"sim":{"faults":[{"slave":)" + std::to_string(silent_slave) +
              R"(,"fault":"silent","from_cycle":3}]})";
    }
    text += "}";
  }
  text += R"(},"devices":[)";
  for (int l = 1; l <= lines; ++l) {
    for (int u = 1; u <= units; ++u) {
      text += (l > 1 || u > 1 ? "," : "") + std::string(R"({"type":"tq580","line":"l)") +
              std::to_string(l) + R"(","slave":)" + std::to_string(u) + R"(,"data_id":)" +
              std::to_string(page_data_id(l, u)) + R"(,"poll_interval_ms":1000})";
    }
  }
  return text + R"(],"http":{"listen":"127.0.0.1:0","channels":[{"scale":0.1,"unit":"°C"}]}})";
}

// An hour of records ten seconds apart for every unit, ending a minute ago; false when the history
// refused them.
inline bool seed_page_history(const std::string& path, int lines, int units) {
  HistoryBatch rows;
  const std::int64_t now = std::time(nullptr);
  for (int l = 1; l <= lines; ++l) {
    for (int u = 1; u <= units; ++u) {
      const std::uint32_t id = page_data_id(l, u);
      for (int step = 360; step >= 6; --step) {
        std::string r(109, '\0');
        for (int b = 0; b < 4; ++b)
          r[static_cast<std::size_t>(b)] = static_cast<char>(id >> (8 * b));
        for (std::size_t w = 0; w < 49; ++w) {
          const double wave = std::sin((step + 7.0 * static_cast<double>(w) + u) / 30.0);
          const int v =
              225 + 4 * static_cast<int>(w % 13) + static_cast<int>(std::lround(12 * wave));
          r[4 + 2 * w] = static_cast<char>(v & 0xFF);
          r[5 + 2 * w] = static_cast<char>(v >> 8);
        }
        rows.records.push_back({id, now - 10 * step, r});
      }
    }
  }
  return History(path).save_batch(rows).saved;
}

// A script for the page: its plots on screen (canvases inside the viewport, of open cards) and
// how many of them have drawn points, the page's element count and height.
inline const char* kPageFigures = R"((() => {
  const plots = [...document.querySelectorAll("canvas")].filter(c => {
    const r = c.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && r.bottom > 0 && r.top < innerHeight;
  });
  return {visible: plots.length,
          drawn: plots.filter(c => Number(c.dataset.drawnPoints) > 0).length,
          nodes: document.getElementsByTagName("*").length,
          height: document.documentElement.scrollHeight,
          width: document.documentElement.scrollWidth};
})())";

}  // namespace test_support
