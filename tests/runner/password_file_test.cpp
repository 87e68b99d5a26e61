// The password files of the two logins, the web server's and the MQTT broker's, read by one rule:
// one line, its line end dropped; nothing, a second line or a NUL refused naming the file.
#include <gtest/gtest.h>

#include <string>

#include "runner/config/password_file.h"
#include "runner/config/strict_json.h"
#include "runner/mqtt/mqtt_publisher.h"
#include "runner/output/bounded_file.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::TempDir;

// Puts one table of file contents through the readers of both logins and expects the same verdict
// from each. Every row is written to a fresh temporary directory; web_login_reads and
// broker_login_reads then turn the outcome into one string, either the password or "refused: "
// with the text of the exception. An empty cause marks a row that has to be accepted. A separate
// test covers paths that cannot be read, where the wording of the two differs.
struct PasswordCase {
  const char* name;
  std::string content;
  std::string password;  // empty: refused
  std::string cause;     // the refusal, after "FILE: "
};

// The line end counts towards the limit: AtTheBound is 4095 letters and a newline, 4096 bytes in
// all, while OverTheBound has 4097. Its message spells the number out, so it has to follow a
// change of kMostPasswordBytes. The Nul row passes its length of 8, without which the string would
// end at "sec".
const PasswordCase kCases[] = {
    {"OneLine", "secret\n", "secret", ""},
    {"NoLineEnd", "secret", "secret", ""},
    {"CrLf", "secret\r\n", "secret", ""},
    {"CrAlone", "secret\r", "secret", ""},
    {"SpacesArePartOfIt", " sec ret \n", " sec ret ", ""},
    {"CarriageReturnInside", "sec\rret\n", "sec\rret", ""},
    {"Utf8", "pässwört\n", "pässwört", ""},
    {"Empty", "", "", "the file holds no password"},
    {"LineEndAlone", "\n", "", "the file holds no password"},
    {"CrLfAlone", "\r\n", "", "the file holds no password"},
    {"TwoLines", "one\ntwo\n", "", "more than one line; expected the password alone"},
    {"TwoLinesWithoutAFinalEnd", "one\ntwo", "", "more than one line; expected the password alone"},
    {"ABlankLineAfter", "secret\n\n", "", "more than one line; expected the password alone"},
    {"ABlankLineBefore", "\nsecret\n", "", "more than one line; expected the password alone"},
    {"Nul", std::string("sec\0ret\n", 8), "", "the password holds a NUL byte"},
    {"AtTheBound", std::string(kMostPasswordBytes - 1, 'p') + "\n",
     std::string(kMostPasswordBytes - 1, 'p'), ""},
    {"OverTheBound", std::string(kMostPasswordBytes + 1, 'p'), "", "more than 4096 bytes"},
};

void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }

class PasswordFile : public ::testing::TestWithParam<PasswordCase> {};

// The web server's login reads its file with read_password_file.
std::string web_login_reads(const std::string& path) {
  try {
    return read_password_file(path);
  } catch (const std::runtime_error& e) {
    return std::string("refused: ") + e.what();
  }
}

// The MQTT publisher vets its files with read_files, also under --check.
std::string broker_login_reads(const std::string& path) {
  MqttConfig config;
  config.username = "gateway";
  config.password_file = path;
  // Just a ConfigError counts as a refusal; another kind of exception leaves this helper and fails
  // the test.
  try {
    return MqttPublisher::read_files(config, "c.json");
  } catch (const ConfigError& e) {
    return std::string("refused: ") + e.what();
  }
}

TEST_P(PasswordFile, BothLoginsReadItAlike) {
  const PasswordCase& c = GetParam();
  const TempDir dir;
  const std::string path = dir.write("password", c.content);
  if (c.cause.empty()) {
    EXPECT_EQ(web_login_reads(path), c.password);
    EXPECT_EQ(broker_login_reads(path), c.password);
  } else {
    // The web server's text is compared whole. The broker's puts the config file and the key in
    // front, so its beginning, the path and the cause are checked one by one.
    EXPECT_EQ(web_login_reads(path), "refused: " + path + ": " + c.cause);
    const std::string broker = broker_login_reads(path);
    EXPECT_EQ(broker.rfind("refused: smdhost: c.json: mqtt.password_file: ", 0), 0U) << broker;
    EXPECT_NE(broker.find(path), std::string::npos) << broker;
    EXPECT_NE(broker.find(c.cause), std::string::npos) << broker;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, PasswordFile, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PasswordFile, OneThatCannotBeReadIsNamedWithTheCause) {
  const TempDir dir;
  const std::string missing = dir.file("missing");
  EXPECT_EQ(web_login_reads(missing),
            "refused: " + missing + ": cannot read: No such file or directory");
  EXPECT_EQ(broker_login_reads(missing),
            "refused: smdhost: c.json: mqtt.password_file: cannot read " + missing +
                ": No such file or directory");
  EXPECT_EQ(web_login_reads(dir.path().string()),
            "refused: " + dir.path().string() + ": cannot read: Is a directory");
  // Reading this device would never come to an end, so it has to be refused for its file type and
  // not for its size.
  EXPECT_EQ(web_login_reads("/dev/zero"), "refused: /dev/zero: cannot read: not a regular file");
  EXPECT_EQ(
      broker_login_reads("/dev/zero"),
      "refused: smdhost: c.json: mqtt.password_file: cannot read /dev/zero: not a regular file");
}

}  // namespace
