// Exporting a history: the channels table says what each device's words are (scale, unit, signal
// name), so that the file alone is enough; rows are read in short read transactions, so that an
// smdhost writing the file meanwhile is never held up, and each value is the float every event
// shows.
#include "runner/history/history_export.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "runner/history/history.h"
#include "runner/history/hourly_rollups.h"
#include "runner/history/sqlite_handles.h"
#include "runner/output/event_time.h"
#include "runner/output/safe_text.h"

namespace {

// Also tells the paging loops when to stop: a read that brings fewer rows than this has reached
// the end.
constexpr int kRowsPerRead = 4096;

// One row of the channels table: word is the place of the channel's value among a record's 16-bit
// words, and scale is applied when the record is written out.
struct Channel {
  std::string key;
  std::size_t word = 0;
  double scale = 1.0;
  std::string unit, signal_name;
};
using Devices = std::map<std::uint32_t, std::vector<Channel>>;

// The connection and the path its messages name. A failed open, prepare or step goes through fail,
// so callers see ExportError and need not look at SQLite codes.
class ReadOnly {
 public:
  explicit ReadOnly(const std::string& path) : path_(path) {
    // a file that no smdhost writes now is read alone, so that nothing is made beside it
    const bool alone = ::access((path + "-wal").c_str(), F_OK) != 0;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(alone ? unchanging_uri(path).c_str() : path.c_str(), &raw,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    // Taken over before rc is looked at: SQLite usually hands back a handle even when the open
    // fails, and fail reads the message from it.
    db_.reset(raw);
    if (rc != SQLITE_OK) fail(rc);
    // A lock held by another connection is waited for up to two seconds before the read fails.
    sqlite3_busy_timeout(db_.get(), 2000);
  }
  Statement prepare(const char* sql) const {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_.get(), sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) fail(rc);
    return Statement(stmt);
  }
  // True with a row to read, false at the end. Errors throw, so a loop over rows cannot take a
  // failed read for the end of the data and leave a short export.
  bool row(const Statement& stmt) const {
    const int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(rc);
    return rc == SQLITE_ROW;
  }
  // Without a handle there is no connection to ask for a message, so the text comes from the code
  // alone.
  [[noreturn]] void fail(int rc) const {
    throw ExportError(path_ + ": cannot read the history: " +
                      (db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(rc)));
  }

