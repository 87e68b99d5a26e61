// JSON strings as smdhost writes them, in its events, its API and its configuration messages: one
// escaper, whose output is valid JSON whatever the bytes and never acts on a terminal.
#include <gtest/gtest.h>
#include <json/value.h>

#include <string>

#include "runner/config/config.h"
#include "runner/output/safe_text.h"
#include "runner/web/json_text.h"
#include "web_support.h"

namespace {

struct Escape {
  const char* name;
  std::string text;
  std::string json;  // quotes included
};

const std::string kFffd = "\\ufffd";

const Escape kEscapes[] = {
    {"Plain", "tq580 a-1", "\"tq580 a-1\""},
    {"Empty", "", "\"\""},
    {"Quote", "a\"b", "\"a\\\"b\""},
    {"Backslash", "a\\nb", "\"a\\\\nb\""},
    {"Newline", "a\nb", "\"a\\nb\""},
    {"CarriageReturn", "a\rb", "\"a\\rb\""},
    {"Tab", "a\tb", "\"a\\tb\""},
    {"Nul", std::string("a\0b", 3), "\"a\\u0000b\""},
    {"Escape", "\x1b[2J", "\"\\u001b[2J\""},
    {"UnitSeparator", "\x1f", "\"\\u001f\""},
    {"Del", "a\x7f", "\"a\\u007f\""},
    {"FirstC1", "\xc2\x80", "\"\\u0080\""},
    {"Csi", "\xc2\x9b", "\"\\u009b\""},
    {"NoBreakSpace", "\xc2\xa0", "\"\xc2\xa0\""},
    {"LineSeparator", "\xe2\x80\xa8", "\"\\u2028\""},
    {"ParagraphSeparator", "\xe2\x80\xa9", "\"\\u2029\""},
    {"RightToLeftOverride", "\xe2\x80\xae", "\"\\u202e\""},
    {"PopDirectionalIsolate", "\xe2\x81\xa9", "\"\\u2069\""},
    {"OtherScripts", "温度 \xf0\x9f\x8c\xa1", "\"温度 \xf0\x9f\x8c\xa1\""},
    {"ByteThatIsNoUtf8", "a\xff", "\"a" + kFffd + "\""},
    {"CutShort", "a\xe2\x80", "\"a" + kFffd + kFffd + "\""},
    {"Overlong", "\xc0\xaf", "\"" + kFffd + kFffd + "\""},
    {"Surrogate", "\xed\xa0\x80", "\"" + kFffd + kFffd + kFffd + "\""},
};

void PrintTo(const Escape& e, std::ostream* os) { *os << e.name; }

class JsonString : public ::testing::TestWithParam<Escape> {};

TEST_P(JsonString, IsEscapedOneWayAndReadsBack) {
  const Escape& e = GetParam();
  std::string out = "x";
  append_json_string(out, e.text);
  EXPECT_EQ(out, "x" + e.json);
  // the API's writer escapes as the events do
  EXPECT_EQ(JsonText().string(e.text).text(), e.json);
  const Json::Value read = web_test::parse_json("[" + e.json + "]");
  ASSERT_TRUE(read.isArray());
  if (e.json.find(kFffd) == std::string::npos) {
    EXPECT_EQ(read[0].asString(), e.text);
  }
}

INSTANTIATE_TEST_SUITE_P(Characters, JsonString, ::testing::ValuesIn(kEscapes),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A configuration message quotes a value as the file may write it, every control character as a
// \u escape, as the message spells the path before it.
TEST(JsonString, AConfigurationMessageSpellsEveryControlAsACodePoint) {
  std::string out;
  append_json_string(out, "a\nb\rc\td\x7f", JsonEscapes::code_points);
  EXPECT_EQ(out, "\"a\\u000ab\\u000dc\\u0009d\\u007f\"");
  EXPECT_EQ(describe_config_value(Json::Value("s\nim\x7f\xe2\x80\xa8\"")),
            "\"s\\u000aim\\u007f\\u2028\\\"\"");
  // a long value is cut between characters, never inside one
  EXPECT_EQ(describe_config_value(Json::Value(std::string(39, 'a') + "温度")),
            "\"" + std::string(39, 'a') + "...\"");
}

}  // namespace
