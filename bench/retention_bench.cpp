// The retention section: 1,000 simulated units on 50 lines with history, polled while a sweep of
// 1,000,000 old records runs, against the same with nothing to sweep; and the bytes a record
// takes and a 60-day fill's file with and without retention.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/e2e_support.h"
#include "runner/history/history.h"
#include "runner/history/history_retention.h"
#include "runner/history/history_writer.h"

namespace e2e {

namespace {

constexpr std::int64_t kDay = 24 * 60 * 60;

std::string record_of(std::uint32_t data_id, std::int64_t n) {
  std::string record(109, '\0');
  for (int b = 0; b < 4; ++b)
    record[static_cast<std::size_t>(b)] = static_cast<char>(data_id >> (8 * b));
  for (std::size_t w = 0; w < 49; ++w) {
    const auto v = static_cast<std::uint16_t>(200 + (n + static_cast<std::int64_t>(w)) % 100);
    record[4 + 2 * w] = static_cast<char>(v & 0xFF);
    record[5 + 2 * w] = static_cast<char>(v >> 8);
  }
  return record;
}

// Writes records through the history's writer: for each of the data ids, one every `every`
// seconds from `from` for `count` records; a writer a part, so that the queue stays small.
void fill(const std::string& path, const std::vector<std::uint32_t>& ids, std::int64_t from,
          std::int64_t every, std::int64_t count) {
  constexpr std::int64_t kPart = 20000;
  History history(path);
  const std::int64_t step = kPart / static_cast<std::int64_t>(ids.size()) + 1;
  for (std::int64_t part = 0; part < count; part += step) {
    HistoryWriter writer(history, [](CommittedReports) {});
    for (std::int64_t n = part; n < count && n < part + step; ++n) {
      for (const std::uint32_t id : ids) {
        CallReport call;
        call.row = RecordRow{id, from + n * every, record_of(id, n)};
        writer.queue(std::move(call));
      }
    }
  }
}

std::int64_t query(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  std::int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    value = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return value;
}

double mib(std::int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The history's data ids of sim_lines_config(50, 20).
std::vector<std::uint32_t> scale_ids() {
  std::vector<std::uint32_t> ids;
  for (std::uint32_t l = 1; l <= 50; ++l) {
    for (std::uint32_t u = 1; u <= 20; ++u) ids.push_back(l * 1000 + u);
  }
  return ids;
}

}  // namespace

void retention_section(const Options& options, const TempDir& dir, Targets& targets) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));

  // A 60-day fill of 10 units at one record a minute, through the writer, then swept with the
  // default keep_days.
  const std::string sixty = dir.file("sixty-days.sqlite");
  const std::vector<std::uint32_t> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  fill(sixty, ten, now - 60 * kDay, 60, 60 * 24 * 60);
  const std::int64_t records = query(sixty, "SELECT count(*) FROM records");
  const std::int64_t filled = static_cast<std::int64_t>(std::filesystem::file_size(sixty));
  HistoryRetention::Swept swept;
  {
    History history(sixty);
    HistoryRetention retention(history, sixty, {30, std::nullopt}, {});
    swept = retention.sweep(now);
  }
  const std::int64_t kept = static_cast<std::int64_t>(std::filesystem::file_size(sixty));
  const double per_record = static_cast<double>(filled) / static_cast<double>(records);
  std::printf("\nRetention: the history's file\n");
  std::printf("  %-58s %12.1f\n", "bytes a record (file / records, 60-day fill)", per_record);
  std::printf("  %-58s %12.1f\n", "60 days of 10 units at 1 a minute, without retention, MiB",
              mib(filled));
  std::printf("  %-58s %12.1f\n", "the same swept with keep_days 30, MiB", mib(kept));
  std::printf("  %-58s %12lld\n", "records removed by the sweep",
              static_cast<long long>(swept.old_records));
  std::printf("  %-58s %12.1f\n", "10 units at 1 a second, 30 days kept (the defaults), GiB",
              per_record * 10 * 30 * static_cast<double>(kDay) / (1024.0 * 1024.0 * 1024.0));

  // 1,000 units polling while 1,000,000 records of 60 days back are swept, against the same
  // with a keep_days that leaves them all; each run starts from a copy of the same file.
  constexpr int kUnits = 1000;
  const long total = kUnits * options.polls_per_unit;
  const std::string old = dir.file("million-old.sqlite");
  fill(old, scale_ids(), now - 61 * kDay, 1, 1000);
  const std::string lines = sim_lines_config(50, 20);
  const std::string body = lines.substr(1);
  const std::string history = dir.file("retention-history.sqlite");
  const std::string sweeping = dir.write(
      "sweeping.json", "{\"history\":{\"file\":\"" + history + "\",\"keep_days\":30}," + body);
  const std::string keeping = dir.write(
      "keeping.json", "{\"history\":{\"file\":\"" + history + "\",\"keep_days\":36500}," + body);
  const auto smdhost = [&](const std::string& config) {
    return [=, &options](long polls) {
      for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(history + suffix);
      std::filesystem::copy_file(old, history, std::filesystem::copy_options::overwrite_existing);
      // on the disk before the run, so that no sync of the run pays for the copy
      const int fd = ::open(history.c_str(), O_RDONLY);
      if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error(history + ": cannot sync the copy");
      ::close(fd);
      return std::vector<std::string>{options.smdhost, "--config", config, "--cycles",
                                      std::to_string(polls / kUnits)};
    };
  };
  const std::vector<Steady> runs =
      measure({smdhost(keeping), smdhost(sweeping)}, kUnits, total, options.repeat);
  const std::int64_t left = query(
      history,
      ("SELECT count(*) FROM records WHERE time < " + std::to_string(now - 30 * kDay)).c_str());
  if (left < 0) throw std::runtime_error(history + ": cannot count its old records");
  std::printf("\n  %-44s %6s %9s %7s %12s\n", "1,000 units on 50 lines, with history", "polls",
              "polls/s", "x keep", "CPU us/poll");
  const auto row = [&](const char* name, const Steady& s) {
    std::printf("  %-44s %6ld %9.1f %7.3f %12.1f\n", name, s.polls, s.polls_per_s(),
                s.polls_per_s() / runs[0].polls_per_s(), s.cpu_us_per_poll());
  };
  row("1,000,000 old records kept (keep_days 36500)", runs[0]);
  row("the same swept (keep_days 30)", runs[1]);
  std::printf(
      "  notes: each run starts from a copy of one file of 1,000,000 records 61 days old; the\n"
      "  last long run of %.1f s swept %lld of them (the sweep ran through it); medians of %d\n"
      "  pairs.\n",
      runs[1].wall_s, static_cast<long long>(1000000 - left), options.repeat);
  targets.add("1,000 units, polls a second while a sweep runs, x without",
              runs[1].polls_per_s() / runs[0].polls_per_s(), 0.95, false);
}

}  // namespace e2e