 private:
  std::string path_;
  Db db_;
};

// A NULL column gives an empty string, as building a std::string from a null pointer is undefined.
std::string text_of(sqlite3_stmt* stmt, int column) {
  const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return t == nullptr ? std::string() : std::string(t);
}

// to_chars ignores the locale, so the decimal sign stays a point and cannot clash with the CSV
// comma. It writes the shortest digits that read back to the same value of that type, and 32 bytes
// hold the longest of those for the integers, floats and doubles passed here.
template <typename Number>
void append_number(std::string& out, Number value) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

// A CSV field, quoted when it holds a comma, a quote or a line end.
void append_csv(std::string& out, const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) {
    out += field;
    return;
  }
  out += '"';
  for (const char c : field) {
    // A quote inside a quoted field is doubled: a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// "value_1 机房温度1 (°C)": the key, the signal name and the unit the file gives it.
std::string column_name(const Channel& c) {
  std::string name = c.key;
  if (!c.signal_name.empty()) name += " " + c.signal_name;
  if (!c.unit.empty()) name += " (" + c.unit + ")";
  return name;
}

std::string list_of(const Devices& devices) {
  std::string ids;
  for (const auto& [id, channels] : devices) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
  return ids.empty() ? "none" : ids;
}

// Reads what the file says of its devices. A device gets its entry with its first channel row, so
// none in the map has an empty channel list.
Devices described(const ReadOnly& db, const std::string& path) {
  // count(*) gives one row even when nothing matches, so the result of row needs no check here.
  const auto has = db.prepare("SELECT count(*) FROM sqlite_master WHERE name = 'channels'");
  db.row(has);
  if (sqlite3_column_int(has.get(), 0) == 0) {
    throw ExportError(path +
                      ": the history does not describe its channels (an older smdhost wrote it);"
                      " run this smdhost on it once");
  }
  Devices devices;
  // The order by word carries through to the CSV columns and the JSON keys, since the writer goes
  // through each vector as it was filled.
  const auto stmt = db.prepare(
      "SELECT data_id, key, word, scale, unit, signal_name FROM channels ORDER BY data_id, word");
  while (db.row(stmt)) {
    Channel c{text_of(stmt.get(), 1), static_cast<std::size_t>(sqlite3_column_int(stmt.get(), 2)),
              sqlite3_column_double(stmt.get(), 3), text_of(stmt.get(), 4), text_of(stmt.get(), 5)};
    devices[static_cast<std::uint32_t>(sqlite3_column_int64(stmt.get(), 0))].push_back(c);
  }
  return devices;
}

// Gathers rows in text_ and hands them to out in large pieces. It keeps references, so the request
// and the devices must outlive it, and nothing is written on destruction: the caller ends with
// flush.
class Writer {
 public:
  Writer(const ExportRequest& request, const Devices& devices, std::ostream& out)
      : request_(request), devices_(devices), out_(out) {}

  // JSON lines get one describing line per device, CSV a single line from the first device's
  // channels. That one line fits all devices because export_history has already turned down those
  // whose column names differ.
  void header() {
    if (request_.jsonl) {
      for (const auto& [id, channels] : devices_) {
        text_ += "{\"data_id\":";
        append_number(text_, id);
        text_ += ",\"channels\":[";
        for (std::size_t i = 0; i < channels.size(); ++i) {
          const Channel& c = channels[i];
          text_ += i == 0 ? "{\"key\":" : ",{\"key\":";
          append_json_string(text_, c.key);
          text_ += ",\"signal_name\":";
          append_json_string(text_, c.signal_name);
          text_ += ",\"unit\":";
          append_json_string(text_, c.unit);
          text_ += ",\"scale\":";
          append_number(text_, c.scale);
          text_ += '}';
        }
        text_ += "]}\n";
      }
      return;
    }
    text_ += "time,data_id";
    if (!devices_.empty()) {
      for (const Channel& c : devices_.begin()->second) {
        if (!request_.rollups) {
          text_ += ',';
          append_csv(text_, column_name(c));
          continue;
        }
        // The same four parts in the same order as rollup writes them; a change to one needs the
        // other.
        for (const char* part : {" count", " min", " max", " mean"}) {
          text_ += ',';
          append_csv(text_, column_name(c) + part);
        }
      }
    }
    text_ += '\n';
  }

  // words must reach the highest word index among channels, as it is indexed unchecked;
  // export_records asks record_words for that many.
  void record(std::uint32_t id, std::int64_t t, const std::vector<Channel>& channels,
              const std::vector<std::uint16_t>& words) {
    start_row(id, t, "\"values\":{");
    for (std::size_t i = 0; i < channels.size(); ++i) {
      // Kept as a float so that append_number picks the float digits: 23.1 is written as 23.1,
      // where the same value widened to double would give 23.100000381469727.
      const float v = scaled_value(words[channels[i].word], channels[i].scale);
      if (request_.jsonl) {
        if (i > 0) text_ += ',';
        append_json_string(text_, channels[i].key);
        text_ += ':';
      } else {
        text_ += ',';
      }
      append_number(text_, v);
    }
    end_row();
  }

  struct Hour {
    std::int64_t count = 0;
    double min = 0, max = 0, mean = 0;
  };
  // Goes by the described channels and looks each one up in rows, so the columns keep the header's
  // order and a rollup under a key that is not described is left out.
  void rollup(std::uint32_t id, std::int64_t hour, const std::vector<Channel>& channels,
              const std::map<std::string, Hour>& rows) {
    start_row(id, hour, "\"rollups\":{");
    bool first = true;
    for (const Channel& c : channels) {
      const auto found = rows.find(c.key);
      if (request_.jsonl) {
        // A channel without a rollup this hour is left out of the JSON object. The comma therefore
        // depends on first and not on the channel's index.
        if (found == rows.end()) continue;
        if (!first) text_ += ',';
        first = false;
        append_json_string(text_, c.key);
        text_ += ":{\"count\":";
        append_number(text_, found->second.count);
        text_ += ",\"min\":";
        append_number(text_, found->second.min);
        text_ += ",\"max\":";
        append_number(text_, found->second.max);
        text_ += ",\"mean\":";
        append_number(text_, found->second.mean);
        text_ += '}';
        continue;
      }
      if (found == rows.end()) {
        // Four empty fields, for count, min, max and mean, keep the channels after this one under
        // their own headings.
        text_ += ",,,,";
        continue;
      }
      text_ += ',';
      append_number(text_, found->second.count);
      for (const double v : {found->second.min, found->second.max, found->second.mean}) {
        text_ += ',';
        append_number(text_, v);
      }
    }
    end_row();
  }

  void flush() {
    out_ << text_;
    text_.clear();
    if (!out_) throw ExportError("cannot write the export: " + std::string(std::strerror(errno)));
  }

 private:
  // For JSON this opens two objects, the row and the one named in values, which end_row closes
  // with its two braces. CSV does not use values.
  void start_row(std::uint32_t id, std::int64_t t, const char* values) {
    if (request_.jsonl) {
      text_ += "{\"time\":";
      append_json_string(text_, event_time_of_unix(t));
      text_ += ",\"data_id\":";
      append_number(text_, id);
      text_ += ',';
      text_ += values;
    } else {
      text_ += event_time_of_unix(t);
      text_ += ',';
      append_number(text_, id);
    }
  }
  void end_row() {
    text_ += request_.jsonl ? "}}\n" : "\n";
    // Keeps memory bounded however long the history is.
    if (text_.size() > 64 * 1024) flush();
  }

  const ExportRequest& request_;
  const Devices& devices_;
  std::ostream& out_;
  std::string text_;
};

void export_records(const ReadOnly& db, const ExportRequest& r, const Devices& devices,
                    Writer& writer) {
  // One device's records in time order, a range of the index on its times; every device's in the
  // order they were saved, which a whole file's export reads through once.
  const auto stmt =
      db.prepare(r.data_id ? "SELECT id, data_id, time, record FROM records WHERE data_id = ?4"
                             " AND (time, id) > (?6, ?1) AND time <= ?3 ORDER BY time, id LIMIT ?5"
                           : "SELECT id, data_id, time, record FROM records WHERE id > ?1"
                             " AND time >= ?2 AND time <= ?3 ORDER BY id LIMIT ?5");
  // One device's statement has no ?2, but SQLite numbers parameters up to the largest used, so the
  // binding is accepted and has no effect; there the start comes in through ?6 instead.
  sqlite3_bind_int64(stmt.get(), 2, r.from_s.value_or(INT64_MIN));
  sqlite3_bind_int64(stmt.get(), 3, r.to_s.value_or(INT64_MAX));
  if (r.data_id) sqlite3_bind_int64(stmt.get(), 4, *r.data_id);
  sqlite3_bind_int(stmt.get(), 5, kRowsPerRead);
  std::vector<std::uint16_t> words;
  // the last row read; for one device, (from - 1, the largest id) starts it at from
  std::int64_t after = r.data_id && r.from_s ? INT64_MAX : 0;
  // With from 1000 the position is (999, INT64_MAX): a row at time 999 is not past it whatever its
  // id, and the first one at 1000 is.
  std::int64_t after_time = r.from_s ? *r.from_s - 1 : INT64_MIN;
  // A full read may have more behind it, so another follows: 8192 matching rows take three reads,
  // the last of them empty.
  for (int read = kRowsPerRead; read == kRowsPerRead;) {
    read = 0;
    // Bindings outlast sqlite3_reset, so only the position is bound anew. It must come after the
    // reset, as SQLite refuses to bind to a statement still under way.
    sqlite3_bind_int64(stmt.get(), 1, after);
    if (r.data_id) sqlite3_bind_int64(stmt.get(), 6, after_time);
    while (db.row(stmt)) {
      // Counted, and the position moved on, before the row can be skipped below; otherwise skipped
      // rows would make a full read look like the last one.
      ++read;
      after = sqlite3_column_int64(stmt.get(), 0);
      after_time = sqlite3_column_int64(stmt.get(), 2);
      const auto found =
          devices.find(static_cast<std::uint32_t>(sqlite3_column_int64(stmt.get(), 1)));
      if (found == devices.end()) continue;
      std::size_t words_needed = 0;
      // Channels at words 0, 3 and 7 need 8 words.
      for (const Channel& c : found->second) words_needed = std::max(words_needed, c.word + 1);
      // A record that does not yield the words its channels need is passed over, and the export
      // goes on.
      if (!record_words(sqlite3_column_blob(stmt.get(), 3),
                        static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 3)), words_needed,
                        words)) {
        continue;
      }
      writer.record(found->first, sqlite3_column_int64(stmt.get(), 2), found->second, words);
    }
    // ends the read transaction
    sqlite3_reset(stmt.get());
  }
}

