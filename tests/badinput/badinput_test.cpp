// The smdhost program on bad input: broken, huge, deep and mistyped configuration files, and
// history databases that are damaged, locked, read-only or hold records of the wrong size. Each
// run ends with a clear message naming the file and a defined exit status, never a signal or a
// hang, and loses nothing already saved.
#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "tests/support/child_process.h"
#include "tests/support/history_peek.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// SMDHOST_PROGRAM has to be defined as a string literal when this is compiled. It names the
// executable that every test here starts as a child process.
const std::string kSmdhost = SMDHOST_PROGRAM;
// The exit status expected for a refused configuration and for a history that cannot be opened at
// all. A history that only refuses reads or saves during the run ends with 0 instead.
constexpr int kBadInput = 2;
// Passed as --cycles by BadInput::smdhost(), and the expected counts are built from it: one device
// gives 2 record events, six devices give 12. make_history() does not use it and asks for 3
// cycles.
constexpr int kCycles = 2;
// The size in bytes of a record the device accepts. The WrongSizeRecord message spells out the
// same 109, and its sizes 108 and 110 sit on either side of it, so these change together.
constexpr std::size_t kRecordSize = 109;

// Every member a configuration can have, so that each can be given the wrong type in turn; it
// runs as it is (a test below proves it).
const char kFullConfig[] = R"({
  "history": "unused.sqlite",
  "lines": {
    "sim": {
      "port": "sim", "baud": 4800, "parity": "E", "data_bits": 8, "stop_bits": 1,
      "timeout_ms": 200, "recovery_ms": 200, "retries": 1, "reconnect_ms": 10, "reconnect_max_ms": 100,
      "sim": {
        "paced": false, "drift": true, "seed": 7, "slow_reply_ms": 10,
        "faults": [{ "slave": 1, "fault": "none", "from_cycle": 1, "to_cycle": 2 }],
        "registers": [{ "slave": 1, "index": 0, "value": 250, "from_cycle": 1 }]
      }
    }
  },
  "devices": [{
    "type": "tq580", "line": "sim", "slave": 1, "data_id": 12, "poll_interval_ms": 1,
    "offline_after": 3, "offline_probe_ms": 1000, "retries": 0,
    "settings": { "appSetting": { "number": "4", "b_mode": "1" } },
    "thresholds": { "value_1": { "level": 2, "value": 300 } }
  }]
})";

// One unit on the builtin simulator, polled as fast as it goes.
const char kPlainConfig[] = R"({
  "lines": { "sim": { "port": "sim", "timeout_ms": 200 } },
  "devices": [{ "type": "tq580", "line": "sim", "slave": 1, "data_id": 12, "poll_interval_ms": 1 }]
})";

// Binary mode keeps the bytes as they are, so two reads can be compared for an unchanged file. A
// file that cannot be opened reads as an empty string, without a failure being reported.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // child process or SQLite opens the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

Json::Value parse_json(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  std::string errors;
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) {
    // This marks the test as failed but does not stop it. The caller still gets a value, perhaps
    // null or partly filled, and goes on with it.
    ADD_FAILURE() << "not JSON: " << errors << "\n" << text;
  }
  return value;
}

// The JSON events in smdhost's output (its lines that start with "{").
std::vector<Json::Value> events(const std::string& out, const std::string& kind) {
  std::vector<Json::Value> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Plain text lines are passed over, and the empty check comes first so that line[0] is a real
    // character. A line that does start with "{" but does not parse fails the test in
    // parse_json().
    if (line.empty() || line[0] != '{') continue;
    Json::Value event = parse_json(line);
    // An object without an "event" member gives a null here, whose asString() is empty, so it
    // matches no kind that is asked for.
    if (event["event"].asString() == kind) found.push_back(event);
  }
  return found;
}

// Takes two hex digits for each byte, so "0a1f" becomes the bytes 0x0a and 0x1f. A single digit
// left at the end is dropped, and a pair that does not start with a hex digit makes std::stoi
// throw, which fails the test.
std::string unhex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// A member inside a document by its path as smdhost's messages write it: "lines.sim.baud",
// "devices[0].thresholds.value_1.level".
Json::Value& member(Json::Value& root, const std::string& path) {
  // A pointer, because it moves one level down for each part of the path, which a reference could
  // not do. The reference returned points into root, so a value assigned to it changes the
  // document itself.
  Json::Value* at = &root;
  std::istringstream parts(path);
  for (std::string part; std::getline(parts, part, '.');) {
    const auto bracket = part.find('[');
    // Without a bracket the position is npos and substr() takes the whole part. For "devices[0]"
    // the bracket is at 7, which leaves "devices". A name that does not exist is created as null
    // rather than reported, so a path with a typing error adds a new member.
    at = &(*at)[part.substr(0, bracket)];
    if (bracket != std::string::npos) {
      // std::stoul stops at the closing bracket, so "0]" reads as 0. One index per part is
      // handled.
      at = &(*at)[static_cast<Json::ArrayIndex>(std::stoul(part.substr(bracket + 1)))];
    }
  }
  return *at;
}

