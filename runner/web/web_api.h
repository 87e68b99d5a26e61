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

// GET /api/status[?since=CURSOR]. Every answer has a "cursor", "RUN-COUNT": this run's id (run)
// and the board's count of device changes. With since from an earlier answer of this run, the
// devices are only those changed after it ("full": false); a cursor of another run, or one ahead
// of the board, gets every device ("full": true), so that a client never keeps a state it missed.
// 400 for another parameter or a since that is no cursor. framing: each line's, by name.
ApiReply status_reply(const StatusBoard& board, const StatusSnapshot& snapshot,
                      const std::map<std::string, std::string>& framing, bool history_kept,
                      const std::string& run,
                      const std::multimap<std::string, std::string>& params);

// GET /api/history?data_id=&from=&to=&max_points=: 200, or 400 for a bad parameter, 404 for an
// unknown data id or no history. from and to default to the hour before now_ms. reader may be
// null: no history is kept.
ApiReply history_reply(const Config& config, const HistoryReader* reader,
                       const std::multimap<std::string, std::string>& params, std::int64_t now_ms);
