// --json's device output: each line a device's call prints becomes a device_output event naming
// that device, in its place among the events (a line left open is ended by the next event or by
// the call's end), outside any call it names no device, and its text is valid UTF-8 whatever the
// device printed. Text mode, without the filter, leaves the lines as they are.
#include "runner/device/device_output.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/json_limits.h"
#include "runner/output/stdout_batch.h"

namespace {

// What the batch handed over, as lines: a device_output event as "device D data_id I: TEXT",
// anything else as it is.
std::vector<std::string> shown(const std::string& bytes) {
  const std::unique_ptr<Json::CharReader> reader(strict_json_reader().newCharReader());
  std::vector<std::string> lines;
  std::istringstream in(bytes);
  for (std::string l; std::getline(in, l);) {
    Json::Value v;
    std::string errors;
    if (!reader->parse(l.data(), l.data() + l.size(), &v, &errors)) {
      lines.push_back("not JSON: " + l);
    } else if (v["event"] == "device_output") {
      EXPECT_FALSE(v["time"].asString().empty());
      lines.push_back((v.isMember("device") ? "device " + v["device"].asString() + " data_id " +
                                                  v["data_id"].asString()
                                            : std::string("no device")) +
                      ": " + v["text"].asString());
    } else {
      lines.push_back(l);
    }
  }
  return lines;
}

TEST(DeviceOutput, LinesOfACallBecomeTheDevicesEventsInTheirPlace) {
  std::string handed;
  std::ostream out(nullptr);
  FILE* c_out = nullptr;
  StdoutBatch batch(
      out, [&](const std::string& bytes) { handed += bytes; }, &c_out);
  DeviceOutput output(batch);
  out << "loading" << std::endl;
  batch.hold();
  {
    const DeviceOutput::Scope call(&output, 1, 13);
    out << "rvSize is " << 0 << std::endl;
    std::fputs("SPModbus get error\n", c_out);
    out << "open ";
    out << "line";
    output.events() << R"({"event":"error"})" << '\n' << std::flush;
    out << "left \xff open";
  }
  output.events() << R"({"event":"line"})" << '\n' << std::flush;
  batch.release();
  EXPECT_EQ(shown(handed), (std::vector<std::string>{
                               "no device: loading",
                               "device 1 data_id 13: rvSize is 0",
                               "device 1 data_id 13: SPModbus get error",
                               "device 1 data_id 13: open line",
                               R"({"event":"error"})",
                               "device 1 data_id 13: left \xEF\xBF\xBD open",
                               R"({"event":"line"})",
                           }));
}

TEST(DeviceOutput, GoneTheLinesPassAsTheyAre) {
  std::string handed;
  std::ostream out(nullptr);
  StdoutBatch batch(out, [&](const std::string& bytes) { handed += bytes; });
  {
    DeviceOutput output(batch);
    out << "as an event" << std::endl;
  }
  out << "as it is" << std::endl;
  EXPECT_EQ(shown(handed),
            (std::vector<std::string>{"no device: as an event", "not JSON: as it is"}));
}

}  // namespace
