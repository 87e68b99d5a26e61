// The history's write-ahead log under readers: a busy writer and continuous long range queries
// through the API's reader keep it under a bound, and once the readers stop it is cut back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runner/history/history.h"
#include "runner/history/history_checkpointer.h"
#include "runner/history/history_query.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kDataId = 12;
constexpr std::size_t kChannels = 13;
constexpr std::uintmax_t kCheckpointBytes = HistoryCheckpointer::kLogPages * 4096ULL;
// What the log may reach: the length at which it is cut back, and as much as a checkpoint's for
// what comes while a cut waits.
constexpr std::uintmax_t kBound = HistoryCheckpointer::kCutPages * 4096ULL + kCheckpointBytes;

// A record of the data id with its words, as the device saves it (109 bytes).
std::string record(std::uint32_t seed) {
  std::string bytes(109, '\0');
  bytes[0] = static_cast<char>(kDataId);
  for (std::size_t i = 4; i < 102; ++i) bytes[i] = static_cast<char>((seed + i) % 251);
  return bytes;
}

std::uintmax_t log_size(const std::string& db) {
  std::error_code ec;
  const auto size = fs::file_size(db + "-wal", ec);
  return ec ? 0 : size;
}

TEST(HistoryLog, StaysBoundedUnderContinuousLongQueriesAndIsCutBackOnceTheyStop) {
  test_support::TempDir dir;
  const std::string db = dir.file("h.sqlite");
  History history(db);
  // enough rows that each query of them reads for a good while
  constexpr std::uint32_t kStored = 200000;
  for (std::uint32_t done = 0; done < kStored;) {
    HistoryBatch batch;
    for (std::size_t i = 0; i < 1000; ++i) {
      batch.records.push_back({kDataId, done, record(done)});
      ++done;
    }
    ASSERT_TRUE(history.save_batch(batch).saved);
  }

  // The writer, as fast as it goes: a record and kKeys alarm counts with long keys a commit, which
  // rewrite the same pages, so that the log takes many pages a commit while the file stays small.
  constexpr int kKeys = 32;
  std::atomic<bool> stop_writer{false}, stop_readers{false};
  std::atomic<std::uint64_t> commits{0}, queries{0}, failures{0};
  std::thread writer([&] {
    for (std::uint32_t n = 0; !stop_writer; ++n) {
      HistoryBatch batch;
      batch.records.push_back({kDataId, kStored + n, record(n)});
      for (int k = 0; k < kKeys; ++k) {
        batch.alarms.push_back(AlarmRow{kDataId, 0, std::string(3000, static_cast<char>('a' + k)),
                                        std::nullopt, 1 + static_cast<int>(n % 5)});
      }
      if (!history.save_batch(batch).saved) ++failures;
      ++commits;
    }
  });
  // The readers: the whole range, again and again, as the status page's plots ask for it.
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      const HistoryReader reader(db);
      std::uint64_t last_rows = 0;
      while (!stop_readers) {
        try {
          const HistoryRange range = reader.query(
              kDataId, 0, std::numeric_limits<std::int32_t>::max() * 1000LL, kChannels, 500);
          // the range only grows, read in short reads or not
          if (range.rows < std::max<std::uint64_t>(last_rows, kStored) || !range.downsampled) {
            ++failures;
          }
          last_rows = range.rows;
          ++queries;
        } catch (const HistoryError&) {
          ++failures;
        }
      }
    });
  }

  // Until the writer has put several times the bound through the log (each commit at least a
  // page for each count), or a minute and a half has passed.
  const std::uint64_t enough = 3 * kBound / (kKeys * 4096);
  std::uintmax_t largest = 0;
  const auto until = Clock::now() + 90s;
  while ((commits < enough || queries < 30) && Clock::now() < until) {
    largest = std::max(largest, log_size(db));
    std::this_thread::sleep_for(5ms);
  }
  const std::uintmax_t with_readers = largest;
  stop_readers = true;
  for (std::thread& t : readers) t.join();
  EXPECT_GE(commits.load(), enough) << "the writer did not get going";
  EXPECT_GE(queries.load(), 30U) << "the readers did not get going";
  EXPECT_LT(with_readers, kBound) << "the log grew to " << with_readers << " bytes under readers";

  // Once they stop, the log is no longer than a checkpoint's again while the writer goes on.
  std::uintmax_t smallest = std::numeric_limits<std::uintmax_t>::max();
  for (const auto again = Clock::now() + 30s;
       smallest > kCheckpointBytes && Clock::now() < again;) {
    smallest = std::min(smallest, log_size(db));
    std::this_thread::sleep_for(2ms);
  }
  stop_writer = true;
  writer.join();
  EXPECT_LE(smallest, kCheckpointBytes) << "the log stayed at " << smallest << " bytes";
  EXPECT_EQ(failures.load(), 0U);
}

}  // namespace