std::string to_text(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  // No indentation puts the whole document on one line. The tests that rewrite a configuration
  // therefore expect messages that locate a member by its path, not by line and column.
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

// One row of the history's records table, as stored.
struct Row {
  std::int64_t id;
  std::int64_t data_id;
  std::int64_t time;
  std::string record;
  // Compares all four columns, so comparing two lists of rows also notices a record that was
  // renumbered or given a new time while its bytes stayed the same.
  bool operator==(const Row& other) const {
    return id == other.id && data_id == other.data_id && time == other.time &&
           record == other.record;
  }
};

// A connection of the test's own, for what it changes behind smdhost: a lock held against the
// file, a record of the wrong size.
class Db {
 public:
  // Without SQLITE_OPEN_CREATE a wrong path is an error instead of a new empty database. SQLite
  // usually hands back a handle even when opening fails; it supplies the error text here and is
  // still closed by the destructor.
  explicit Db(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
  }
  // Closing rolls back a transaction that is still open. This is how dropping a Db that ran BEGIN
  // EXCLUSIVE releases its lock. A null handle is accepted.
  ~Db() { sqlite3_close_v2(db_); }
  // A copy would close the same handle a second time.
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error != nullptr ? error : "?");
    }
    // SQLite allocated the message, so SQLite has to free it. After a successful statement the
    // pointer is null and this does nothing.
    sqlite3_free(error);
  }

 private:
  sqlite3* db_ = nullptr;
};

// The stored records, oldest first.
std::vector<Row> stored_rows(const std::string& path) {
  test_support::HistoryPeek peek(path);
  std::vector<Row> found;
  // The order is by id and not by time, so a row inserted later with an early time still comes
  // after those already there. WrongSizeRecord relies on this when it compares the start of the
  // list with the old rows.
  for (const auto& row : peek.rows("SELECT id, data_id, time, record FROM records ORDER BY id")) {
    found.push_back(Row{std::stoll(row[0]), std::stoll(row[1]), std::stoll(row[2]), row[3]});
  }
  // Checked after the rows are read, so an error that cuts the reading short fails the test
  // instead of passing as a shorter list.
  if (!peek.error().empty()) ADD_FAILURE() << peek.error();
  return found;
}

std::string integrity(const std::string& path) {
  // SQLite answers with the single word "ok" when it finds nothing wrong, and with descriptions of
  // the damage otherwise.
  return test_support::peek_text(path, "PRAGMA integrity_check");
}

// Gives up root in the child for the cases where root's writes would pass every permission.
bool drop_root() {
  // An ordinary user is already held to the file's permissions, so there is nothing to give up.
  if (geteuid() != 0) return true;
  // Plain numbers, which the kernel takes without an entry in the user or group database.
  const gid_t nogroup = 65534;
  const uid_t nobody = 65534;
  // The order matters: once setuid() has succeeded, the process may no longer change its groups.
  // The first call that fails ends the chain, and false is returned.
  return setgroups(0, nullptr) == 0 && setgid(nogroup) == 0 && setuid(nobody) == 0;
}

// GoogleTest builds a new fixture for each test, so each has its own directory and no history or
// configuration passes from one to the next. A typical test spoils a file here, runs smdhost() on
// it and checks the exit status, the output and what is left of the file.
class BadInput : public testing::Test {
 protected:
  // Open to the unprivileged user of the read-only case.
  void SetUp() override { dir_.open_to_others(); }

  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string write(const std::string& name, const std::string& text) const {
    return dir_.write(name, text);
  }

  // Runs the program for kCycles polls with --json, which events() needs in order to find anything
  // in the output. The extra arguments go after the common ones, and prepare is handed on to the
  // child process; by default there is none.
  test_support::Result smdhost(const std::string& config, const std::vector<std::string>& more = {},
                               std::function<bool()> prepare = nullptr) const {
    test_support::ChildOptions options;
    options.argv = {kSmdhost, "--config", config, "--cycles", std::to_string(kCycles), "--json"};
    options.argv.insert(options.argv.end(), more.begin(), more.end());
    options.prepare = std::move(prepare);
    return test_support::run(options);
  }

