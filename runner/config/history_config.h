// The "history" member of smdhost's configuration: the file, as a string or as an object that
// also says how long raw records and hourly rollups are kept and how large the file may grow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <json/value.h>

// How long the history keeps what it holds, and its cap.
struct HistoryOptions {
  // Raw records older than this many days go.
  int keep_days = 30;
  // The most the database may take, in MiB; none: no cap.
  std::optional<std::int64_t> max_mb;
  // The hourly rollups older than this many days go.
  int rollup_keep_days = 3650;
};

inline constexpr int kMaxKeepDays = 36500;
inline constexpr std::int64_t kMaxHistoryMb = 1024 * 1024;

// The history's file as written, and its options.
struct HistoryConfig {
  std::string file;
  HistoryOptions options;
};

// Checks the "history" member of file_name: a file name, or {"file", "keep_days", "max_mb",
// "rollup_keep_days"}; throws ConfigError ("smdhost: FILE: history.keep_days: ...").
HistoryConfig parse_history(const Json::Value& value, const std::string& file_name);