// The table holds a row per hour, device and key, while the output has one per hour and device.
// The sort order brings those rows together; they gather in rows until the hour or the device
// changes, and put then writes them as one.
void export_rollups(const ReadOnly& db, const ExportRequest& r, const Devices& devices,
                    Writer& writer) {
  const auto stmt = db.prepare(
      "SELECT data_id, hour, key, count, min, max, mean FROM rollups WHERE hour >= ?4"
      " AND hour <= ?5 AND (?6 IS NULL OR data_id = ?6) AND (hour, data_id, key) > (?1, ?2, ?3)"
      " ORDER BY hour, data_id, key LIMIT ?7");
  sqlite3_bind_int64(stmt.get(), 4, r.from_s.value_or(INT64_MIN));
  sqlite3_bind_int64(stmt.get(), 5, r.to_s.value_or(INT64_MAX));
  // Left unbound, ?6 is NULL, which the query takes as every device.
  if (r.data_id) sqlite3_bind_int64(stmt.get(), 6, *r.data_id);
  sqlite3_bind_int(stmt.get(), 7, kRowsPerRead);
  // hour, id and key are both the group being gathered and the position the next read starts
  // after. They live outside the loop, as does rows, so an hour split between two reads still
  // comes out whole.
  std::int64_t hour = INT64_MIN;
  std::uint32_t id = 0;
  std::string key;
  std::map<std::string, Writer::Hour> rows;
  const auto put = [&] {
    const auto found = devices.find(id);
    if (!rows.empty() && found != devices.end()) writer.rollup(id, hour, found->second, rows);
    rows.clear();
  };
  for (int read = kRowsPerRead; read == kRowsPerRead;) {
    read = 0;
    sqlite3_bind_int64(stmt.get(), 1, hour);
    sqlite3_bind_int64(stmt.get(), 2, id);
    // SQLite makes its own copy of the text, as key is overwritten while the statement is still
    // being stepped.
    sqlite3_bind_text(stmt.get(), 3, key.c_str(), -1, SQLITE_TRANSIENT);
    while (db.row(stmt)) {
      ++read;
      const auto row_id = static_cast<std::uint32_t>(sqlite3_column_int64(stmt.get(), 0));
      const std::int64_t row_hour = sqlite3_column_int64(stmt.get(), 1);
      // Before id and hour move on, since put writes the gathered rows under their current values.
      // On the first row there is nothing gathered and put writes nothing.
      if (row_id != id || row_hour != hour) put();
      id = row_id;
      hour = row_hour;
      key = text_of(stmt.get(), 2);
      rows[key] =
          Writer::Hour{sqlite3_column_int64(stmt.get(), 3), sqlite3_column_double(stmt.get(), 4),
                       sqlite3_column_double(stmt.get(), 5), sqlite3_column_double(stmt.get(), 6)};
    }
    sqlite3_reset(stmt.get());
  }
  // No later row follows to set off the last group.
  put();
}

}  // namespace