  // A history that smdhost itself wrote: three records of data id 12.
  std::string make_history(const std::string& name) const {
    // The same plain.json is written again by the tests that call this, with the same content.
    // There is no --json, because this run is judged by its exit status alone.
    const std::string path = file(name);
    test_support::ChildOptions options;
    options.argv = {kSmdhost,    "--config", write("plain.json", kPlainConfig), "--cycles", "3",
                    "--history", path};
    const test_support::Result made = test_support::run(options);
    // Does not stop the test, and the path is returned either way. Callers that depend on the
    // three records count them for themselves.
    EXPECT_TRUE(made.exited(0)) << made.how() << "\n" << made.err;
    return path;
  }

  test_support::TempDir dir_;
};

// Standard error is exactly one line, and it is the expected one in its key part.
void expect_one_line(const test_support::Result& run, const std::string& start,
                     const std::string& part) {
  // rfind() with position 0 can match only at the very start, so this asks whether the text begins
  // with `start`.
  EXPECT_EQ(run.err.rfind(start, 0), 0u) << "stderr: " << run.err;
  EXPECT_NE(run.err.find(part), std::string::npos) << "stderr: " << run.err;
  // Needed before the next check. With empty output find() returns npos and size() - 1 wraps round
  // to that same value, so the comparison would pass on no message at all.
  ASSERT_FALSE(run.err.empty());
  // The first newline must also be the last character, which rules out a second line as well as a
  // missing line end.
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "not one line: " << run.err;
}

// --- The configuration file ------------------------------------------------------------------

TEST_F(BadInput, TheConfigurationWithEveryMemberRuns) {
  // The baseline for the wrong-type tests. They change one member of this configuration at a time,
  // so a refusal there can be put down to that member only as long as this run passes.
  const test_support::Result run =
      smdhost(write("full.json", kFullConfig), {"--history", file("h.sqlite")});
  ASSERT_TRUE(run.exited(0)) << run.how() << "\n" << run.err;
  EXPECT_EQ(events(run.out, "record").size(), static_cast<std::size_t>(kCycles));
  EXPECT_TRUE(events(run.out, "error").empty()) << run.out;
}

// One broken file and part of the message it must bring. The name becomes part of the test's name,
// so it may hold only letters, digits and underscores.
struct BadFile {
  const char* name;
  // A function, so that the text is built inside the test that needs it. The large cases would
  // otherwise all be made at program start, even when a filter leaves them out.
  std::function<std::string()> text;
  const char* part;  // the message after "smdhost: FILE: "
};

// A size beyond the end returns the text whole. If the find() in the table stopped matching, the
// "truncated" file could therefore be left uncut.
std::string cut(const std::string& text, std::size_t size) { return text.substr(0, size); }

// The plain configuration with its line (and its device's) named as written here.
std::string line_named(const std::string& written) {
  return R"({"lines": {")" + written + R"(": {"port": "sim", "timeout_ms": 200}},
             "devices": [{"type": "tq580", "line": ")" +
         written + R"(", "slave": 1, "data_id": 12, "poll_interval_ms": 1}]})";
}

