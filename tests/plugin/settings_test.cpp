// Reading a tq580 device's settings: the data id, the count "number", the mode "b_mode", the
// threshold-setting table with its diagnostic lines, and the hand-over to the host's own step.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/plugin/test_device.h"

namespace {

using Lines = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;

// What one InitSetting printed, and how often the host's settings step had run by each line.
struct Configured {
  // Starts at a value other than the 0 the tests expect, so a result that was never assigned
  // cannot pass for success.
  int result = -1;
  Lines lines;
  // Holds one entry per printed line, the value of settings_applied_ at that moment; zeros
  // throughout mean the host's step had not run yet.
  std::vector<int> host_runs_at_line;
  bool flushed = false;
};

// Gathers everything into a value, so the capture is gone and std::cout restored before the caller
// compares. If InitSetting throws, the lines are lost with it, which is why the error test sets up
// its own capture.
Configured configure(TestTQ580& device, const Json::Value& settings) {
  Configured out;
  CoutCapture capture(
      [&](const std::string&) { out.host_runs_at_line.push_back(device.settings_applied_); });
  // The capture has to exist before this call, and its lines are copied out before it is destroyed
  // on return.
  out.result = device.InitSetting(settings);
  out.lines = capture.lines();
  out.flushed = capture.every_line_flushed() && capture.unterminated().empty();
  return out;
}

// Takes the document as text; a mistake in the test's own JSON throws std::invalid_argument from
// parse_json before the device is touched.
Configured configure(TestTQ580& device, const char* json) {
  return configure(device, parse_json(json));
}

// Returns a copy, so gtest's macros, which take their arguments by reference, do not bind to a
// field inside the record.
std::uint32_t data_id_field(const TestTQ580& device) { return device.data_.data_id; }

// T1 has no ID, so its alarm text keeps an empty second place: 101, then nothing, then 7, each
// followed by a semicolon, gives 101;;7;. T2 is a number and not an object: it gets its "here"
// line and leaves nothing in the maps.
TEST(Settings, TheModeThreeExampleFillsBothMapsAndPrintsItsSevenLines) {
  TestTQ580 device(12);
  // The level and the value are not part of the document. InitSetting looks them up by entry name
  // for its "mobile" line, so they are set beforehand.
  device.threshold_levels_["T1"] = 2;
  device.threshold_values_["T1"] = 45.5f;

  const auto done = configure(device, R"({
    "appSetting": {"b_mode": "3"},
    "thresholdSetting": {
      "T1": {"SignalName": "Temp 1", "NMAlarmID": "101", "SignalNumber": "7"},
      "T2": 5
    }})");

  EXPECT_EQ(done.lines, (Lines{
                            "InitSetting 12 b_mode_:3",
                            "here 1",
                            "here 2",
                            "here T1",
                            "12 ID is missing",
                            "mobile:T1:101;;7; level:2 value:45.5",
                            "here T2",
                        }));
  EXPECT_TRUE(done.flushed);
  // The host's settings step runs once, after every line.
  EXPECT_EQ(done.host_runs_at_line, std::vector<int>(7, 0));
  EXPECT_EQ(device.settings_applied_, 1);
  EXPECT_EQ(done.result, 0);

  EXPECT_EQ(device.b_mode_, 3);
  EXPECT_EQ(device.signal_name_map_, (TextMap{{"T1", "Temp 1"}}));
  EXPECT_EQ(device.alarm_info_map_, (TextMap{{"T1", "101;;7;"}}));
  // T2 is missing here too: thresholds are looked up for object entries only.
  EXPECT_EQ(device.threshold_levels_, (std::map<std::string, int>{{"T1", 2}}));
  EXPECT_EQ(device.threshold_values_, (std::map<std::string, float>{{"T1", 45.5f}}));
  EXPECT_EQ(data_id_field(device), 12u);
  EXPECT_EQ(device.number_, 4);
}

