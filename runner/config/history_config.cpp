// The "history" member: its string form, which names the file alone, and its object form.
#include "runner/config/history_config.h"

#include "runner/config/config.h"
#include "runner/config/config_checker.h"

// Reads either form of the member into a HistoryConfig that starts with its default options. A
// plain string sets the file and returns at once; an object must name the file and may override
// each limit, with absent members leaving the defaults in place.
HistoryConfig parse_history(const Json::Value& value, const std::string& file_name) {
  const ConfigChecker check(file_name);
  HistoryConfig history;
  if (value.isString()) {
    history.file = check.string(value, "history");
    return history;
  }
  if (!value.isObject()) {
    check.fail("history", "expected a file name or an object, got " + describe_config_value(value));
  }
  check.only_members(value, "history", {"file", "keep_days", "max_mb", "rollup_keep_days"});
  history.file = check.string(value, "file", "history", true);
  if (const auto* v = check.optional(value, "keep_days")) {
    history.options.keep_days =
        static_cast<int>(check.integer(*v, "history.keep_days", 1, kMaxKeepDays));
  }
  if (const auto* v = check.optional(value, "max_mb")) {
    // Stays unset when the member is absent, which means no cap; 0 is refused, so it cannot be
    // used to switch the cap off.
    history.options.max_mb = check.integer(*v, "history.max_mb", 1, kMaxHistoryMb);
  }
  if (const auto* v = check.optional(value, "rollup_keep_days")) {
    history.options.rollup_keep_days =
        static_cast<int>(check.integer(*v, "history.rollup_keep_days", 1, kMaxKeepDays));
  }
  return history;
}
