// The MQTT section: 1,000 simulated units on 50 lines with history, with and without publishing
// every record to a Mosquitto broker the bench starts on 127.0.0.1 (and stops by its pid).
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/e2e_support.h"
#include "tests/support/mqtt_broker.h"
#include "tests/support/mqtt_subscriber.h"

namespace e2e {

namespace {

// The configuration with more top-level members, written as "\"name\":value,".
std::string with_members(const std::string& config, const std::string& members) {
  // Drops the opening brace of config and writes a new one before the members, so config must
  // begin with its brace, with no space ahead of it. The members' trailing comma separates them
  // from what follows: {"a":1} with "b":2, becomes {"b":2,"a":1}.
  return "{" + members + config.substr(1);
}

// Counts through a read-only connection, which can neither create the file nor change it. The
// result is -1 if the file cannot be opened or the query fails, for instance because the table
// does not exist.
std::int64_t outbox_rows(const std::string& history) {
  sqlite3* db = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open_v2(history.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM mqtt_outbox", -1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      n = sqlite3_column_int64(stmt, 0);
    }
    // Does nothing when the statement was never prepared, so the failed path needs no branch of
    // its own.
    sqlite3_finalize(stmt);
  }
  // SQLite can hand out a handle even when opening fails, so the close stands outside the success
  // branch.
  sqlite3_close(db);
  return n;
}

}  // namespace

void mqtt_section(const Options& options, const TempDir& dir, Targets&) {
  constexpr int kLines = 50;
  constexpr int kUnitsPerLine = 20;
  constexpr long kUnits = kLines * kUnitsPerLine;
  const long total = kUnits * options.polls_per_unit;
  mqtt_test::Broker broker(dir.file(""));
  const std::string units = sim_lines_config(kLines, kUnitsPerLine);
  const std::string plain = dir.write("history.json", units);
  const std::string published =
      dir.write("mqtt.json", with_members(units, R"("mqtt":{"host":"127.0.0.1","port":)" +
                                                     std::to_string(broker.port()) +
                                                     R"(,"topic_prefix":"smd/bench"},)"));
  // Every record of a short run reaches a consumer; a wrong broker would only show as a fast row.
  {
    // Subscribed before smdhost starts, so that no record of the run is published ahead of the
    // consumer.
    mqtt_test::Subscriber consumer(broker.port(), {"smd/bench/+/+/record"});
    std::string out;
    const std::vector<std::string> args{
        options.smdhost,         "--config", published, "--cycles", "2", "--json", "--history",
        dir.file("check.sqlite")};
    run_child(args, &out);
    // Two cycles of 1000 units make 2000 messages; the wait ends as soon as they are there, or
    // after 30 s.
    const bool all = consumer.wait_for(
        [](const std::vector<mqtt_test::Message>& m) { return m.size() >= 2 * kUnits; },
        std::chrono::seconds(30));
    // The run's own JSON output must show exactly the same number of records, so a run that polled
    // too little or too much fails too.
    if (!all || occurrences(out, R"({"event":"record")") != 2 * kUnits) {
      throw std::runtime_error("`" + command_text(args) + "` published " +
                               std::to_string(consumer.messages().size()) + " of " +
                               std::to_string(2 * kUnits) + " records");
    }
  }
  // each run on a history of its own, so that none drains another's outbox
  auto runs = std::make_shared<int>(0);
  // Shared pointers, because both programs below count in one sequence and add to one list, which
  // is read again after measure.
  auto mqtt_histories = std::make_shared<std::vector<std::string>>();
  const auto smdhost = [&, runs, mqtt_histories](const std::string& config, bool with_mqtt) {
    // Copies config and with_mqtt, which are parameters of the outer lambda and gone once it
    // returns; options and dir outlive the measurement and are held by reference.
    return [=, &options, &dir](long polls) {
      // The counter advances on every call, so short runs, long runs and repeats all get different
      // file names.
      const std::string history = dir.file("h-" + std::to_string(++*runs) + ".sqlite");
      if (with_mqtt) mqtt_histories->push_back(history);
      // measure counts polls over all units while --cycles counts them for each unit: 1000 polls
      // become 1 cycle, 10000 become 10.
      return std::vector<std::string>{
          options.smdhost, "--config", config, "--cycles", std::to_string(polls / kUnits),
          "--history",     history};
    };
  };
  // The order matters: the first program is the row without MQTT, which the ratios below divide
  // by.
  const std::vector<Steady> measured =
      measure({smdhost(plain, false), smdhost(published, true)}, kUnits, total, options.repeat);
  std::int64_t left = 0;
  // Keeps the largest number left by a single run, not the sum over the runs.
  for (const std::string& h : *mqtt_histories) left = std::max(left, outbox_rows(h));
  const Steady& a = measured[0];
  const Steady& b = measured[1];
  std::printf(
      "\nMQTT: %d lines of %d simulated units (115200 baud, unpaced) with history, %ld polls\n",
      kLines, kUnitsPerLine, total);
  std::printf("  %-34s %6s %10s %12s %9s %10s %9s %8s\n", "run", "polls", "records/s", "CPU us/rec",
              "range", "x records", "x CPU", "RSS MiB");
  const auto row = [&](const char* name, const Steady& s) {
    std::printf("  %-34s %6ld %10.1f %12.1f %9s %10.3f %9.3f %8.1f\n", name, s.polls,
                s.polls_per_s(), s.cpu_us_per_poll(), s.cpu_range().c_str(),
                s.polls_per_s() / a.polls_per_s(), s.cpu_us_per_poll() / a.cpu_us_per_poll(),
                static_cast<double>(s.max_rss_kib) / 1024.0);
  };
  row("history, no MQTT", a);
  row("history + MQTT QoS 1, local broker", b);
  std::printf(
      "  notes: every poll is a record; x records and x CPU are against the row without MQTT.\n"
      "  smdhost's CPU only (the broker is a process of its own); the median of %d pairs of a\n"
      "  run of %ld polls a unit minus a run of one; each run ends once the broker has\n"
      "  acknowledged what it was sent (at most %lld messages were left in an outbox: sent at\n"
      "  the next start).\n",
      options.repeat, options.polls_per_unit, static_cast<long long>(left));
}

}  // namespace e2e
