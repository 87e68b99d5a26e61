// The status page at 200 simulated units with an hour of history, loaded in a real headless
// Chromium: when every plot on screen has its points, what the page moved in its first 20 s and
// in the 20 s after, its element count and height, and what a reload moved. --smdhost takes
// another build's program, to compare.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/devtools_browser.h"
#include "tests/support/page_at_scale.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kLines = 10;
// Units on each line, so the page shows 10 * 20 = 200.
constexpr int kUnits = 20;
constexpr auto kWindow = 20s;

struct Moved {
  double bytes = 0;
  std::size_t requests = 0;
};

// Adds up the responses the browser holds for the session. The caller sets where a window begins
// by calling forget_responses; without that call, earlier traffic is counted again.
Moved moved(test_support::DevtoolsBrowser& browser, const std::string& session) {
  Moved m;
  for (const auto& r : browser.responses(session)) {
    m.bytes += r.bytes;
    ++m.requests;
  }
  return m;
}

// The page's address from smdhost's standard error.
std::string page_url(test_support::Child& smdhost) {
  static const std::regex kAddress("status page at (http://[^\\s]+)");
  // Skips other output until a line carries the address. The 60 s limit applies to each line, not
  // to the whole wait.
  for (;;) {
    const auto line = smdhost.err_line(60s);
    if (!line) throw std::runtime_error("smdhost printed no page address: " + smdhost.err());
    std::smatch m;
    if (std::regex_search(*line, m, kAddress)) return m[1];
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = SMDHOST_PROGRAM;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A --smdhost without a path after it fails this test and ends in the usage message, with
    // status 2.
    if (arg == "--smdhost" && i + 1 < argc) {
      program = argv[++i];
    } else {
      std::fprintf(stderr, "usage: tq580_page_bench [--smdhost PATH]\n");
      return 2;
    }
  }
  try {
    test_support::TempDir dir;
    // Seeded before smdhost starts, so the hour of history is already in the file when the program
    // opens it.
    if (!test_support::seed_page_history(dir.file("h.sqlite"), kLines, kUnits)) {
      throw std::runtime_error("cannot seed " + dir.file("h.sqlite"));
    }
    const std::string config =
        dir.write("c.json", test_support::page_scale_config(kLines, kUnits, "h.sqlite", 5));
    test_support::ChildOptions options;
    options.argv = {program, "--config", config};
    // Standard output is discarded; the address that page_url looks for comes on standard error.
    options.out = test_support::Stdio::null;
    test_support::Child smdhost(options);
    const std::string url = page_url(smdhost);
    test_support::DevtoolsBrowser browser((dir.path() / "profile").string());
    const std::string session = browser.open_tab(1100, 980);

    // Taken before the navigation, so the drawing time includes loading the page.
    const auto start = Clock::now();
    browser.navigate(session, url);
    double drawn_s = -1;
    Json::Value figures;
    // Runs for the full 20 s even after the plots are drawn, so that the first traffic window has
    // a fixed length.
    while (Clock::now() - start < kWindow) {
      try {
        // Throws as long as there is no document to evaluate in; the loop then tries again at
        // once, until the window ends.
        figures = browser.evaluate(session, test_support::kPageFigures);
      } catch (const std::runtime_error&) {
        continue;  // no document yet
      }
      // At least one plot must be visible, or an empty page with 0 of 0 drawn would count as
      // finished. The test for a negative drawn_s keeps the first moment at which it held.
      if (drawn_s < 0 && figures["visible"].asInt() > 0 &&
          figures["drawn"].asInt() == figures["visible"].asInt()) {
        drawn_s = std::chrono::duration<double>(Clock::now() - start).count();
      }
      std::this_thread::sleep_for(50ms);
    }
    const Moved first = moved(browser, session);
    // Cleared after the first sum is taken, so the next sum holds only the second window.
    browser.forget_responses(session);
    // Measured from the start rather than from here, so the time spent on the calls above does not
    // push the end beyond 40 s.
    std::this_thread::sleep_until(start + 2 * kWindow);
    const Moved steady = moved(browser, session);
    // Replaces the figures of the loop: the plots, elements and height reported below are those of
    // the page after 40 s, before the reload.
    figures = browser.evaluate(session, test_support::kPageFigures);
    // Cleared once more, so that the reload is counted from zero.
    browser.forget_responses(session);
    const auto reload = Clock::now();
    browser.call("Page.reload", {}, session);
    std::this_thread::sleep_until(reload + 5s);
    const Moved again = moved(browser, session);

    std::printf(
        "Status page: %d simulated units with an hour of history, headless Chromium at "
        "1100x980, on %u cores\n",
        kLines * kUnits, std::thread::hardware_concurrency());
    std::printf("  %-52s %12s\n", "figure", "value");
    // Still negative if the plots on screen were not all drawn at any check within the first
    // window.
    if (drawn_s < 0) {
      std::printf("  %-52s %12s\n", "every plot on screen drawn (s after navigating)", "never");
    } else {
      std::printf("  %-52s %12.2f\n", "every plot on screen drawn (s after navigating)", drawn_s);
    }
    std::printf("  %-52s %12d\n", "plots on screen", figures["visible"].asInt());
    std::printf("  %-52s %12.3f\n", "MB moved in the first 20 s", first.bytes / 1e6);
    std::printf("  %-52s %12zu\n", "requests in the first 20 s", first.requests);
    std::printf("  %-52s %12.3f\n", "MB moved in the next 20 s", steady.bytes / 1e6);
    std::printf("  %-52s %12zu\n", "requests in the next 20 s", steady.requests);
    std::printf("  %-52s %12.3f\n", "MB moved by a reload, its first 5 s", again.bytes / 1e6);
    std::printf("  %-52s %12d\n", "elements", figures["nodes"].asInt());
    std::printf("  %-52s %12d\n", "page height (px)", figures["height"].asInt());
    std::printf(
        "  notes: bytes are what Chromium received for each response (headers and body as\n"
        "  sent, compressed or not); smdhost: %s\n",
        program.c_str());
  } catch (const std::exception& e) {
    // Status 1 means that the measurement itself failed; the figures are judged against no target.
    std::fprintf(stderr, "tq580_page_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