const BadFile kBadFiles[] = {
    {"Empty", [] { return std::string(); }, "the file is empty; expected a JSON object"},
    {"OnlyWhitespace", [] { return std::string(" \n\t\r\n"); }, "the file is empty"},
    {"TruncatedInAString",
     [] { return cut(kFullConfig, std::string(kFullConfig).find("unused") + 3); },
     "line 2, column 14: Syntax error: value, object or array expected."},
    {"TruncatedAfterAMember",
     [] { return cut(kFullConfig, std::string(kFullConfig).find("\"devices\"")); },
     "line 14, column 3: Missing '}' or object member name"},
    {"NotUtf8",
     [] {
       std::string text = kFullConfig;
       text.replace(text.find("tq580"), 1, "\xff");
       return text;
     },
     "line 15, column 14: not UTF-8 text (byte 0xff)"},
    {"Latin1Name",
     [] {
       std::string text = kFullConfig;
       // The search includes the brace and the line end, so it finds the line's name and not the
       // earlier value "sim". In UTF-8 the byte 0xe9 opens a three-byte sequence, and the "m"
       // after it cannot continue one.
       text.replace(text.find("\"sim\": {\n"), 4, "\"s\xe9m");
       return text;
     },
     "not UTF-8 text (byte 0xe9)"},
    {"NulByte", [] { return std::string("{\"lines\"\0:{}}", 13); }, "line 1, column 9"},
    {"HundredThousandLevelsDeep",
     [] { return std::string(100000, '[') + std::string(100000, ']'); },
     "nested deeper than 64 levels"},
    {"HundredThousandObjectsDeep",
     [] {
       std::string text;
       // Every object is closed again, so the depth is the only thing wrong. The text has 5 *
       // 100000 + 1 + 100000 = 600001 bytes, which stays under the size limit of 1048576 and lets
       // the depth check be the one that answers.
       for (int i = 0; i < 100000; ++i) text += "{\"a\":";
       return text + "1" + std::string(100000, '}');
     },
     "nested deeper than 64 levels"},
    {"TenMegabytes", [] { return std::string(kFullConfig) + std::string(10 * 1024 * 1024, ' '); },
     "file is more than the limit of 1048576 bytes"},
    {"TopIsAString", [] { return std::string("\"tq580\""); },
     "line 1, column 1: A valid JSON document must be either an array or an object value."},
    {"TopIsAnArray", [] { return std::string("[{}]"); },
     "expected an object at the top, got an array"},
    // a name that would act on a terminal or reorder a journal line, as written in the file
    {"LineNameWithANewline", [] { return line_named("s\\nim"); },
     "lines.s\\u000aim: a line name must not hold control characters, got \"s\\u000aim\""},
    {"LineNameWithAnEscape", [] { return line_named("\\u001b[2J"); },
     "lines.\\u001b[2J: a line name must not hold control characters"},
    {"LineNameWithDel", [] { return line_named("s\x7f"); }, "lines.s\\u007f: a line name must not"},
    {"LineNameWithAC1Control", [] { return line_named("s\xc2\x9b"); },
     "lines.s\\u009b: a line name must not"},
    {"LineNameWithARightToLeftOverride", [] { return line_named("\xe2\x80\xaeiso"); },
     "lines.\\u202eiso: a line name must not"},
    {"LineNameWithAnIsolate", [] { return line_named("s\xe2\x81\xa9"); },
     "lines.s\\u2069: a line name must not"},
};

// GoogleTest finds this by its argument type and prints the case's name. Without it a failure
// would show the struct as raw bytes. The other parameter types have their own for the same
// reason.
void PrintTo(const BadFile& bad, std::ostream* out) { *out << bad.name; }

class BadConfigFile : public BadInput, public testing::WithParamInterface<BadFile> {};

TEST_P(BadConfigFile, StopsWithOneLineNamingTheFile) {
  const std::string path = write("config.json", GetParam().text());
  const test_support::Result run = smdhost(path);
  ASSERT_TRUE(run.exited(kBadInput)) << run.how() << "\n" << run.err;
  expect_one_line(run, "smdhost: " + path + ": ", GetParam().part);
  // The refusal has to come before the first poll, so no record may have been reported.
  EXPECT_TRUE(events(run.out, "record").empty());
}

INSTANTIATE_TEST_SUITE_P(Files, BadConfigFile, testing::ValuesIn(kBadFiles),
                         [](const testing::TestParamInfo<BadFile>& p) {
                           return std::string(p.param.name);
                         });

// Names that show as themselves are kept as they are, the characters beside the refused ones
// included (U+2065, U+206A, U+202F, U+00A0).
TEST_F(BadInput, LineNamesThatShowAsThemselvesRun) {
  // These are C++ literals, so the last name holds a single backslash. to_text() escapes it for
  // the file, and it must come back from smdhost as one backslash.
  const std::vector<std::string> names{"机房 1 / Süd #2", "a\xe2\x81\xa5", "b\xe2\x81\xaa",
                                       "c\xe2\x80\xaf",   "d\xc2\xa0",     "back\\slash"};
  Json::Value config = parse_json(kPlainConfig);
  config["lines"] = Json::Value(Json::objectValue);
  config["devices"] = Json::Value(Json::arrayValue);
  for (std::size_t i = 0; i < names.size(); ++i) {
    config["lines"][names[i]] = parse_json(R"({"port": "sim", "timeout_ms": 200})");
    Json::Value device = parse_json(kPlainConfig)["devices"][0];
    device["line"] = names[i];
    // Every device needs its own data id, here 12 to 17. All of them can be slave 1, since each
    // sits on a line of its own.
    device["data_id"] = static_cast<int>(12 + i);
    config["devices"].append(device);
  }
  const test_support::Result run = smdhost(write("config.json", to_text(config)));
  ASSERT_TRUE(run.exited(0)) << run.how() << "\n" << run.err;
  std::set<std::string> opened;
  for (const Json::Value& e : events(run.out, "line")) opened.insert(e["line"].asString());
  // Compared as sets, so neither the order in which the lines open nor a repeated event matters.
  EXPECT_EQ(opened, std::set<std::string>(names.begin(), names.end()));
  EXPECT_EQ(events(run.out, "record").size(), names.size() * kCycles);
}

