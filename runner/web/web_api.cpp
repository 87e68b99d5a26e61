// Building the API's JSON: lines, devices with their channels and alarms, and counters for the
// status; a device's channels as series for the history. Parameters from a request are checked
// one by one and a bad one named in the 400 reply; nothing from a request reaches SQL as text.
#include "runner/web/web_api.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <optional>

#include "runner/history/history.h"
#include "runner/history/hourly_rollups.h"
#include "runner/web/json_text.h"
#include "runner/web/rfc3339.h"

namespace {

constexpr std::size_t kQuoteLimit = 40;

// A parameter's value as a message quotes it: cut, and as JSON will escape it.
std::string quoted(const std::string& value) {
  std::string cut = value.substr(0, kQuoteLimit);
  // Looks at the first byte left out: if it continues a character, the cut has split one, so bytes
  // are dropped until the cut falls between characters. With 39 ASCII letters and then a two-byte
  // letter, the cut at 40 goes back to 39.
  while (!cut.empty() && cut.size() < value.size() &&
         (static_cast<unsigned char>(value[cut.size()]) & 0xC0) == 0x80) {
    cut.pop_back();  // never end inside a UTF-8 sequence
  }
  return "\"" + cut + (cut.size() < value.size() ? "...\"" : "\"");
}

ApiReply bad_request(const std::string& message) { return {400, error_json(message)}; }

// Reads plain decimal digits up to most; signs, spaces and empty text give none, leading zeros
// pass. most must be at least 9, or most - digit could wrap below zero.
std::optional<std::uint64_t> parse_unsigned(const std::string& text, std::uint64_t most) {
  // 20 digits are as many as the largest 64-bit number has.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so n can't overflow. With most 4294967295 and n 429496729, a next
    // digit 5 passes, since (most - 5) / 10 is 429496729, but 6 gives 429496728 and is refused.
    if (n > (most - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

void put_threshold(JsonText& j, const DeviceConfig& device, const std::string& key) {
  const auto found = device.thresholds.find(key);
  // A threshold of level 0 or below is shown as none, just like a missing one.
  if (found == device.thresholds.end() || found->second.level <= 0) {
    j.null();
    return;
  }
  j.begin_object().member("level", found->second.level).member("value", found->second.value);
  j.end_object();
}

// Writes into an object the caller has opened and will close, so that the status reply can put the
// device and its data id in front for the common alarm list.
void put_alarm(JsonText& j, const ChannelDisplay& display, const std::string& key,
               const ActiveAlarmStatus& alarm) {
  j.member("key", key).member("description", alarm.description).member("value", alarm.value);
  j.member("threshold", alarm.threshold).member("level", alarm.level);
  j.member("scale", display.scale).member("unit", display.unit);
  j.key("since");
  if (alarm.since.empty())
    j.null();
  else
    j.string(alarm.since);
}

// now must be the time the snapshot was taken, not the time of writing, so that all ages in one
// reply refer to the same moment.
void put_device(JsonText& j, const HttpConfig& http, const DeviceConfig& d, const DeviceStatus& s,
                std::chrono::system_clock::time_point now) {
  j.begin_object();
  j.member("device", static_cast<std::uint64_t>(d.index)).member("type", d.type);
  j.member("line", d.line).member("slave", d.slave).member("data_id", d.data_id);
  j.member("poll_interval_ms", d.poll_interval_ms);
  j.member("link", link_name(s.link)).member("polls", s.polls);
  // Each counted poll has one result, so whatever isn't ok is an error. This includes the failed
  // probes of an offline device.
  j.member("errors", s.polls - s.results[static_cast<std::size_t>(PollResult::ok)]);
  j.key("last_error");
  if (s.last_error)
    j.string(fault_text(*s.last_error));
  else
    j.null();
  j.key("record");
  if (!s.has_record) {
    j.null();
  } else {
    const double age = std::chrono::duration<double>(now - s.received).count();
    j.begin_object().member("time", s.record_time);
    // Rounded to milliseconds: 1.23456 s becomes 1235 / 1000 = 1.235.
    j.member("age_s", std::round(age * 1000) / 1000).member("restored", s.record_restored);
    j.end_object();
  }
  j.key("channels").begin_array();
  // Null until the device's first record, which leaves the array empty.
  if (s.channel_keys) {
    const auto& keys = *s.channel_keys;
    for (std::size_t c = 0; c < keys.size() && c < s.channel_values.size(); ++c) {
      const ChannelDisplay display = http.display_of(d.data_id, keys[c]);
      j.begin_object().member("key", keys[c]).member("value", s.channel_values[c]);
      j.member("scale", display.scale).member("unit", display.unit);
      j.key("threshold");
      put_threshold(j, d, keys[c]);
      j.member("alarm", s.alarms.count(keys[c]) != 0).end_object();
    }
  }
  j.end_array();
  j.key("alarms").begin_array();
  // Listed apart from the channels, because an alarm restored at start can stand before any record
  // has brought its channel.
  for (const auto& [key, alarm] : s.alarms) {
    j.begin_object();
    put_alarm(j, http.display_of(d.data_id, key), key, alarm);
    j.end_object();
  }
  j.end_array();
  j.end_object();
}

// The rollups hold values times the device's scale; a reply's values stay in raw units, which
// the page scales by the channel's display.
void in_raw_units(HistoryRange& range, double scale) {
  // Divided as double and narrowed at the end, to lose less in rounding: with scale 0.1, a stored
  // 23.5 becomes 235. The scale must not be 0.
  const auto raw = [scale](float v) { return static_cast<float>(static_cast<double>(v) / scale); };
  for (HistorySeries& s : range.series) {
    for (auto* values : {&s.values, &s.low, &s.high}) {
      for (float& v : *values) v = raw(v);
    }
  }
}

// Only the points of the hours that end before t.
void keep_before(HistorySeries& s, std::int64_t t) {
  // Relies on points in rising time order, each stamped with the start of its hour. For t = 10:20
  // the 09:00 point ends at 10:00 and stays; the 10:00 point ends at 11:00 and goes, with
  // everything after it. All five vectors are cut to the same length, as they are read side by
  // side.
  std::size_t n = 0;
  while (n < s.t_ms.size() && s.t_ms[n] + HourlyRollups::kHour * 1000 <= t) ++n;
  s.t_ms.resize(n);
  s.values.resize(n);
  s.low.resize(n);
  s.high.resize(n);
  s.counts.resize(n);
}

}  // namespace

std::string error_json(const std::string& message) {
  JsonText j;
  j.begin_object().member("error", message).end_object();
  return j.take();
}

// Answers with the whole state or, given a cursor of this run, with just the devices changed
// since. Lines, alarms and counters are sent in full either way. The cursor is the run, a dash and
// the snapshot's change count.
ApiReply status_reply(const StatusBoard& board, const StatusSnapshot& snapshot,
                      const std::map<std::string, std::string>& framing, bool history_kept,
                      const std::string& run,
                      const std::multimap<std::string, std::string>& params) {
  std::optional<std::uint64_t> since;
  for (const auto& [name, value] : params) {
    if (name != "since")
      return bad_request("unknown parameter " + quoted(name) + "; expected since");
    if (params.count(name) > 1) return bad_request("since: given more than once");
    // Split at the last dash, since the run may contain dashes itself: "a-b-57" is run "a-b" and
    // count 57.
    const auto dash = value.rfind('-');
    const auto count = dash == std::string::npos
                           ? std::nullopt
                           : parse_unsigned(value.substr(dash + 1), UINT64_MAX);
    if (!count || dash == 0) {
      return bad_request("since: expected the cursor of an earlier answer, got " + quoted(value));
    }
    // A well-formed cursor from another run, or one ahead of this snapshot, is no error: since
    // stays empty and the client gets a full answer, replacing what it knew before a restart.
    if (value.compare(0, dash, run) == 0 && dash == run.size() && *count <= snapshot.changes) {
      since = count;
    }
  }
  const Config& config = board.config();
  JsonText j;
  // about what a device with 13 channels takes, so that the text grows once or not at all
  j.reserve(4096 + 1536 * config.devices.size());
  j.begin_object();
  j.member("time", format_rfc3339_ms(unix_ms(snapshot.taken)));
  j.member("cursor", run + "-" + std::to_string(snapshot.changes));
  j.member("full", !since.has_value());
  j.member("history", history_kept);
  j.key("lines").begin_array();
  std::uint64_t polls = 0;
  for (std::size_t i = 0; i < board.line_names().size() && i < snapshot.lines.size(); ++i) {
    const std::string& name = board.line_names()[i];
    const LineStatus& line = snapshot.lines[i];
    const auto f = framing.find(name);
    // A line without a framing entry, or with an empty one, is reported as idle whatever its
    // status says; one that has a framing but no line event yet is starting.
    const bool used = f != framing.end() && !f->second.empty();
    polls += line.polls;
    j.begin_object().member("name", name).member("port", line.port);
    j.member("framing", used ? f->second : std::string());
    j.member("state", !used ? "idle" : !line.state ? "starting" : line_state_name(*line.state));
    j.member("up", line_open(line));
    j.member("cause", line.cause ? fault_text(*line.cause) : std::string());
    j.member("polls", line.polls).member("errors", line.errors).end_object();
  }
  j.end_array();
  j.key("devices").begin_array();
  for (std::size_t i = 0; i < config.devices.size() && i < snapshot.devices.size(); ++i) {
    // A cursor of 57 means the client has seen change 57, so a device marked 57 is left out and
    // one marked 58 is sent.
    if (since && snapshot.devices[i].changed <= *since) continue;
    put_device(j, *config.http, config.devices[i], snapshot.devices[i], snapshot.taken);
  }
  j.end_array();
  j.key("alarms").begin_array();
  // Goes over all devices, also those left out above, so a client can replace its alarm list as a
  // whole and a cleared alarm disappears from it.
  for (std::size_t i = 0; i < config.devices.size() && i < snapshot.devices.size(); ++i) {
    for (const auto& [key, alarm] : snapshot.devices[i].alarms) {
      j.begin_object().member("device", static_cast<std::uint64_t>(i));
      j.member("data_id", config.devices[i].data_id);
      put_alarm(j, config.http->display_of(config.devices[i].data_id, key), key, alarm);
      j.end_object();
    }
  }
  j.end_array();
  // polls is the sum over the lines, while errors is the board's own count of error events; failed
  // probes are in the first and not in the second.
  j.key("counters").begin_object().member("polls", polls).member("records", snapshot.records);
  j.member("errors", snapshot.errors).member("alarms_raised", snapshot.alarms_raised);
  j.member("alarms_cleared", snapshot.alarms_cleared).end_object();
  j.end_object();
  return {200, j.take()};
}

// Checks the parameters first (400), then that the device and a history exist (404), and reads the
// history last (503 on failure). The range is served from raw records, hourly rollups, or rollups
// followed by raw records.
ApiReply history_reply(const Config& config, const HistoryReader* reader,
                       const std::multimap<std::string, std::string>& params, std::int64_t now_ms) {
  static const char* const kNames[] = {"data_id", "from", "to", "max_points"};
  std::map<std::string, std::string> given;
  for (const auto& [name, value] : params) {
    bool known = false;
    for (const char* n : kNames) known = known || name == n;
    if (!known) {
      return bad_request("unknown parameter " + quoted(name) +
                         "; expected data_id, from, to, max_points");
    }
    // emplace refuses a name that is already there, which is how a repeated parameter shows.
    if (!given.emplace(name, value).second) return bad_request(name + ": given more than once");
  }
  const auto id_text = given.find("data_id");
  if (id_text == given.end())
    return bad_request("data_id: missing; expected an integer 0-4294967295");
  const auto id = parse_unsigned(id_text->second, 4294967295ULL);
  if (!id) {
    return bad_request("data_id: expected an integer 0-4294967295, got " + quoted(id_text->second));
  }
  std::int64_t to_ms = now_ms;
  if (const auto t = given.find("to"); t != given.end()) {
    const auto parsed = parse_rfc3339_ms(t->second);
    if (!parsed) return bad_request("to: expected an RFC 3339 time, got " + quoted(t->second));
    to_ms = *parsed;
  }
  // The default is the hour before to, not before now: with to at 12:00 and no from, the range
  // starts at 11:00.
  std::int64_t from_ms = to_ms - 3600 * 1000;
  if (const auto f = given.find("from"); f != given.end()) {
    const auto parsed = parse_rfc3339_ms(f->second);
    if (!parsed) return bad_request("from: expected an RFC 3339 time, got " + quoted(f->second));
    from_ms = *parsed;
  }
  // Equal times pass: the range may be a single moment.
  if (from_ms > to_ms) {
    return bad_request("from (" + format_rfc3339_ms(from_ms) + ") is after to (" +
                       format_rfc3339_ms(to_ms) + ")");
  }
  std::size_t max_points = kDefaultMaxPoints;
  if (const auto m = given.find("max_points"); m != given.end()) {
    const auto parsed = parse_unsigned(m->second, kMostMaxPoints);
    if (!parsed || *parsed < 2) {
      return bad_request("max_points: expected an integer 2-" + std::to_string(kMostMaxPoints) +
                         ", got " + quoted(m->second));
    }
    max_points = static_cast<std::size_t>(*parsed);
  }
  const DeviceConfig* device = nullptr;
  for (const DeviceConfig& d : config.devices) {
    if (d.data_id == *id) device = &d;
  }
  if (device == nullptr) return {404, error_json("no device has data id " + std::to_string(*id))};
  if (reader == nullptr) return {404, error_json("this smdhost keeps no history")};

  HistoryRange range;
  std::optional<std::int64_t> raw_from;  // where a reply of rollups and raw points turns raw
  bool rollups = false;
  try {
    const std::size_t channels = checked_channel_count(*device);
    const auto rollups_of = [&](std::int64_t to) {
      HistoryRange r = reader->query_rollups(device->data_id, from_ms, to, channels, max_points);
      in_raw_units(r, device->scale);
      return r;
    };
    // A range of exactly kRawRangeMs still counts as short; anything longer is answered from
    // rollups alone, without asking for the first record.
    const bool long_range = to_ms - from_ms > kRawRangeMs;
    const auto first =
        long_range ? std::optional<std::int64_t>() : reader->first_record_ms(device->data_id);
    // the raw records that retention left, and the rollups of the hours before them
    const std::int64_t raw_start = first && !long_range ? std::max(*first, from_ms) : to_ms + 1;
    // Rollups are needed where raw records don't reach back to from. With from 08:00, to 12:00 and
    // the first record at 10:20, rollups are asked up to 10:19:59.999. If the first record is
    // older than from, raw_start equals from and this is skipped. to_ms + 1 stands for no raw
    // part, which makes the rollups cover the whole range.
    if (raw_start > from_ms) {
      range = rollups_of(std::min(raw_start - 1, to_ms));
      // A long range is labelled rollups even when empty; a short one only if rollups were found,
      // so that a plain raw reply stays possible.
      rollups = long_range || range.rows > 0;
      if (first) {
        // The hour in which the raw records begin is dropped, because the raw query covers it from
        // there on and its records would show twice.
        for (HistorySeries& s : range.series) keep_before(s, *first);
        range.rows = 0;
        if (!range.series.empty()) {
          // Counted again, since the total from the query may include the dropped hour. The first
          // series is enough, as adding up all channels would count a record several times. If
          // nothing is left, the reply falls back to raw.
          for (const std::int64_t n : range.series[0].counts) range.rows += n;
          rollups = range.rows > 0;
        }
      }
    }
    if (raw_start <= to_ms) {
      // Gets the full max_points for itself, as the rollup query did, so the limit holds for each
      // part rather than for the joined series.
      HistoryRange raw = reader->query(device->data_id, raw_start, to_ms, channels, max_points);
      if (!rollups) {
        range = std::move(raw);
      } else {
        raw_from = raw_start;
        range.rows += raw.rows;
        range.downsampled = range.downsampled || raw.downsampled;
        // Series are joined by position, so both queries must give the channels in the same order.
        // Raw points go at the end, which keeps the times rising.
        for (std::size_t c = 0; c < range.series.size() && c < raw.series.size(); ++c) {
          HistorySeries& s = range.series[c];
          const HistorySeries& r = raw.series[c];
          s.t_ms.insert(s.t_ms.end(), r.t_ms.begin(), r.t_ms.end());
          s.values.insert(s.values.end(), r.values.begin(), r.values.end());
          // A raw point stands for itself: a value of 235 gives low 235, high 235 and count 1.
          // That keeps the five vectors equally long across the join.
          s.low.insert(s.low.end(), r.values.begin(), r.values.end());
          s.high.insert(s.high.end(), r.values.begin(), r.values.end());
          s.counts.insert(s.counts.end(), r.values.size(), 1);
        }
      }
    }
  } catch (const HistoryError& e) {
    // The cause goes to the host's error output; the client gets a general message, with 503
    // because a later try may succeed.
    std::cerr << "smdhost: http: " << e.what() << std::endl;
    return {503, error_json("the history cannot be read now")};
  }
  const HttpConfig& http = *config.http;
  JsonText j;
  j.begin_object().member("data_id", device->data_id);
  // The range as used, defaults filled in and offsets taken to UTC, so the client sees what was
  // really asked.
  j.member("from", format_rfc3339_ms(from_ms)).member("to", format_rfc3339_ms(to_ms));
  j.member("max_points", static_cast<std::uint64_t>(max_points)).member("rows", range.rows);
  j.member("downsampled", range.downsampled);
  // raw_from is set only when both parts were joined, so it tells the mixed reply from one of
  // rollups alone.
  j.member("source", !rollups ? "raw" : raw_from ? "rollups+raw" : "rollups");
  if (raw_from) j.member("raw_from", format_rfc3339_ms(*raw_from));
  j.key("series").begin_array();
  for (const HistorySeries& s : range.series) {
    const ChannelDisplay display = http.display_of(device->data_id, s.key);
    j.begin_object().member("key", s.key).member("scale", display.scale);
    j.member("unit", display.unit);
    // t and v are parallel arrays: the value at a position belongs to the time at the same
    // position. Values go out unscaled, with the scale and unit beside them.
    j.key("t").begin_array();
    for (const std::int64_t t : s.t_ms) j.number(t);
    j.end_array().key("v").begin_array();
    for (const float v : s.values) j.number(v);
    j.end_array();
    // Sent only when rollups are in the reply, since the client needs the spread within an hour
    // there; a reply with source raw has no min, max or count.
    if (rollups) {
      j.key("min").begin_array();
      for (const float v : s.low) j.number(v);
      j.end_array().key("max").begin_array();
      for (const float v : s.high) j.number(v);
      j.end_array().key("count").begin_array();
      for (const std::int64_t n : s.counts) j.number(n);
      j.end_array();
    }
    j.end_object();
  }
  j.end_array().end_object();
  return {200, j.take()};
}
