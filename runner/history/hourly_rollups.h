// The hourly rollups of the history: for each checked channel of each device, one row an hour
// with the count, lowest, highest and mean of its scaled value, kept inside the history's own
// transactions, and what each device's channels are (scale, unit, signal name) for readers that
// have only the file.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runner/history/sqlite_handles.h"

struct RecordRow;

// What a device's records hold for the rollups and the readers of the file: the channels
// value_1 ... value_N are its record's first N register words, shown as word × scale.
struct ChannelSet {
  std::uint32_t data_id = 0;
  std::size_t channels = 0;
  double scale = 1.0;
  std::string unit;
  std::vector<std::string> signal_names;  // by channel; empty where the settings give none
};

// A channel's value as shown and rolled up: the word times the scale, as a float, as every
// event shows it.
inline float scaled_value(std::uint16_t word, double scale) {
  return scale == 1.0 ? static_cast<float>(word)
                      : static_cast<float>(static_cast<double>(word) * scale);
}

// The register words of a saved tq580 record; false for a record of another size.
bool record_words(const void* blob, std::size_t size, std::size_t channels,
                  std::vector<std::uint16_t>& words);

class HourlyRollups {
 public:
  static constexpr std::int64_t kHour = 3600;
  // An hour closes once a record stamped this long past its end is saved: a record polled just
  // before the hour's end may still be on its way to the writer.
  static constexpr std::int64_t kCloseAfter = 10;
  // The most old rollup rows one transaction removes, so that a shortened keep never holds a
  // commit up for long.
  static constexpr int kPruneBatch = 1000;
  static constexpr int kDefaultKeepDays = 3650;

  HourlyRollups(std::vector<ChannelSet> sets, int keep_days);

  // After a failure the rollups are taken up again from the raw records this much later, so that
  // a part of the file that keeps failing costs a commit one try a minute.
  static constexpr std::chrono::seconds kRetryAfter{60};

  // Inside a transaction on a file just opened: describes the channels, writes the hours that
  // closed while no smdhost ran from the raw records, and takes up the open ones. An rc other
  // than SQLITE_DONE is its failure; then failed.
  int open(sqlite3* db);
  // Inside a batch's transaction, after its records: adds them, writes the hours they close and
  // removes rollups past the keep; on a file not yet taken up (or after a failure, once it is
  // time), takes it up first, which counts the batch's records from the file. An rc other than
  // SQLITE_DONE is its failure; then failed.
  int add(sqlite3* db, const std::vector<RecordRow>& records);
  // What add or open wrote is rolled back (they failed, or the transaction did): the open hours
  // in memory no longer match the file, so they are taken up again from the raw records after
  // kRetryAfter; a failure is rare, and keeping what each batch changed to undo it would cost
  // every commit.
  void failed();
  // A file was opened at the path: taken up at the next add.
  void reopened();

 private:
  struct Open {
    bool open = false;
    std::int64_t hour = 0;
    std::int64_t count = 0;
    std::vector<double> low, high, sum;
  };
  struct Device {
    ChannelSet set;
    Open hour;
  };

  // Adds one record's words at time t; writes what it closes.
  int add_record(Device& device, std::int64_t t, const std::vector<std::uint16_t>& words);
  // Writes the hour's rows, merged into rows already there (a record stamped after its hour
  // closed, when the clock went back).
  int write(const Device& device, const Open& hour);
  int close_passed();
  int prune();

  std::map<std::uint32_t, Device> devices_;
  int keep_days_;
  sqlite3* db_ = nullptr;  // while taken up
  std::chrono::steady_clock::time_point retry_at_{};
  Statement upsert_, prune_;
  std::int64_t newest_ = 0;        // the latest record time seen
  std::int64_t pruned_hour_ = -1;  // the hour of newest_ at the last prune that found no more
  std::vector<std::uint16_t> words_;
};