struct WrongType {
  const char* path;   // the member, as the message names it
  const char* value;  // what it gets instead, as JSON
  const char* part;   // the message after the member's path
};

// The replacement is JSON text, so its quotes decide the type: "\"8\"" is a string where 8 would
// have been right. Each path may appear once only, because the test names are made from the paths
// and GoogleTest needs them to be distinct.
const WrongType kWrongTypes[] = {
    {"history", "5", "expected a file name or an object, got 5"},
    {"lines", "[]", "expected an object, got an array"},
    {"lines.sim", "\"sim\"", "expected an object, got \"sim\""},
    {"lines.sim.port", "1", "expected a non-empty string, got 1"},
    {"lines.sim.baud", "\"4800\"",
     "expected one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600, "
     "got \"4800\""},
    {"lines.sim.parity", "2", "expected \"N\", \"E\" or \"O\", got 2"},
    {"lines.sim.data_bits", "\"8\"", "expected 8 (Modbus RTU carries 8 data bits), got \"8\""},
    {"lines.sim.stop_bits", "true", "expected an integer 1-2, got true"},
    {"lines.sim.timeout_ms", "\"500\"", "expected an integer 1-60000, got \"500\""},
    {"lines.sim.retries", "\"1\"", "expected an integer 0-5, got \"1\""},
    {"lines.sim.recovery_ms", "-1", "expected an integer 0-60000, got -1"},
    {"lines.sim.reconnect_ms", "null", "expected an integer 1-60000, got null"},
    {"lines.sim.reconnect_max_ms", "1.5", "expected an integer 10-600000, got 1.5"},
    {"lines.sim.sim", "[]", "expected an object, got an array"},
    {"lines.sim.sim.paced", "\"no\"", "expected true or false, got \"no\""},
    {"lines.sim.sim.drift", "1", "expected true or false, got 1"},
    {"lines.sim.sim.seed", "\"7\"", "expected an integer 0-4294967295, got \"7\""},
    {"lines.sim.sim.slow_reply_ms", "{}", "expected an integer 0-60000, got an object"},
    {"lines.sim.sim.faults", "{}", "expected an array, got an object"},
    {"lines.sim.sim.faults[0]", "\"none\"", "expected an object, got \"none\""},
    {"lines.sim.sim.faults[0].slave", "\"1\"", "expected an integer 1-247, got \"1\""},
    {"lines.sim.sim.faults[0].fault", "3",
     "expected one of none, silent, bad_crc, exception, short_frame, slow_reply, port_gone, disconnect, wrong_transaction, duplicate, split, got 3"},
    {"lines.sim.sim.faults[0].from_cycle", "false", "expected an integer 1-2147483647, got false"},
    {"lines.sim.sim.faults[0].to_cycle", "[2]", "expected an integer 1-2147483647, got an array"},
    {"lines.sim.sim.registers", "\"250\"", "expected an array, got \"250\""},
    {"lines.sim.sim.registers[0].slave", "[1]", "expected an integer 1-247, got an array"},
    {"lines.sim.sim.registers[0].index", "\"0\"", "expected an integer 0-48, got \"0\""},
    {"lines.sim.sim.registers[0].value", "-1", "expected an integer 0-65535, got -1"},
    {"lines.sim.sim.registers[0].from_cycle", "{}",
     "expected an integer 1-2147483647, got an object"},
    {"devices", "{}", "expected an array, got an object"},
    {"devices[0]", "[]", "expected an object, got an array"},
    {"devices[0].type", "580", "expected a non-empty string, got 580"},
    {"devices[0].line", "[\"sim\"]", "expected a non-empty string, got an array"},
    {"devices[0].slave", "\"1\"", "expected an integer 1-247, got \"1\""},
    {"devices[0].data_id", "12.5", "expected an integer 0-4294967295, got 12.5"},
    {"devices[0].poll_interval_ms", "\"1\"", "expected an integer 1-86400000, got \"1\""},
    {"devices[0].offline_after", "2.0", "expected an integer 1-1000, got 2.0"},
    {"devices[0].offline_probe_ms", "\"1000\"", "expected an integer 1-600000, got \"1000\""},
    {"devices[0].retries", "true", "expected an integer 0-5, got true"},
    {"devices[0].settings", "[]", "expected an object, got an array"},
    {"devices[0].thresholds", "[]", "expected an object, got an array"},
    {"devices[0].thresholds.value_1", "300", "expected an object, got 300"},
    {"devices[0].thresholds.value_1.level", "\"2\"", "expected an integer 0-255, got \"2\""},
    {"devices[0].thresholds.value_1.value", "\"300\"", "expected a number, got \"300\""},
};

