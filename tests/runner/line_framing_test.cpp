// A line's framing settled from its own settings and its devices' asks, without a whole runner.
#include "runner/line/line_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/smd_sp_device.h"

namespace {

// Each case pairs extra line settings with the framing its devices ask for, and expects either a
// settled framing or a refusal. The test parses a small config around those settings, hands the
// parsed line and the case's asks to frame_line, and compares the result as text. An empty error
// selects the success branch; otherwise the ConfigError message must match exactly.
struct FramingCase {
  const char* name;
  std::string line;  // members of the line besides its port
  std::vector<FramingAsk> asks;
  std::string framing;  // the settled framing, or empty when refused
  std::string error;    // the message of the refusal
};

// The index is what a refusal prints as devices[index], so it need not match a device in the
// parsed config.
FramingAsk tq580(std::size_t index) { return FramingAsk{index, "tq580", 4800, SERIAL_8E1}; }
FramingAsk other(std::size_t index, int baud, int option) {
  return FramingAsk{index, "other", baud, option};
}

class LineFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(LineFraming, IsTheLinesOwnElseWhatItsDevicesAgreeOn) {
  const FramingCase& c = GetParam();
  // The case's members are spliced in straight after the port value, so they must be empty or
  // start with a comma: `, "baud": 9600` gives a line with port and baud.
  const Config config = parse_config(
      R"({"lines": {"l": {"port": "/dev/null")" + c.line +
          R"(}}, "devices": [{"type": "tq580", "line": "l", "slave": 1, "data_id": 1}]})",
      "f.json");
  const LineConfig& line = config.lines.at("l");
  if (c.error.empty()) {
    const RtuSettings s = frame_line("f.json", line, c.asks);
    EXPECT_EQ(framing_text(s), c.framing);
    // The timeout comes from the line, as an ask carries none.
    EXPECT_EQ(s.timeout.count(), line.timeout_ms);
  } else {
    try {
      frame_line("f.json", line, c.asks);
      // ADD_FAILURE records the failure without throwing ConfigError, so the catch below cannot
      // hide it.
      ADD_FAILURE() << "framing was settled: " << c.name;
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// Settings merge one by one: in line_baud the line's 9600 replaces the asked 4800, while 8E1 still
// comes from the device. Names become test name suffixes, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineFraming,
    ::testing::Values(
        FramingCase{"device", "", {tq580(0)}, "8E1 at 4800 baud", ""},
        FramingCase{"line_baud", R"(, "baud": 9600)", {tq580(0)}, "8E1 at 9600 baud", ""},
        FramingCase{"two_stop_bits", "", {other(0, 9600, SERIAL_8N2)}, "8N2 at 9600 baud", ""},
        FramingCase{"agreeing", "", {tq580(0), tq580(3)}, "8E1 at 4800 baud", ""},
        FramingCase{"unsettled",
                    "",
                    {tq580(0), other(2, 9600, SERIAL_8N1)},
                    "",
                    "smdhost: f.json: lines.l: devices[0] and devices[2] ask for different "
                    "framing (8E1 at 4800 baud and 8N1 at 9600 baud); set baud and parity on the "
                    "line"},
        FramingCase{"settled_by_line",
                    R"(, "baud": 9600, "parity": "N")",
                    {tq580(0), other(2, 9600, SERIAL_8N1)},
                    "8N1 at 9600 baud",
                    ""},
        FramingCase{"unknown_option",
                    "",
                    {other(1, 9600, 7)},
                    "",
                    "smdhost: f.json: devices[1]: the other device asks for serial option 7, "
                    "which this host does not know; set parity, data_bits and stop_bits on line "
                    "\"l\""},
        FramingCase{"unknown_option_settled",
                    R"(, "parity": "O", "data_bits": 8, "stop_bits": 2)",
                    {other(1, 9600, 7)},
                    "8O2 at 9600 baud",
                    ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