// The file, the device and the CSV columns are checked before the header, so a request turned down
// by these checks leaves out untouched.
void export_history(const ExportRequest& request, std::ostream& out) {
  const std::string& path = request.history;
  if (::access(path.c_str(), F_OK) != 0) {
    throw ExportError(path + ": cannot open the history: " + std::strerror(errno));
  }
  try {
    History::check_existing(path);
  } catch (const HistoryError& e) {
    throw ExportError(e.what());
  }
  const ReadOnly db(path);
  Devices devices = described(db, path);
  if (request.data_id) {
    const auto found = devices.find(*request.data_id);
    if (found == devices.end()) {
      throw ExportError(path + ": no device with data id " + std::to_string(*request.data_id) +
                        " is described in the history (it describes data ids " + list_of(devices) +
                        ")");
    }
    // The pair is copied into the new map before the old one, which found points into, is
    // replaced.
    devices = Devices{*found};
  }
  if (!request.jsonl && devices.size() > 1) {
    std::vector<std::string> first;
    for (const Channel& c : devices.begin()->second) first.push_back(column_name(c));
    for (const auto& [id, channels] : devices) {
      std::vector<std::string> names;
      for (const Channel& c : channels) names.push_back(column_name(c));
      // Names hold the key, signal name and unit, in word order. Devices that differ in scale or
      // word positions alone can share a header, as each one's values are scaled by its own
      // channels.
      if (names != first) {
        throw ExportError(path + ": data ids " + list_of(devices) +
                          " have different channels, which one CSV header cannot name; choose"
                          " one with --data-id, or use --format jsonl");
      }
    }
  }
  Writer writer(request, devices, out);
  writer.header();
  if (request.rollups) {
    export_rollups(db, request, devices, writer);
  } else {
    export_records(db, request, devices, writer);
  }
  // Writes the rows still gathered since the last full piece.
  writer.flush();
  out.flush();
}