// Both settings go through the same conversion: leading blanks and one sign are taken, and reading
// stops at the first character that is not a digit. So "  12xy" gives 12, while "- 4" gives 0
// because a blank follows the sign.
TEST(Settings, NumericTextsConvertLikeAtoi) {
  const struct {
    const char* text;
    int value;
  } cases[] = {{"3", 3},   {" 3", 3},  {"3abc", 3}, {"+3", 3},       {"-2", -2},
               {"8", 8},   {"  12xy", 12}, {"\t7", 7}, {"", 0},       {"abc", 0},
               {"- 4", 0}, {"x5", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    {
      TestTQ580 device(1);
      // Built in code and not parsed from text, since a raw tab inside a string is not valid JSON.
      Json::Value settings;
      settings["appSetting"]["b_mode"] = c.text;
      const auto done = configure(device, settings);
      EXPECT_EQ(device.b_mode_, c.value);
      // Stops this test before the next line would index an empty list.
      ASSERT_FALSE(done.lines.empty());
      // The line shows the converted number, not the text: "3abc" prints 3.
      EXPECT_EQ(done.lines[0], "InitSetting 1 b_mode_:" + std::to_string(c.value));
    }
    {
      TestTQ580 device(1);
      Json::Value settings;
      settings["appSetting"]["number"] = c.text;
      const auto done = configure(device, settings);
      EXPECT_EQ(device.number_, c.value);
      // The first line is tied to b_mode, so a document with only a number prints nothing.
      EXPECT_TRUE(done.lines.empty());
    }
  }
}

// A settings document, the lines it prints and the state it leaves on a new device.
struct SettingsCase {
  const char* settings;
  Lines lines;
  // The state expected after the call; rows that do not touch a setting carry the new device's
  // defaults, 1 for b_mode and 4 for number.
  int b_mode;
  int number;
  TextMap signal_names;
  TextMap alarm_info;
};

// The printed lines show how far the reading got. "here 1" appears in mode 3, "here 2" once
// thresholdSetting is present and not null, and a "here" line with a name for each entry. So a
// null table stops after "here 1" and an empty one after "here 2". In modes 1 and 0 the table is
// not read, even when it has entries.
TEST(Settings, MissingNullAndMistypedValuesArePassedOverAsDocumented) {
  const SettingsCase cases[] = {
      {R"({})", {}, 1, 4, {}, {}},
      {R"({"appSetting": null})", {}, 1, 4, {}, {}},
      {R"({"appSetting": "3"})", {}, 1, 4, {}, {}},
      {R"({"appSetting": ["3"]})", {}, 1, 4, {}, {}},
      {R"({"appSetting": {}})", {}, 1, 4, {}, {}},
      {R"({"appSetting": {"b_mode": null, "number": null}})", {}, 1, 4, {}, {}},
      {R"({"thresholdSetting": {"T1": {"SignalName": "x"}}})", {}, 1, 4, {}, {}},
      // The count is read as atoi reads it: leading blanks and a sign taken, the rest of the text
      // after the digits left, 0 without digits; out of an int's range, what atoi gives here.
      {R"({"appSetting": {"number": " 12"}})", {}, 1, 12, {}, {}},
      {R"({"appSetting": {"number": "+7"}})", {}, 1, 7, {}, {}},
      {R"({"appSetting": {"number": "12abc"}})", {}, 1, 12, {}, {}},
      {R"({"appSetting": {"number": "-3"}})", {}, 1, -3, {}, {}},
      {R"({"appSetting": {"number": ""}})", {}, 1, 0, {}, {}},
      {R"({"appSetting": {"number": "abc"}})", {}, 1, 0, {}, {}},
      {R"({"appSetting": {"number": "0x10"}})", {}, 1, 0, {}, {}},
      {R"({"appSetting": {"number": "2147483647"}})", {}, 1, 2147483647, {}, {}},
      {R"({"appSetting": {"number": "-2147483648"}})", {}, 1, -2147483647 - 1, {}, {}},
      {R"({"appSetting": {"number": "99999999999"}})", {}, 1, std::atoi("99999999999"), {}, {}},
      {R"({"appSetting": {"b_mode": "1"}, "thresholdSetting": {"T1": {}}})",
       {"InitSetting 12 b_mode_:1"}, 1, 4, {}, {}},
      {R"({"appSetting": {"b_mode": "abc"}, "thresholdSetting": {"T1": {}}})",
       {"InitSetting 12 b_mode_:0"}, 0, 4, {}, {}},
      {R"({"appSetting": {"b_mode": "3", "number": "2"}})",
       {"InitSetting 12 b_mode_:3", "here 1"}, 3, 2, {}, {}},
      {R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": null})",
       {"InitSetting 12 b_mode_:3", "here 1"}, 3, 4, {}, {}},
      {R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": {}})",
       {"InitSetting 12 b_mode_:3", "here 1", "here 2"}, 3, 4, {}, {}},
      {R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": "T1"})",
       {"InitSetting 12 b_mode_:3", "here 1", "here 2"}, 3, 4, {}, {}},
      {R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": 5})",
       {"InitSetting 12 b_mode_:3", "here 1", "here 2"}, 3, 4, {}, {}},
      // An array has no member names to look entries up by: no entries.
      {R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": [{"SignalName": "x"}]})",
       {"InitSetting 12 b_mode_:3", "here 1", "here 2"}, 3, 4, {}, {}},
      {R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": {"S": "text"}})",
       {"InitSetting 12 b_mode_:3", "here 1", "here 2", "here S"}, 3, 4, {}, {}},
      {R"({"appSetting": {"b_mode": "3"}, "thresholdSetting":
            {"T": {"SignalName": "", "NMAlarmID": "", "ID": null, "SignalNumber": "9"}}})",
       {"InitSetting 12 b_mode_:3", "here 1", "here 2", "here T", "12 ID is missing",
        "mobile:T:;;9; level:0 value:0"},
       3, 4, {{"T", ""}}, {{"T", ";;9;"}}},
      // Values are joined as given: nothing trimmed, a ";" inside one not escaped.
      {R"({"appSetting": {"b_mode": "3"}, "thresholdSetting":
            {"T": {"NMAlarmID": " a;b ", "ID": "x", "SignalNumber": "y"}}})",
       {"InitSetting 12 b_mode_:3", "here 1", "here 2", "here T",
        "mobile:T: a;b ;x;y; level:0 value:0"},
       3, 4, {}, {{"T", " a;b ;x;y;"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    TestTQ580 device(12);
    const auto done = configure(device, c.settings);
    EXPECT_EQ(done.lines, c.lines);
    // Holds for the rows without output as well, since no line then waits for a flush.
    EXPECT_TRUE(done.flushed);
    EXPECT_EQ(device.b_mode_, c.b_mode);
    EXPECT_EQ(device.number_, c.number);
    // An empty SignalName counts as given and is stored as an empty text, while a missing one adds
    // no entry.
    EXPECT_EQ(device.signal_name_map_, c.signal_names);
    // An empty text fills its place without a message, but a null ID is reported as missing; both
    // leave the place between the semicolons empty.
    EXPECT_EQ(device.alarm_info_map_, c.alarm_info);
    EXPECT_EQ(data_id_field(device), 12u);
    // The host's step runs once for each row, including those from which nothing could be taken.
    EXPECT_EQ(device.settings_applied_, 1);
    EXPECT_EQ(done.result, 0);
  }
}

