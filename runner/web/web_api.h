// The web server's JSON API: /api/status from the status board's snapshot and the configuration,
// and /api/history from the history's read-only reader, with its parameters checked.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "runner/history/history_query.h"
#include "runner/web/status_board.h"

struct ApiReply {
  int status = 200;
  std::string body;  // JSON
};

inline constexpr std::size_t kDefaultMaxPoints = 500;
inline constexpr std::size_t kMostMaxPoints = 10000;
// A range longer than this is served from the hourly rollups: raw records over days would be
// hundreds of thousands of rows to read for a plot of a few hundred points.
inline constexpr std::int64_t kRawRangeMs = 48LL * 3600 * 1000;

// {"error": message}
std::string error_json(const std::string& message);

// framing: each line's framing text, by name.
std::string status_json(const StatusBoard& board, const StatusSnapshot& snapshot,
                        const std::map<std::string, std::string>& framing, bool history_kept);

// GET /api/history?data_id=&from=&to=&max_points=: 200, or 400 for a bad parameter, 404 for an
// unknown data id or no history. from and to default to the hour before now_ms. reader may be
// null: no history is kept.
ApiReply history_reply(const Config& config, const HistoryReader* reader,
                       const std::multimap<std::string, std::string>& params, std::int64_t now_ms);