void PrintTo(const WrongType& wrong, std::ostream* out) {
  *out << wrong.path << " = " << wrong.value;
}

class WrongTypeConfig : public BadInput, public testing::WithParamInterface<WrongType> {};

TEST_P(WrongTypeConfig, NamesTheFileTheMemberAndWhatItWanted) {
  Json::Value config = parse_json(kFullConfig);
  // Every path in the table already exists in kFullConfig, so this replaces a value in a parsed
  // copy and leaves the rest of the document valid.
  member(config, GetParam().path) = parse_json(GetParam().value);
  const std::string path = write("config.json", to_text(config));
  const test_support::Result run = smdhost(path);
  ASSERT_TRUE(run.exited(kBadInput)) << run.how() << "\n" << run.err;
  expect_one_line(run, "smdhost: " + path + ": " + GetParam().path + ": ", GetParam().part);
}

INSTANTIATE_TEST_SUITE_P(Members, WrongTypeConfig, testing::ValuesIn(kWrongTypes),
                         [](const testing::TestParamInfo<WrongType>& p) {
                           std::string name = p.param.path;
                           for (char& c : name) {
                             // The cast is needed because std::isalnum is undefined for a negative
                             // char. As an example, "devices[0].slave" becomes devices_0__slave.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// The settings document goes to the plug-in as written; one the device cannot read is a
// configuration error too, not a crash.
TEST_F(BadInput, SettingsTheDeviceCannotReadStopWithTheirPath) {
  Json::Value config = parse_json(kFullConfig);
  // An object takes the place of the string "4". The expected message stops at
  // devices[0].settings, although the value that was changed lies two levels further down.
  member(config, "devices[0].settings.appSetting.number") = parse_json("{\"n\": 4}");
  const std::string path = write("config.json", to_text(config));
  const test_support::Result run = smdhost(path);
  ASSERT_TRUE(run.exited(kBadInput)) << run.how() << "\n" << run.err;
  expect_one_line(
      run, "smdhost: " + path + ": devices[0].settings: ", "the tq580 device refused its settings");
}

// --- The history database --------------------------------------------------------------------

void overwrite(const std::string& path, std::size_t at, std::size_t size, char byte) {
  std::string bytes = read_file(path);
  // Swaps `size` bytes for as many copies of `byte`, so the file keeps its length while the range
  // lies inside it. A start beyond the end throws std::out_of_range.
  bytes.replace(at, size, size, byte);
  write_file(path, bytes);
}

std::int64_t query_int(const std::string& path, const char* sql) {
  // -1 stands for a query that gave no number. The assertions in spoil_records_page() reject it.
  return test_support::peek_integer(path, sql).value_or(-1);
}

// Garbles the page the records table starts on, where every saved record is looked up.
void spoil_records_page(const std::string& path) {
  const std::int64_t root =
      query_int(path, "SELECT rootpage FROM sqlite_master WHERE name = 'records'");
  const std::int64_t page = query_int(path, "PRAGMA page_size");
  // Page 1 holds the database header and the schema. Garbling it would spoil the opening of the
  // file, not the reading of records, which is what this damage is meant to reach.
  ASSERT_GT(root, 1);
  ASSERT_GT(page, 0);
  // SQLite counts pages from 1, so page n starts at (n - 1) * page size. With root page 2 and
  // pages of 4096 bytes this overwrites bytes 4096 to 8191.
  overwrite(path, static_cast<std::size_t>((root - 1) * page), static_cast<std::size_t>(page),
            '\xab');
}

// A history that smdhost must refuse when it opens it. `spoil` runs on a good file just before
// smdhost starts, and with `unprivileged` set the child goes through drop_root() first.
struct RefusedHistory {
  const char* name;
  std::function<void(const std::string& path)> spoil;
  const char* cause;
  bool unprivileged = false;
};

// DamagedHeader clears the 16 bytes that identify a SQLite 3 file. Truncated leaves those in place
// but ends the file inside a page: 16384 bytes, for instance, would be cut to 8292.
const RefusedHistory kRefusedHistories[] = {
    {"NotADatabase", [](const std::string& path) { write_file(path, std::string(8192, 'x')); },
     "file is not a database"},
    {"DamagedHeader", [](const std::string& path) { overwrite(path, 0, 16, '\0'); },
     "file is not a database"},
    {"Truncated",
     [](const std::string& path) { fs::resize_file(path, fs::file_size(path) / 2 + 100); },
     "database disk image is malformed"},
    // As root every write would pass; the run gives root up.
    {"ReadOnly",
     [](const std::string& path) {
       // Everyone may read the file and nobody may write it, so after root is given up the
       // database can still be opened and read, and only writing is denied.
       fs::permissions(path,
                       fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
     },
     "the file is read-only, so nothing could be saved", true},
};

void PrintTo(const RefusedHistory& bad, std::ostream* out) { *out << bad.name; }

class RefusedHistoryFile : public BadInput, public testing::WithParamInterface<RefusedHistory> {};

TEST_P(RefusedHistoryFile, StopsWithOneLineNamingTheFileAndLeavesItAsItWas) {
  const RefusedHistory& bad = GetParam();
  const std::string history = make_history("history.sqlite");
  bad.spoil(history);
  // A fatal assertion inside `spoil` returns from that function alone. This line stops the test as
  // well, so it never runs on a file that was not spoilt.
  ASSERT_FALSE(HasFatalFailure());
  // Read after the spoiling, since the damaged file is what smdhost must leave untouched.
  const std::string bytes = read_file(history);

  const test_support::Result run =
      smdhost(write("plain.json", kPlainConfig), {"--history", history},
              bad.unprivileged ? drop_root : std::function<bool()>());
  // The child ended with one of the helper's own statuses, so smdhost's behaviour was not seen,
  // and the case is skipped rather than failed.
  if (run.exited(test_support::kCannotPrepare) || run.exited(test_support::kCannotExec)) {
    GTEST_SKIP() << "cannot run smdhost as an unprivileged user here: " << run.err;
  }
  ASSERT_TRUE(run.exited(kBadInput)) << run.how() << "\n" << run.err;
  expect_one_line(run, "smdhost: " + history + ": cannot open the history: ", bad.cause);
  EXPECT_TRUE(events(run.out, "record").empty());
  // EXPECT_TRUE rather than EXPECT_EQ, which would print both databases on a failure.
  EXPECT_TRUE(read_file(history) == bytes) << "the file was changed";
}

INSTANTIATE_TEST_SUITE_P(Histories, RefusedHistoryFile, testing::ValuesIn(kRefusedHistories),
                         [](const testing::TestParamInfo<RefusedHistory>& p) {
                           return std::string(p.param.name);
                         });

// A history that gets past opening but refuses its reads or saves. Unlike RefusedHistory, the run
// must go on and end with 0, with the trouble reported as error events in the output.
struct RefusingHistory {
  const char* name;
  // Spoils the history; what it returns is held for the run (a lock, say).
  std::function<std::shared_ptr<Db>(const std::string& path)> spoil;
  const char* cause;
  bool restores;  // the last record can still be read, and is reported first
  bool damaged;   // past repair: its bytes must stay as they were (else: sound, rows as they were)
};

const RefusingHistory kRefusingHistories[] = {
    // Found only where it is read: the restore and each save are refused.
    {"DamagedRecordsPage",
     [](const std::string& path) {
       spoil_records_page(path);
       // Nothing has to stay open for this case, so the test holds an empty pointer.
       return nullptr;
     },
     "database disk image is malformed", false, true},
    // WAL lets smdhost read past another writer's lock, but every save waits for it and fails.
    {"LockedByAnotherConnection",
     [](const std::string& path) {
       auto holder = std::make_shared<Db>(path);
       holder->exec("BEGIN EXCLUSIVE");
       // The lock lasts as long as this connection, so the test must keep the returned pointer
       // until smdhost has ended.
       return holder;
     },
     "cannot save a record of data id 12: database is locked (waited 2000 ms for it)", true, false},
};

void PrintTo(const RefusingHistory& bad, std::ostream* out) { *out << bad.name; }

class RefusingHistoryFile : public BadInput, public testing::WithParamInterface<RefusingHistory> {};

TEST_P(RefusingHistoryFile, ReportsEachRefusalNamingTheFileAndPollsOn) {
  const RefusingHistory& bad = GetParam();
  const std::string history = make_history("history.sqlite");
  // Read before the spoiling, while the rows can still be reached.
  const std::vector<Row> before = stored_rows(history);
  ASSERT_EQ(before.size(), 3u);
  std::shared_ptr<Db> held = bad.spoil(history);
  ASSERT_FALSE(HasFatalFailure());
  const std::string bytes = read_file(history);

  const test_support::Result run =
      smdhost(write("plain.json", kPlainConfig), {"--history", history});
  ASSERT_TRUE(run.exited(0)) << run.how() << "\n" << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<Json::Value> errors = events(run.out, "error");
  // A lower bound, because a refused restore adds an error of its own to those of the two saves.
  EXPECT_GE(errors.size(), static_cast<std::size_t>(kCycles)) << "one for each refused save";
  for (const Json::Value& error : errors) {
    const std::string cause = error["cause"].asString();
    EXPECT_EQ(cause.rfind("history: " + history + ": cannot ", 0), 0u) << cause;
    EXPECT_NE(cause.find(bad.cause), std::string::npos) << cause;
  }
  // A failed save does not hold back the record event. Two polls give 2 events, and 3 when the
  // last stored record can be restored and is reported first.
  EXPECT_EQ(events(run.out, "record").size(),
            static_cast<std::size_t>(kCycles) + (bad.restores ? 1 : 0));

  // Rolls back the held transaction, so the checks below find the database unlocked. For the
  // damaged page there is nothing to release.
  held.reset();
  if (bad.damaged) {
    EXPECT_TRUE(read_file(history) == bytes) << "the file was changed";
  } else {
    EXPECT_EQ(integrity(history), "ok");
    // The two polls must have added no row, and the three old rows must be as they were.
    EXPECT_EQ(stored_rows(history), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Histories, RefusingHistoryFile, testing::ValuesIn(kRefusingHistories),
                         [](const testing::TestParamInfo<RefusingHistory>& p) {
                           return std::string(p.param.name);
                         });

// A stored record the device refuses is reported and not used: polling starts afresh, and its
// new records are saved after the old rows, which stay as they were.
class WrongSizeRecord : public BadInput, public testing::WithParamInterface<int> {};

TEST_P(WrongSizeRecord, IsReportedAndNotUsedAndTheOldRowsStay) {
  const int size = GetParam();
  const std::string history = make_history("history.sqlite");
  {
    // The inner block closes this connection before smdhost starts, so no handle of the test's own
    // is open during the run.
    Db db(history);
    // The row comes last by id, and its size in the expected message shows that this is the record
    // picked for the restore. zeroblob(0) gives an empty blob, which is not NULL.
    db.exec("INSERT INTO records(data_id, time, record) VALUES(12, 1, zeroblob(" +
            std::to_string(size) + "))");
  }
  const std::vector<Row> before = stored_rows(history);
  ASSERT_EQ(before.size(), 4u);

  const test_support::Result run =
      smdhost(write("plain.json", kPlainConfig), {"--history", history});
  ASSERT_TRUE(run.exited(0)) << run.how() << "\n" << run.err;
  const std::vector<Json::Value> errors = events(run.out, "error");
  // Fatal, because errors[0] is read next. Exactly one is allowed, so the saves that follow must
  // all succeed.
  ASSERT_EQ(errors.size(), 1u) << run.out;
  EXPECT_EQ(errors[0]["cause"].asString(), "history: stored record for data id 12 is " +
                                               std::to_string(size) +
                                               " bytes, expected 109; not used");
  // No restored record: each one reported comes from a poll, and is saved.
  const std::vector<Json::Value> records = events(run.out, "record");
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kCycles));

  EXPECT_EQ(integrity(history), "ok");
  const std::vector<Row> after = stored_rows(history);
  // Four old rows and two new ones make 6. This has to be fatal, since the lines below index up to
  // that length.
  ASSERT_EQ(after.size(), before.size() + records.size());
  EXPECT_EQ(std::vector<Row>(after.begin(), after.begin() + static_cast<long>(before.size())),
            before);
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Events come in the order of the saves and rows in the order of their ids, so record i
    // belongs to row before.size() + i: the first event is compared with after[4].
    const Row& row = after[before.size() + i];
    EXPECT_EQ(row.record.size(), kRecordSize);
    // The event carries the record as hex, 218 digits for 109 bytes, and the stored blob must hold
    // exactly those bytes.
    EXPECT_TRUE(row.record == unhex(records[i]["record"].asString())) << "row " << row.id;
  }
}

// An empty record, one byte too few, one byte too many, and one far too long.
INSTANTIATE_TEST_SUITE_P(Sizes, WrongSizeRecord, testing::Values(0, 108, 110, 4096));

}  // namespace