// An object without keys still gets an alarm text, three semicolons with nothing between them. The
// missing SignalName is the one absence that prints no line. Looking up the thresholds adds K with
// zeros to both maps, while "other" keeps the values set here.
TEST(Settings, AnEntryWithoutAnyKeyReportsThreeMissingValuesAndAddsZeroThresholds) {
  // The id is above the largest signed 32-bit value, 2147483647; read as signed it would print as
  // -294967296.
  TestTQ580 device(4000000000u);  // data ids print unsigned
  device.threshold_levels_["other"] = 4;
  // Chosen for its printed form: with the stream's default six digits, 1e8 switches to exponent
  // notation and appears as 1e+08.
  device.threshold_values_["other"] = 1e8f;

  const auto done = configure(
      device, R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": {"K": {}, "other": {}}})");

  EXPECT_EQ(done.lines, (Lines{
                            "InitSetting 4000000000 b_mode_:3",
                            "here 1",
                            "here 2",
                            "here K",
                            "4000000000 NMAlarmID is missing",
                            "4000000000 ID is missing",
                            "4000000000 SignalNumber is missing",
                            "mobile:K:;;; level:0 value:0",
                            "here other",
                            "4000000000 NMAlarmID is missing",
                            "4000000000 ID is missing",
                            "4000000000 SignalNumber is missing",
                            "mobile:other:;;; level:4 value:1e+08",
                        }));
  EXPECT_EQ(device.alarm_info_map_, (TextMap{{"K", ";;;"}, {"other", ";;;"}}));
  EXPECT_TRUE(device.signal_name_map_.empty());
  EXPECT_EQ(device.threshold_levels_, (std::map<std::string, int>{{"K", 0}, {"other", 4}}));
  EXPECT_EQ(device.threshold_values_, (std::map<std::string, float>{{"K", 0.0f}, {"other", 1e8f}}));
}

