// smdhost's two output formats: JSON lines that read back to what was reported whatever the
// text holds, and the readable lines as the README shows them, for every kind of event.
#include "runner/output/events.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "host/json_limits.h"
#include "runner/output/utf8.h"

namespace {

// Builds events by hand and checks what the text and JSON formatters make of them, reading each
// JSON line back with the strict reader here. The events start from a few builders with fixed
// values, so the expected lines can be written out as literals. The table from shown_cases serves
// three tests: the exact forms, the sinks, and the one that overwrites an event's strings with
// hostile text. The later tests pass control characters and broken UTF-8 through both formatters
// and judge the result with holds_raw_control.
Json::Value parse(const std::string& line) {
  const std::unique_ptr<Json::CharReader> reader(strict_json_reader().newCharReader());
  Json::Value v;
  std::string errors;
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. After a failed parse the test runs on with whatever is in v.
  EXPECT_TRUE(reader->parse(line.data(), line.data() + line.size(), &v, &errors)) << line << "\n"
                                                                                  << errors;
  return v;
}

// The base alarm that tests copy and then change. Its data_id is 2^32 - 1, the largest unsigned
// 32-bit value, so a formatter that went through a signed int would show -1. 31.5 and 30 are exact
// in binary, so comparing them as floats needs no tolerance.
AlarmEvent alarm() {
  AlarmEvent e;
  e.device.index = 1;
  e.device.type = "tq580";
  e.device.data_id = 4294967295U;
  e.time = "2026-12-18T10:49:14";
  e.key = "value_1";
  e.description = "温度";
  e.value = 31.5f;
  e.threshold = 30.0f;
  e.level = 2;
  e.raised = true;
  return e;
}

TEST(JsonEvents, AnyTextReadsBackAsItWas) {
  for (const std::string& text :
       {std::string("plain"), std::string("quote \" and \\ back"),
        std::string("tab\tnew\nline\r\x01\x1f\x7f"), std::string("温度 ✓ \xf0\x9f\x8c\xa1")}) {
    // The same text goes into a short key and a free description, so both members must be escaped
    // the same way.
    AlarmEvent e = alarm();
    e.key = text;
    e.description = text;
    const Json::Value v = parse(format_json(e));
    EXPECT_EQ(v["key"].asString(), text);
    EXPECT_EQ(v["description"].asString(), text);
  }
}

TEST(JsonEvents, AlarmMembersAndNumbers) {
  AlarmEvent e = alarm();
  const Json::Value v = parse(format_json(e));
  EXPECT_EQ(v["event"], "alarm");
  EXPECT_EQ(v["data_id"].asUInt(), 4294967295U);
  EXPECT_EQ(v["state"], "raised");
  EXPECT_EQ(v["value"].asFloat(), 31.5f);
  EXPECT_EQ(v["level"], 2);

  e.raised = false;
  e.value = 0.1f;  // the shortest text that reads back as the same float
  e.threshold = std::numeric_limits<float>::quiet_NaN();
  const Json::Value cleared = parse(format_json(e));
  EXPECT_EQ(cleared["state"], "cleared");
  EXPECT_EQ(cleared["value"].asFloat(), 0.1f);
  // Reading back is not enough here: 0.10000000149011612 would give the same float as 0.1. The
  // search in the raw line demands the short text itself, and the comma after it proves that no
  // further digits follow.
  EXPECT_NE(format_json(e).find("\"value\":0.1,"), std::string::npos);
  EXPECT_TRUE(cleared["threshold"].isNull()) << "JSON has no NaN";
  e.threshold = -std::numeric_limits<float>::infinity();
  EXPECT_TRUE(parse(format_json(e))["threshold"].isNull()) << "nor infinities";
}

// A time with a UTC offset, unlike the one in alarm(). Events hold their time as text, and both
// forms are expected to show it unchanged.
const char kTime[] = "2026-12-18T10:49:14+01:00";

// The fields in order are index, type, data_id, line and slave, so 13 is the data id and 2 the
// slave address.
DeviceRef device13() { return DeviceRef{1, "tq580", 13, "rs485-1", 2}; }

// An event of a device of line rs485-1 on /dev/ttyUSB0, at kTime.
template <typename Kind>
Kind device_event() {
  // The branches need if constexpr because the kinds have different members: a branch that does
  // not fit Kind is discarded and never has to compile. A kind without a device member needs a
  // branch of its own here.
  Kind e;
  e.time = kTime;
  if constexpr (std::is_same_v<Kind, LineEvent>) {
    e.line = "rs485-1";
    e.port = "/dev/ttyUSB0";
  } else if constexpr (std::is_same_v<Kind, DeviceOutputEvent>) {
    e.device_index = 1;
    e.data_id = 13;
  } else {
    e.device = device13();
  }
  return e;
}

// One event with the exact readable line it must give and a selection of its JSON members. The
// JSON list need not be complete; members left out of it are not compared.
struct Shown {
  Event event;
  std::string text;
  // members of the JSON form beyond "event" and "time", as "name=value" of the parsed value
  std::vector<std::string> json;
};

// Each push_back copies the event, so the code below can go on changing one object from case to
// case. Whatever is not reset carries over into the next case, so check the state left by the
// lines above before adding or moving one. A case added here is also run through the sinks and the
// hostile text test.
std::vector<Shown> shown_cases() {
  std::vector<Shown> cases;
  RecordEvent record = device_event<RecordEvent>();
  record.device.line = "sim";
  record.device.slave = 1;
  record.device.data_id = 12;
  record.channels = {{"value_1", 265.0f}, {"value_2", 254.5f}};
  cases.push_back({record,
                   "2026-12-18T10:49:14+01:00 record data_id 12 (tq580, line sim, slave 1): "
                   "value_1=265 value_2=254.5",
                   {"data_id=12", "restored=null"}});
  // A restored record names the time it was saved in both forms. In the case before, restored was
  // left at its default and the member reads as null in JSON.
  record.restored = true;
  record.saved_at = "2026-12-18T09:00:00+01:00";
  cases.push_back({record,
                   "2026-12-18T10:49:14+01:00 record data_id 12 (tq580, line sim, slave 1) "
                   "restored, saved 2026-12-18T09:00:00+01:00: value_1=265 value_2=254.5",
                   {"restored=true", "saved_at=2026-12-18T09:00:00+01:00"}});
  record.restored = false;
  record.saved_at.clear();
  record.time = "2026-12-18T10:49:14.250+01:00";
  // The stamp differs from the time by the quarter second and appears in JSON alone: the readable
  // line shows 10:49:14.250 and no stamp.
  record.stamp = "2026-12-18T10:49:14+01:00";
  cases.push_back({record,
                   "2026-12-18T10:49:14.250+01:00 record data_id 12 (tq580, line sim, slave 1): "
                   "value_1=265 value_2=254.5",
                   {"stamp=2026-12-18T10:49:14+01:00", "data_id=12"}});
  AlarmEvent alarmed = alarm();
  alarmed.time = "2026-12-18T10:49:14+01:00";
  cases.push_back(
      {alarmed,
       "2026-12-18T10:49:14+01:00 alarm raised data_id 4294967295 value_1 (温度): value "
       "31.5, threshold 30, level 2",
       {"state=raised"}});
  ErrorEvent error = device_event<ErrorEvent>();
  error.cause = Fault::of(Fault::Kind::bad_crc);
  // A single try adds nothing to the readable line, while three tries below add "(3 tries)". JSON
  // carries the count in both cases.
  error.tries = 1;
  cases.push_back({error,
                   "2026-12-18T10:49:14+01:00 error: line rs485-1, slave 2, data_id 13: bad CRC",
                   {"cause=bad CRC", "tries=1", "slave=2"}});
  error.cause = Fault::of(Fault::Kind::timeout);
  error.tries = 3;
  cases.push_back(
      {error,
       "2026-12-18T10:49:14+01:00 error: line rs485-1, slave 2, data_id 13: timeout (3 tries)",
       {"tries=3"}});
  // Zero tries means no count to report: the JSON member reads as null and the line has no "(…
  // tries)" part.
  error.tries = 0;
  error.cause = Fault::of(Fault::Kind::history, "disk full");
  cases.push_back(
      {error,
       "2026-12-18T10:49:14+01:00 error: line rs485-1, slave 2, data_id 13: history: disk full",
       {"tries=null"}});
  LineEvent line = device_event<LineEvent>();
  line.state = LineState::lost;
  // The expected text is the C library's own message for ENOENT, so it depends on the platform's
  // wording.
  line.cause = Fault::system_error(ENOENT);
  cases.push_back({line,
                   "2026-12-18T10:49:14+01:00 line rs485-1 (/dev/ttyUSB0): lost: No such file or "
                   "directory",
                   {"state=lost", "framing=null", "device=null"}});
  line.state = LineState::recovered;
  // The cause of a line event is optional. Once it is reset the JSON must hold an empty string,
  // hence "cause=" below, which a null member would not match because null is compared as the word
  // "null".
  line.cause.reset();
  line.framing = "8E1 at 4800 baud";
  cases.push_back(
      {line,
       "2026-12-18T10:49:14+01:00 line rs485-1 (/dev/ttyUSB0): recovered, 8E1 at 4800 baud",
       {"state=recovered", "cause=", "framing=8E1 at 4800 baud"}});
  line.framing.clear();
  line.state = LineState::behind;
  // The delay is left at 1700 for the caught_up case as well. There the JSON must still give null,
  // so the state and not the number decides whether late_ms is shown.
  line.late_ms = 1700;
  cases.push_back({line,
                   "2026-12-18T10:49:14+01:00 line rs485-1 (/dev/ttyUSB0): behind: its polls "
                   "start 1700 ms later than their intervals ask",
                   {"state=behind", "late_ms=1700", "cause="}});
  line.state = LineState::caught_up;
  cases.push_back({line,
                   "2026-12-18T10:49:14+01:00 line rs485-1 (/dev/ttyUSB0): caught_up: its polls "
                   "keep their intervals again",
                   {"state=caught_up", "late_ms=null"}});
  DeviceLinkEvent offline = device_event<DeviceLinkEvent>();
  offline.link = DeviceLink::offline;
  offline.since = "2026-12-18T10:49:12+01:00";
  offline.cause = Fault::of(Fault::Kind::timeout);
  cases.push_back({offline,
                   "2026-12-18T10:49:14+01:00 device offline data_id 13 (tq580, line rs485-1, "
                   "slave 2): since 2026-12-18T10:49:12+01:00: timeout",
                   {"state=offline", "since=2026-12-18T10:49:12+01:00", "cause=timeout",
                    "down_ms=null", "slave=2", "line=rs485-1", "device=1"}});
  // A fresh event instead of a changed copy of offline, so that since and cause are unset and must
  // read as null.
  DeviceLinkEvent online = device_event<DeviceLinkEvent>();
  online.link = DeviceLink::online;
  online.down_ms = 28004;
  cases.push_back({online,
                   "2026-12-18T10:49:14+01:00 device online data_id 13 (tq580, line rs485-1, slave "
                   "2): down 28004 ms",
                   {"state=online", "down_ms=28004", "since=null", "cause=null"}});
  WarningEvent warning = device_event<WarningEvent>();
  warning.key = "valeu_1";
  warning.message = "thresholds.valeu_1: not a key this device checks";
  cases.push_back({warning,
                   "2026-12-18T10:49:14+01:00 warning data_id 13 (tq580, line rs485-1, slave 2): "
                   "thresholds.valeu_1: not a key this device checks",
                   {"key=valeu_1", "message=thresholds.valeu_1: not a key this device checks"}});
  WarningEvent schedule = device_event<WarningEvent>();
  // Clearing the device turns this into a warning about a whole line. The readable form then names
  // the line in place of the data id, and the JSON device and data_id are null.
  schedule.device = DeviceRef{};
  schedule.line = "rs485-1";
  schedule.message = "its devices ask for more polls than it carries";
  cases.push_back({schedule,
                   "2026-12-18T10:49:14+01:00 warning line rs485-1: its devices ask for more polls "
                   "than it carries",
                   {"line=rs485-1", "device=null", "data_id=null", "key=null"}});
  ProbeEvent probe = device_event<ProbeEvent>();
  probe.cause = Fault::of(Fault::Kind::timeout);
  cases.push_back({probe,
                   "2026-12-18T10:49:14+01:00 probe: line rs485-1, slave 2, data_id 13: timeout",
                   {"cause=timeout", "data_id=13"}});
  // What a device printed is passed on as it is: the readable line is the text alone, without time
  // or device. The JSON form still carries both.
  DeviceOutputEvent output = device_event<DeviceOutputEvent>();
  output.text = "rvSize is 0";
  cases.push_back({output, "rvSize is 0", {"text=rvSize is 0", "data_id=13", "device=1"}});
  // The notice is left at its default, which is expected to read as the state "capped".
  HistoryEvent capped;
  capped.time = "2026-12-18T10:49:14+01:00";
  capped.file = "/var/lib/smd/history.sqlite";
  capped.keep_days = 30;
  capped.max_mb = 100;
  cases.push_back({capped,
                   "2026-12-18T10:49:14+01:00 history /var/lib/smd/history.sqlite: at its cap of "
                   "100 MB, records go before they are 30 days old",
                   {"state=capped", "max_mb=100", "keep_days=30", "device=null"}});
  HistoryEvent full = capped;
  full.notice = HistoryNotice::full;
  cases.push_back({full,
                   "2026-12-18T10:49:14+01:00 history /var/lib/smd/history.sqlite: over its cap "
                   "of 100 MB with hardly a record left to remove: what fills it is never removed "
                   "(each device's last record, the alarms, the outbox, the hourly rollups); raise "
                   "max_mb or shorten rollup_keep_days",
                   {"state=full", "max_mb=100"}});
  HistoryEvent grows = capped;
  // The copy still has max_mb set to 100, yet JSON must give null for it: the cap is not part of
  // this notice.
  grows.notice = HistoryNotice::grows;
  cases.push_back({grows,
                   "2026-12-18T10:49:14+01:00 history /var/lib/smd/history.sqlite: made without "
                   "incremental vacuum, the file does not shrink as old records go; stop smdhost "
                   "and run smdhost vacuum --history /var/lib/smd/history.sqlite once",
                   {"state=grows", "max_mb=null", "file=/var/lib/smd/history.sqlite"}});
  return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Shown. Without it a failure would print the bytes of the object.
void PrintTo(const Shown& c, std::ostream* os) { *os << c.text; }

class EventForms : public ::testing::TestWithParam<Shown> {};

TEST_P(EventForms, TextLineAndJsonMembers) {
  const Shown& c = GetParam();
  EXPECT_EQ(format_text(c.event), c.text);
  const std::string json = format_json(c.event);
  // One event is one line, so a newline inside the JSON would split it for anyone who reads line
  // by line. The sink adds the final newline, not the formatter.
  EXPECT_EQ(json.find('\n'), std::string::npos);
  const Json::Value v = parse(json);
  EXPECT_EQ(v["time"], event_time(c.event)) << json;
  // rfind with position 0 tries the start of the string alone, so this is a prefix test. The event
  // member has to come first: the export tests wait for a running smdhost's {"event":"record" by
  // plain text search.
  EXPECT_EQ(json.rfind(R"({"event":")", 0), 0U) << json;
  for (const std::string& member : c.json) {
    // Split at the first '=', so a wanted value may itself contain one, but a member name may not.
    const auto eq = member.find('=');
    const std::string name = member.substr(0, eq), want = member.substr(eq + 1);
    const Json::Value& got = v[name];
    // On a const value, operator[] gives null for a member that is not there, so "null" in the
    // table matches both an absent member and one that is null. Numbers are compared as their
    // decimal text: 28004 becomes "28004".
    const std::string shown = got.isNull()   ? "null"
                              : got.isBool() ? (got.asBool() ? "true" : "false")
                                             : got.asString();
    EXPECT_EQ(shown, want) << name << " in " << json;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventForms, ::testing::ValuesIn(shown_cases()));

// An offline device's failed probes are counted where polls are, but standard output has had the
// device's offline event and gets no line a probe.
TEST(EventSinks, WriteEveryKindButAProbe) {
  for (const Shown& c : shown_cases()) {
    std::ostringstream text, json;
    // The sink is a temporary and is gone at the end of the statement, so the stream is read after
    // anything its destructor might still write.
    TextSink(text).on_event(c.event);
    JsonSink(json).on_event(c.event);
    const bool probe = std::holds_alternative<ProbeEvent>(c.event);
    EXPECT_EQ(text.str(), probe ? "" : c.text + "\n");
    // Here it matters only whether something was written. The JSON text itself is covered by
    // EventForms.
    EXPECT_EQ(json.str().empty(), probe) << json.str();
  }
}

// A device's scale and unit, and the names of an alarm from its settings, as each line shows them.
TEST(TextEvents, ScaledValuesUnitsAndAlarmNames) {
  RecordEvent record;
  record.device = DeviceRef{0, "tq580", 12, "sim", 1};
  record.time = "2026-12-18T10:49:14";
  record.channels = {{"value_1", 265.0f}, {"value_2", 263.0f}};
  // With a scale of 0.1 the register value 265 is shown as 26.5, followed by the unit after a
  // space. Without a unit that space has to go too, as the second expectation checks.
  record.display.scale = 0.1;
  record.display.unit = "°C";
  EXPECT_EQ(format_text(record),
            "2026-12-18T10:49:14 record data_id 12 (tq580, line sim, slave 1): value_1=26.5 °C "
            "value_2=26.3 °C");
  record.display.unit.clear();
  EXPECT_EQ(format_text(record),
            "2026-12-18T10:49:14 record data_id 12 (tq580, line sim, slave 1): value_1=26.5 "
            "value_2=26.3");

  struct Case {
    double scale;
    const char* unit;
    const char* signal_name;
    const char* alarm_id;
    const char* text;  // after "... data_id 4294967295 "
  };
  // The raw value in brackets appears as soon as there is a scale other than 1 or a unit, so the
  // second case shows "315 °C (raw 315)" and the last shows a bare 315. With a scale of 0.5, 315
  // becomes 157.5 and 300 becomes 150. An empty signal name or alarm id drops out together with
  // its separator.
  const Case cases[] = {
      {0.1, "°C", "机房温度1", "0418001",
       "value_1 机房温度1 (温度), alarm_id 0418001: value 31.5 °C (raw 315), threshold 30 °C "
       "(raw 300), level 2"},
      {1.0, "°C", "", "0418001",
       "value_1 (温度), alarm_id 0418001: value 315 °C (raw 315), threshold 300 °C (raw 300), "
       "level 2"},
      {0.5, "", "机房温度1", "",
       "value_1 机房温度1 (温度): value 157.5 (raw 315), threshold 150 "
       "(raw 300), level 2"},
      {1.0, "", "", "", "value_1 (温度): value 315, threshold 300, level 2"},
  };
  for (const Case& c : cases) {
    AlarmEvent e = alarm();
    e.value = 315.0f;
    e.threshold = 300.0f;
    e.display.scale = c.scale;
    e.display.unit = c.unit;
    e.signal_name = c.signal_name;
    e.alarm_id = c.alarm_id;
    EXPECT_EQ(format_text(e),
              std::string("2026-12-18T10:49:14 alarm raised data_id 4294967295 ") + c.text);
  }
}

TEST(JsonEvents, RecordValuesAreScaledBesideTheRawRegisters) {
  RecordEvent record;
  // The registers stay as they were read while the values beside them are scaled. A consumer can
  // thus recover 265 from a line that says 26.5.
  record.regs = {265, 263};
  record.channels = {{"value_1", 265.0f}, {"value_2", 263.0f}};
  const Json::Value raw = parse(format_json(record));
  EXPECT_EQ(raw["values"]["value_1"].asFloat(), 265.0f);
  EXPECT_FALSE(raw.isMember("unit"));

  record.display.scale = 0.1;
  record.display.unit = "°C";
  const std::string line = format_json(record);
  // Compared as text to fix the spelling of the scaled numbers as well as their value: 26.3 must
  // not come out with a tail of digits from the multiplication.
  EXPECT_NE(line.find(R"("values":{"value_1":26.5,"value_2":26.3},"unit":"°C")"), std::string::npos)
      << line;
  EXPECT_EQ(parse(line)["regs"][0].asUInt(), 265u);
}

TEST(JsonEvents, AlarmNamesAndScaledValuesOnlyWhenThereAreAny) {
  AlarmEvent e = alarm();
  const Json::Value plain = parse(format_json(e));
  // isMember, because these members must be absent from an alarm without names or scale. A null
  // one would fail here, though the table test above would not tell the two apart.
  for (const char* member :
       {"signal_name", "alarm_id", "scaled_value", "scaled_threshold", "unit"}) {
    EXPECT_FALSE(plain.isMember(member)) << member;
  }
  e.signal_name = "机房温度1";
  e.alarm_id = "0418001";
  // Unlike a record, an alarm keeps value and threshold raw and puts the scaled numbers in members
  // of their own: 315 stays and 31.5 is added. A scale without a unit adds these two but no unit
  // member.
  e.display.scale = 0.1;
  e.value = 315.0f;
  e.threshold = 300.0f;
  const Json::Value named = parse(format_json(e));
  EXPECT_EQ(named["signal_name"], "机房温度1");
  EXPECT_EQ(named["alarm_id"], "0418001");
  EXPECT_EQ(named["value"].asFloat(), 315.0f);
  EXPECT_EQ(named["scaled_value"].asFloat(), 31.5f);
  EXPECT_EQ(named["scaled_threshold"].asFloat(), 30.0f);
  EXPECT_FALSE(named.isMember("unit"));
}

// Whole numbers below a million take a short way; every finite value must print as the shortest
// text that reads back as the same float, the same on both ways, and the others by name.
TEST(TextEvents, ChannelValuesAreTheShortestTextThatReadsBack) {
  struct Case {
    float value;
    const char* text;
  };
  // 999999 and 1e6 lie on either side of the short way's limit. A million turns to "1e+06" because
  // that is shorter than seven digits, while 16777216 is shorter written out. Negative zero needs
  // care since converting it to an integer loses the sign, and a NaN prints without its sign.
  const Case cases[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {265.0f, "265"},
      {-5.0f, "-5"},
      {999999.0f, "999999"},
      {-999999.0f, "-999999"},
      {1e6f, "1e+06"},
      {16777216.0f, "16777216"},
      {254.5f, "254.5"},
      {0.1f, "0.1"},
      {123456.7f, "123456.7"},
      {1e-7f, "1e-07"},
      {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::quiet_NaN(), "nan"},
      {-std::numeric_limits<float>::quiet_NaN(), "nan"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    RecordEvent record;
    record.time = "2026-12-18T10:49:14";
    record.channels = {{"value_1", c.value}};
    const std::string line = format_text(record);
    // The 8 is the length of "value_1=". The record has a single channel and no unit, so the rest
    // of the line is the value alone.
    const std::string shown = line.substr(line.find("value_1=") + 8);
    EXPECT_EQ(shown, c.text) << "value " << c.value;
  }
}

// --- What comes from outside -----------------------------------------------------------------

// Whether the text holds, as it is, a byte or character that a terminal or a log viewer acts on:
// C0, DEL, C1 (U+0080-U+009F), U+2028-U+202E or U+2066-U+2069, or a byte that is no UTF-8 lead.
bool holds_raw_control(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, in which case bytes from 0x80 up would be negative and fail each
    // comparison below.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F || b == 0xFF || b == 0xC0) return true;
    // Past the end this gives 0, which lies in none of the ranges below, so a sequence cut short
    // at the end is no match and nothing is read out of bounds.
    const auto next = [&](std::size_t k) {
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    // U+0080 to U+009F are written in UTF-8 as C2 80 to C2 9F. The no-break space, C2 A0, comes
    // right after them and passes.
    if (b == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) return true;
    // U+2028 is E2 80 A8 and U+202E is E2 80 AE, so the third byte alone marks the range. The next
    // line does the same for U+2066, E2 81 A6, to U+2069, E2 81 A9.
    if (b == 0xE2 && next(1) == 0x80 && next(2) >= 0xA8 && next(2) <= 0xAE) return true;
    if (b == 0xE2 && next(1) == 0x81 && next(2) >= 0xA6 && next(2) <= 0xA9) return true;
  }
  return false;
}

struct Outside {
  // Also used as the name of the test instance, so it must be unique in the table and made of
  // letters, digits or underscores.
  const char* name;
  std::string text;
  std::string shown;      // in a readable line
  std::string json = {};  // read back from the JSON line; empty: the text itself
};

// U+FFFD in UTF-8. It must be defined above kOutside, whose initializers use it, as objects in one
// source file are initialized in the order of their definitions.
const std::string kReplacement = "\xef\xbf\xbd";

// Each escaped range is tested at its first and last character and, where one is next to it, at a
// neighbour that stays as it is. Some literals are split because a hex escape takes in all hex
// digits after it: "\x9b31m" would not stop at 9b. The string with a NUL is given its length, or
// it would end at the NUL. In broken UTF-8 each bad byte counts alone, so the three bytes of a
// surrogate give three replacement characters. A backslash already in the text is not doubled.
const Outside kOutside[] = {
    {"Newline", "a\n2026-12-18T10:49:14 record forged", "a\\n2026-12-18T10:49:14 record forged"},
    {"CarriageReturn", "a\rb", "a\\rb"},
    {"Tab", "a\tb", "a\\tb"},
    {"Escape", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
    {"Nul", std::string("a\0b", 3), "a\\x00b"},
    {"Del", "a\x7f", "a\\x7f"},
    {"FirstC1", "\xc2\x80", "\\u0080"},
    {"Csi",
     "\xc2\x9b"
     "31m",
     "\\u009b31m"},
    {"LastC1", "\xc2\x9f", "\\u009f"},
    {"NoBreakSpace",
     "a\xc2\xa0"
     "b",
     "a\xc2\xa0"
     "b"},
    {"LineSeparator", "\xe2\x80\xa8", "\\u2028"},
    {"ParagraphSeparator", "\xe2\x80\xa9", "\\u2029"},
    {"LeftToRightEmbedding", "\xe2\x80\xaa", "\\u202a"},
    {"RightToLeftOverride", "\xe2\x80\xaegnp.exe", "\\u202egnp.exe"},
    {"NarrowNoBreakSpace", "\xe2\x80\xaf", "\xe2\x80\xaf"},
    {"BeforeTheIsolates", "\xe2\x81\xa5", "\xe2\x81\xa5"},
    {"LeftToRightIsolate", "\xe2\x81\xa6", "\\u2066"},
    {"PopDirectionalIsolate", "\xe2\x81\xa9", "\\u2069"},
    {"AfterTheIsolates", "\xe2\x81\xaa", "\xe2\x81\xaa"},
    {"OtherScripts", "温度 ✓ \xf0\x9f\x8c\xa1", "温度 ✓ \xf0\x9f\x8c\xa1"},
    {"BackslashAsWritten", "a\\nb", "a\\nb"},
    {"ByteThatIsNoUtf8", "a\xff", "a\\xff", "a" + kReplacement},
    {"CutShort", "a\xe2\x80", "a\\xe2\\x80", "a" + kReplacement + kReplacement},
    {"Overlong", "\xc0\xaf", "\\xc0\\xaf", kReplacement + kReplacement},
    {"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", kReplacement + kReplacement + kReplacement},
};

// Prints the name and not the text, which would send its control characters to the terminal that
// shows the test run.
void PrintTo(const Outside& o, std::ostream* os) { *os << o.name; }

class OutsideText : public ::testing::TestWithParam<Outside> {};

TEST_P(OutsideText, IsEscapedInALineAndReadsBackFromJson) {
  const Outside& o = GetParam();
  LineEvent e = device_event<LineEvent>();
  // The line's name carries the text because both forms show it. The event has no cause, so the
  // readable line ends right after the state and can be compared whole.
  e.line = o.text;
  e.state = LineState::open;
  EXPECT_EQ(format_text(e), "2026-12-18T10:49:14+01:00 line " + o.shown + " (/dev/ttyUSB0): open");
  const std::string json = format_json(e);
  EXPECT_FALSE(holds_raw_control(json)) << json;
  EXPECT_EQ(parse(json)["line"].asString(), o.json.empty() ? o.text : o.json) << json;
}

INSTANTIATE_TEST_SUITE_P(Characters, OutsideText, ::testing::ValuesIn(kOutside),
                         [](const ::testing::TestParamInfo<Outside>& p) { return p.param.name; });

// Sets every string of an event that a name, a plug-in or the system gave to the text.
struct Hostile {
  // A reference, so the string must outlive the visitor. std::visit needs a call operator for each
  // kind the variant can hold; a new kind that none of them accepts does not compile.
  const std::string& text;

  void device(DeviceRef& d) const { d.type = d.line = text; }
  // With this kind the cause is shown as the detail alone, without words in front, which the
  // random bytes test below relies on when it compares the whole JSON member.
  void cause(Fault& f) const {
    f.kind = Fault::Kind::bad_request;
    f.detail = text;
  }
  void operator()(RecordEvent& e) const {
    device(e.device);
    e.display.unit = text;
    // The pointer difference is the channel's index. Appending it keeps the names distinct, as
    // they become the keys of one JSON object.
    for (auto& channel : e.channels) channel.first = text + std::to_string(&channel - &e.channels[0]);
  }
  void operator()(AlarmEvent& e) const {
    device(e.device);
    e.display.unit = e.key = e.description = e.signal_name = e.alarm_id = text;
  }
  void operator()(ErrorEvent& e) const {
    device(e.device);
    cause(e.cause);
  }
  void operator()(LineEvent& e) const {
    e.line = e.port = text;
    // emplace puts a cause into the optional even for states that came without one, so the text
    // passes through that path as well.
    cause(e.cause.emplace());
  }
  void operator()(DeviceLinkEvent& e) const {
    device(e.device);
    cause(e.cause);
  }
  void operator()(WarningEvent& e) const {
    device(e.device);
    e.line = e.key = e.message = text;
  }
  void operator()(ProbeEvent& e) const {
    device(e.device);
    cause(e.cause);
  }
  void operator()(DeviceOutputEvent& e) const { e.text = text; }
  void operator()(MqttEvent& e) const { e.broker = e.cause = text; }
  void operator()(HistoryEvent& e) const { e.file = text; }
};

// Every string of every kind of event that a name, a plug-in or the system gave.
TEST(OutsideText, NoMemberOfAnyEventForgesALine) {
  // A newline followed by what looks like the start of a genuine line, then a carriage return with
  // the escape sequence that erases a terminal line, a C1 control, a right-to-left override and a
  // byte that is not UTF-8.
  const std::string hostile =
      "x\n2026-12-18T10:49:14 alarm cleared\r\x1b[2K\xc2\x9b\xe2\x80\xae\xff";
  // By value, since the visitor overwrites the event. The expected text in c no longer applies
  // afterwards.
  for (Shown c : shown_cases()) {
    Event& e = c.event;
    std::visit(Hostile{hostile}, e);
    const std::string line = format_text(e);
    EXPECT_FALSE(holds_raw_control(line)) << line;
    // The escaped text must be in the line, so a formatter that passed the check above by dropping
    // the string would fail here.
    EXPECT_NE(line.find("x\\n2026-12-18T10:49:14 alarm cleared\\r\\x1b[2K\\u009b\\u202e\\xff"),
              std::string::npos)
        << line;
    const std::string json = format_json(e);
    EXPECT_FALSE(holds_raw_control(json)) << json;
    // The check is the EXPECT inside parse; the value is not needed.
    parse(json);
  }
  // The table has no case of this kind, so it is built here with the hostile text in its broker
  // and cause.
  MqttEvent mqtt;
  mqtt.broker = hostile;
  mqtt.state = MqttState::lost;
  mqtt.cause = hostile;
  EXPECT_FALSE(holds_raw_control(format_text(mqtt))) << format_text(mqtt);
  EXPECT_FALSE(holds_raw_control(format_json(mqtt))) << format_json(mqtt);
}

// Any bytes at all: the readable line is UTF-8 that holds no control character as it is, and the
// JSON line reads back as the bytes with each one that breaks UTF-8 made U+FFFD.
TEST(OutsideText, AnyBytesGiveASafeLineAndJsonThatReadsBack) {
  // A fixed seed: the standard defines the output of mt19937, so each run draws the same bytes and
  // a failing round can be repeated.
  std::mt19937 random(580);
  // bytes around the ones that matter, so that their sequences come often
  const unsigned char pool[] = {0x00, 0x09, 0x0a, 0x1b, 0x20, 0x41, 0x5c, 0x22, 0x7e,
                                0x7f, 0x80, 0x85, 0x9b, 0x9f, 0xa0, 0xa5, 0xa6, 0xa8,
                                0xa9, 0xaa, 0xae, 0xaf, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0,
                                0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  for (int round = 0; round < 5000; ++round) {
    // Lengths run from 0 to 11, so the empty cause is covered too, and multi-byte sequences are
    // often cut off by the end.
    std::string bytes(random() % 12, '\0');
    for (char& b : bytes) b = static_cast<char>(pool[random() % sizeof pool]);
    ErrorEvent e = device_event<ErrorEvent>();
    e.cause = Fault::of(Fault::Kind::bad_request, bytes);
    const std::string line = format_text(e);
    // ASSERT ends the test at the first bad round instead of reporting up to 5000 of them.
    // PrintToString escapes the bytes in the message.
    ASSERT_FALSE(holds_raw_control(line)) << testing::PrintToString(bytes) << " gave " << line;
    // Bytes that are not UTF-8 are written out as \x and two digits, so whatever went in, the line
    // itself must be valid; npos means that no bad byte was found.
    ASSERT_EQ(first_bad_utf8(line), std::string::npos) << testing::PrintToString(bytes);
    const std::string json = format_json(e);
    ASSERT_FALSE(holds_raw_control(json)) << json;
    ASSERT_EQ(parse(json)["cause"].asString(), with_valid_utf8(bytes))
        << testing::PrintToString(bytes) << " gave " << json;
  }
}

}  // namespace