// Entries are merged by name over several calls. The second document gives T2 only an NMAlarmID,
// so its alarm text is replaced as a whole, from 4;5;6; to 40;;;, while its name "two" stays. T1
// is not mentioned and T3 is no longer an object, so both keep what they had.
TEST(Settings, ALaterCallKeepsWhatItDoesNotReplace) {
  TestTQ580 device(12);
  configure(device, R"({
    "appSetting": {"b_mode": "3", "number": "8"},
    "thresholdSetting": {
      "T1": {"SignalName": "one", "NMAlarmID": "1", "ID": "2", "SignalNumber": "3"},
      "T2": {"SignalName": "two", "NMAlarmID": "4", "ID": "5", "SignalNumber": "6"},
      "T3": {"SignalName": "three", "NMAlarmID": "7", "ID": "8", "SignalNumber": "9"}}})");

  // No mode given: still mode 3, so the table is read again.
  const auto second = configure(
      device, R"({"thresholdSetting": {"T2": {"NMAlarmID": "40"}, "T3": "no longer an entry"}})");
  EXPECT_EQ(second.lines, (Lines{
                              "here 1",
                              "here 2",
                              "here T2",
                              "12 ID is missing",
                              "12 SignalNumber is missing",
                              "mobile:T2:40;;; level:0 value:0",
                              "here T3",
                          }));
  EXPECT_EQ(device.b_mode_, 3);
  // The count from the first call is still in place, as the second document has no appSetting at
  // all.
  EXPECT_EQ(device.number_, 8);
  const TextMap names{{"T1", "one"}, {"T2", "two"}, {"T3", "three"}};
  const TextMap alarms{{"T1", "1;2;3;"}, {"T2", "40;;;"}, {"T3", "7;8;9;"}};
  EXPECT_EQ(device.signal_name_map_, names);
  EXPECT_EQ(device.alarm_info_map_, alarms);

  // Leaving mode 3 stops the table from being read, so T1 does not take the name "x", but what was
  // read earlier is not cleared.
  const auto third = configure(
      device, R"({"appSetting": {"b_mode": "1"}, "thresholdSetting": {"T1": {"SignalName": "x"}}})");
  EXPECT_EQ(third.lines, Lines{"InitSetting 12 b_mode_:1"});
  EXPECT_EQ(device.signal_name_map_, names);
  EXPECT_EQ(device.alarm_info_map_, alarms);
  EXPECT_EQ(device.number_, 8);
  // One run of the host's step per call, also for the call that skipped the table.
  EXPECT_EQ(device.settings_applied_, 3);
}

// An object or array where a text is expected makes the JSON library throw, and what was stored up
// to then stays. number is read before b_mode: in the third row the bad number keeps the mode at
// 1, and in the fourth the number 5 is stored before b_mode fails, with no line printed. Entry B
// keeps an empty name, since its place in the map is made before the text is converted; C keeps
// its name but gets no alarm text.
TEST(Settings, ErrorsOfTheJsonLibraryPassOutAndStopBeforeTheHostsStep) {
  const SettingsCase cases[] = {
      {R"([1, 2])", {}, 1, 4, {}, {}},
      {R"({"appSetting": {"number": {"n": 1}}})", {}, 1, 4, {}, {}},
      {R"({"appSetting": {"number": [8], "b_mode": "3"}})", {}, 1, 4, {}, {}},
      {R"({"appSetting": {"number": "5", "b_mode": {}}})", {}, 1, 5, {}, {}},
      {R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": {
            "A": {"SignalName": "a", "NMAlarmID": "1", "ID": "2", "SignalNumber": "3"},
            "B": {"SignalName": {"text": "b"}}}})",
       {"InitSetting 12 b_mode_:3", "here 1", "here 2", "here A", "mobile:A:1;2;3; level:0 value:0",
        "here B"},
       3, 4, {{"A", "a"}, {"B", ""}}, {{"A", "1;2;3;"}}},
      {R"({"appSetting": {"b_mode": "3"}, "thresholdSetting": {
            "C": {"SignalName": "c", "NMAlarmID": [1]}}})",
       {"InitSetting 12 b_mode_:3", "here 1", "here 2", "here C"}, 3, 4, {{"C", "c"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    TestTQ580 device(12);
    // Parsed outside the expectation, so an error in the test's own document is not taken for one
    // from InitSetting.
    const Json::Value settings = parse_json(c.settings);
    CoutCapture out;
    // Called directly and not through configure, so the lines printed before the exception can
    // still be read from the capture.
    EXPECT_THROW(device.InitSetting(settings), Json::LogicError);
    EXPECT_EQ(out.lines(), c.lines);
    EXPECT_EQ(data_id_field(device), 12u);  // written before anything is read
    EXPECT_EQ(device.b_mode_, c.b_mode);
    EXPECT_EQ(device.number_, c.number);
    EXPECT_EQ(device.signal_name_map_, c.signal_names);
    EXPECT_EQ(device.alarm_info_map_, c.alarm_info);
    // The exception leaves InitSetting before the host's step, so these settings do not reach it.
    EXPECT_EQ(device.settings_applied_, 0);
    // The entry that failed gets no thresholds looked up.
    EXPECT_EQ(device.threshold_levels_.size(), c.alarm_info.size());
  }
}

}  // namespace
