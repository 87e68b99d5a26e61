// Soak: the real smdhost polls many units on its unpaced builtin simulator, with faults switched
// on and off by the configuration's fault script, history on and --json. Afterwards every cycle's
// outcome is checked against the script (a record and one history row for each good poll, the
// fault's error and nothing else for each bad one), and its memory and open descriptors, sampled
// while it ran, must have stayed flat. SOAK_POLLS sets the number of polls (default: a short run).
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "tests/support/child_process.h"
#include "tests/support/history_peek.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kSmdhost = SMDHOST_PROGRAM;
constexpr long kDefaultPolls = 2000;

// Four lines of five units with faults that spoil single frames, and one line of one unit whose
// port goes away now and then (which takes the whole line, so it has a line of its own).
constexpr int kFrameLines = 4;
constexpr int kUnitsPerLine = 5;
constexpr int kDevices = kFrameLines * kUnitsPerLine + 1;
// A reply is late past this: long beside what a busy machine holds one up by, so that only a
// fault makes a reply late.
constexpr int kTimeoutMs = 2000;
// No byte of a failed transaction comes late in this script (a spoilt frame is written whole, a
// silent unit sends nothing), so the quiet after one can stay short and the faults cheap.
constexpr int kRecoveryMs = 100;
// A frame fault of two cycles every 50 cycles of a unit, the four kinds in turn.
constexpr long kFaultPeriod = 50;
constexpr long kFaultWidth = 2;
// The port goes for five cycles every 100, never so near the end that it could not come back.
constexpr long kGonePeriod = 100;
constexpr long kGoneWidth = 5;
constexpr long kGoneMargin = 60;

struct FrameFault {
  const char* name;
  const char* cause;  // what smdhost reports for it
};
const FrameFault kFrameFaults[] = {
    {"bad_crc", "bad CRC"},
    {"exception", "exception: illegal data address"},
    {"short_frame", "short frame"},
    {"silent", "timeout"},
};

long polls_wanted() {
  const char* text = std::getenv("SOAK_POLLS");
  if (text == nullptr || *text == '\0') return kDefaultPolls;
  return std::max(1L, std::strtol(text, nullptr, 10));
}

struct Device {
  int index;
  std::string line;
  int slave;
  std::uint32_t data_id;
  bool port_gone;
  // For a unit with frame faults: the fault of each cycle (index 0 is cycle 1), -1 for none.
  std::vector<int> fault_of_cycle;
};

struct Plan {
  long cycles;
  std::vector<Device> devices;
  std::vector<std::pair<long, long>> gone_windows;  // cycles of the port_gone unit, inclusive
  Json::Value config;
};

Plan make_plan(long polls) {
  Plan plan;
  plan.cycles = (polls + kDevices - 1) / kDevices;
  Json::Value& lines = plan.config["lines"];
  Json::Value& devices = plan.config["devices"];
  devices = Json::Value(Json::arrayValue);
  for (int l = 0; l <= kFrameLines; ++l) {
    const bool gone = l == kFrameLines;
    const std::string name = gone ? "gone" : "frames-" + std::to_string(l + 1);
    Json::Value line;
    line["port"] = "sim";
    line["baud"] = 115200;  // unpaced, the silence between frames is then the shortest
    line["timeout_ms"] = kTimeoutMs;
    line["recovery_ms"] = kRecoveryMs;
    line["reconnect_ms"] = 5;
    line["reconnect_max_ms"] = 20;
    line["sim"]["paced"] = false;
    line["sim"]["seed"] = l + 1;
    Json::Value& faults = line["sim"]["faults"];
    faults = Json::Value(Json::arrayValue);
    const int units = gone ? 1 : kUnitsPerLine;
    for (int s = 1; s <= units; ++s) {
      Device device{static_cast<int>(devices.size()), name, s,
                    static_cast<std::uint32_t>(1000 * (l + 1) + s), gone, {}};
      if (gone) {
        for (long from = 30; from + kGoneWidth - 1 + kGoneMargin <= plan.cycles; from += kGonePeriod) {
          const long to = from + kGoneWidth - 1;
          plan.gone_windows.emplace_back(from, to);
          Json::Value step;
          step["slave"] = s;
          step["fault"] = "port_gone";
          step["from_cycle"] = static_cast<Json::Int64>(from);
          step["to_cycle"] = static_cast<Json::Int64>(to);
          faults.append(step);
        }
      } else {
        device.fault_of_cycle.assign(static_cast<std::size_t>(plan.cycles), -1);
        // Staggered, so that the units of a line are not all in a fault together.
        const long offset = 5 + 7 * (s - 1) + 3 * l;
        int kind = (s + l) % 4;
        for (long from = offset; from <= plan.cycles; from += kFaultPeriod, kind = (kind + 1) % 4) {
          const long to = std::min(plan.cycles, from + kFaultWidth - 1);
          for (long c = from; c <= to; ++c) device.fault_of_cycle[static_cast<std::size_t>(c - 1)] = kind;
          Json::Value step;
          step["slave"] = s;
          step["fault"] = kFrameFaults[kind].name;
          step["from_cycle"] = static_cast<Json::Int64>(from);
          step["to_cycle"] = static_cast<Json::Int64>(to);
          faults.append(step);
        }
      }
      Json::Value entry;
      entry["type"] = "tq580";
      entry["line"] = name;
      entry["slave"] = s;
      entry["data_id"] = device.data_id;
      entry["poll_interval_ms"] = 1;
      devices.append(entry);
      plan.devices.push_back(std::move(device));
    }
    lines[name] = line;
  }
  return plan;
}

// What smdhost reported for one device, in order: a record's bytes, or an error's cause.
struct Outcome {
  bool record;
  std::string text;
  long line_event_index;  // how many line events of its line came before it
};

struct Sample {
  long progress;  // records and errors seen so far
  long rss_kb;
  long hwm_kb;
  long fds;
};

long status_kb(const std::string& status, const char* key) {
  const auto at = status.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + std::string(key).size(), nullptr, 10);
}

std::optional<Sample> sample(pid_t pid, long progress) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::stringstream status;
  status << in.rdbuf();
  long fds = 0;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return std::nullopt;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++fds;
  }
  closedir(dir);
  const long rss = status_kb(status.str(), "VmRSS:");
  const long hwm = status_kb(status.str(), "VmHWM:");
  if (rss < 0 || hwm < 0) return std::nullopt;
  return Sample{progress, rss, hwm, fds};
}

std::string unhex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// The stored records of each data id, in the order they were saved.
std::map<std::uint32_t, std::vector<std::string>> history_rows(const std::string& path) {
  std::map<std::uint32_t, std::vector<std::string>> rows;
  test_support::HistoryPeek peek(path);
  for (const auto& row : peek.rows("SELECT data_id, record FROM records ORDER BY id")) {
    rows[static_cast<std::uint32_t>(std::stoul(row[0]))].push_back(row[1]);
  }
  if (!peek.error().empty()) ADD_FAILURE() << peek.error();
  return rows;
}

std::string integrity(const std::string& path) {
  return test_support::peek_text(path, "PRAGMA integrity_check");
}

// A record's own view: 109 bytes, the device's data id, and 49 words a simulated unit can answer
// with (200-300), the same as the event's "regs".
void expect_sound_record(const Device& device, const Json::Value& event, const std::string& record,
                         long n) {
  ASSERT_EQ(record.size(), 109u) << "device " << device.index << " record " << n;
  std::uint32_t data_id = 0;
  for (int b = 3; b >= 0; --b) data_id = data_id << 8 | static_cast<unsigned char>(record[static_cast<std::size_t>(b)]);
  EXPECT_EQ(data_id, device.data_id) << "device " << device.index << " record " << n;
  const Json::Value& regs = event["regs"];
  ASSERT_EQ(regs.size(), 49u);
  for (Json::ArrayIndex k = 0; k < 49; ++k) {
    const unsigned word = static_cast<unsigned char>(record[4 + 2 * k]) |
                          static_cast<unsigned char>(record[5 + 2 * k]) << 8;
    if (word < 200 || word > 300 || regs[k].asUInt() != word) {
      ADD_FAILURE() << "device " << device.index << " record " << n << " word " << k << ": " << word
                    << " (regs says " << regs[k].asUInt() << ")";
      return;
    }
  }
}

TEST(Soak, EveryCycleEndsAsTheFaultScriptSaysAndNothingGrows) {
  const long polls = polls_wanted();
  const Plan plan = make_plan(polls);
  const test_support::TempDir dir;
  const std::string config = dir.file("soak.json");
  const std::string history = dir.file("soak.sqlite");
  {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    std::ofstream(config) << Json::writeString(writer, plan.config);
  }

  std::vector<std::vector<Outcome>> outcomes(plan.devices.size());
  std::vector<Json::Value> record_events;  // kept for the record checks, by outcome order
  std::vector<std::vector<std::size_t>> record_event_of(plan.devices.size());
  std::map<std::string, std::vector<std::string>> line_states;
  std::vector<std::vector<std::string>> device_states(plan.devices.size());
  std::vector<Sample> samples;
  long progress = 0, other_lines = 0, bad_lines = 0;
  const long total = plan.cycles * kDevices;
  const long sample_every = std::max(1L, total / 60);
  const Json::CharReaderBuilder reader_builder;
  const std::unique_ptr<Json::CharReader> reader(reader_builder.newCharReader());

  test_support::ChildOptions options;
  options.argv = {kSmdhost, "--config",  config, "--cycles", std::to_string(plan.cycles),
                  "--json", "--history", history};
  const auto on_line = [&](const std::string& line, pid_t pid) {
    if (line.empty() || line[0] != '{') {
      ++bad_lines;  // --json gives JSON lines only
      return;
    }
    Json::Value event;
    std::string errors;
    if (!reader->parse(line.data(), line.data() + line.size(), &event, &errors)) {
      ++bad_lines;
      return;
    }
    const std::string kind = event["event"].asString();
    if (kind == "device_output") {
      ++other_lines;  // the plug-in's own lines
      return;
    }
    if (kind == "line") {
      // units polled every millisecond are behind that schedule whenever the machine is loaded:
      // the port's states are the fault script's, the schedule's are not
      const std::string state = event["state"].asString();
      if (state != "behind" && state != "caught_up") {
        line_states[event["line"].asString()].push_back(state);
      }
      return;
    }
    const int device = event["device"].asInt();
    if (device < 0 || device >= static_cast<int>(plan.devices.size())) {
      ++bad_lines;
      return;
    }
    const long line_events = static_cast<long>(line_states[plan.devices[static_cast<std::size_t>(device)].line].size());
    if (kind == "device") {
      device_states[static_cast<std::size_t>(device)].push_back(event["state"].asString());
      return;
    }
    auto& list = outcomes[static_cast<std::size_t>(device)];
    if (kind == "record") {
      list.push_back(Outcome{true, unhex(event["record"].asString()), line_events});
      record_event_of[static_cast<std::size_t>(device)].push_back(record_events.size());
      record_events.push_back(std::move(event));
    } else {
      list.push_back(Outcome{false, kind + ": " + event["cause"].asString(), line_events});
    }
    if (++progress % sample_every == 0) {
      if (const auto s = sample(pid, progress)) samples.push_back(*s);
    }
  };

  const test_support::Result run =
      test_support::run(options, std::chrono::milliseconds(120000 + 10 * total), on_line);
  ASSERT_TRUE(run.exited(0)) << run.how() << "\n" << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(bad_lines, 0) << "lines that are not events of a configured device";

  // --- Each cycle's outcome, against the script.
  long records = 0, errors = 0;
  for (const Device& device : plan.devices) {
    const auto& list = outcomes[static_cast<std::size_t>(device.index)];
    for (const Outcome& o : list) (o.record ? records : errors) += 1;
    if (device.port_gone) continue;
    ASSERT_EQ(static_cast<long>(list.size()), plan.cycles)
        << "device " << device.index << ": one outcome for every cycle";
    for (long c = 1; c <= plan.cycles; ++c) {
      const Outcome& o = list[static_cast<std::size_t>(c - 1)];
      const int fault = device.fault_of_cycle[static_cast<std::size_t>(c - 1)];
      const std::string wanted = fault < 0 ? "record" : std::string("error: ") + kFrameFaults[fault].cause;
      const std::string got = o.record ? "record" : o.text;
      if (got != wanted) {
        ADD_FAILURE() << "device " << device.index << " (line " << device.line << ", slave "
                      << device.slave << ") cycle " << c << ": " << got << ", wanted " << wanted;
        break;
      }
    }
  }

  // --- The unit whose port goes: lost and back once per window, records only while it is there,
  // every cycle before the first window a record.
  const Device& gone = plan.devices.back();
  const auto& gone_list = outcomes[static_cast<std::size_t>(gone.index)];
  std::vector<std::string> wanted_states{"open"};
  for (std::size_t w = 0; w < plan.gone_windows.size(); ++w) {
    wanted_states.push_back("lost");
    wanted_states.push_back("recovered");
  }
  EXPECT_EQ(line_states["gone"], wanted_states);
  // its unit goes offline with the line and comes online with its first record after it; the
  // frame faults are shorter than the failed polls that take a unit offline
  std::vector<std::string> wanted_link;
  for (std::size_t w = 0; w < plan.gone_windows.size(); ++w) {
    wanted_link.push_back("offline");
    wanted_link.push_back("online");
  }
  for (const Device& device : plan.devices) {
    EXPECT_EQ(device_states[static_cast<std::size_t>(device.index)],
              device.port_gone ? wanted_link : std::vector<std::string>{})
        << "device " << device.index;
  }
  long before_first_window = 0;
  for (const Outcome& o : gone_list) {
    EXPECT_TRUE(o.record) << "the gone unit reported " << o.text;
    EXPECT_EQ(o.line_event_index % 2, 1) << "a record while its line was lost";
    if (o.line_event_index == 1) ++before_first_window;
  }
  if (!plan.gone_windows.empty()) {
    EXPECT_EQ(before_first_window, plan.gone_windows.front().first - 1);
  }
  for (int l = 0; l < kFrameLines; ++l) {
    EXPECT_EQ(line_states["frames-" + std::to_string(l + 1)], std::vector<std::string>{"open"});
  }

  // --- Every record event is one history row, byte for byte and in order, and nothing else is.
  EXPECT_EQ(integrity(history), "ok");
  const auto rows = history_rows(history);
  long row_count = 0;
  for (const auto& entry : rows) row_count += static_cast<long>(entry.second.size());
  for (const Device& device : plan.devices) {
    const auto& list = outcomes[static_cast<std::size_t>(device.index)];
    std::vector<std::string> reported;
    for (const Outcome& o : list) {
      if (o.record) reported.push_back(o.text);
    }
    const auto found = rows.find(device.data_id);
    const std::vector<std::string> stored = found == rows.end() ? std::vector<std::string>() : found->second;
    EXPECT_EQ(stored.size(), reported.size()) << "device " << device.index << ": rows and records";
    EXPECT_TRUE(stored == reported) << "device " << device.index << ": the rows are not the records";
    const auto& events = record_event_of[static_cast<std::size_t>(device.index)];
    for (std::size_t n = 0; n < reported.size() && !HasFailure(); ++n) {
      expect_sound_record(device, record_events[events[n]], reported[n], static_cast<long>(n));
    }
  }
  EXPECT_EQ(row_count, records);

  // --- Memory and descriptors: the last part of the run needs no more than the early part.
  ASSERT_GE(samples.size(), 10u) << "too few samples to judge";
  const auto window = [&](double from, double to) {
    Sample most{0, 0, 0, 0};
    for (const Sample& s : samples) {
      const double at = static_cast<double>(s.progress) / static_cast<double>(total);
      if (at < from || at > to) continue;
      most.rss_kb = std::max(most.rss_kb, s.rss_kb);
      most.fds = std::max(most.fds, s.fds);
    }
    return most;
  };
  const Sample early = window(0.1, 0.3);
  const Sample late = window(0.7, 1.0);
  // Open descriptors: the ports of the lines and simulators, the history and its WAL files.
  EXPECT_LE(late.fds, early.fds + 2) << "descriptors grew";
  if (test_support::kUnderAddressSanitizer) {
    std::printf("soak: memory not judged under AddressSanitizer (its quarantine grows by design)\n");
  } else {
    // Some slack for the allocator's and SQLite's caches settling; a leak of even a few bytes a
    // poll shows past it over a long run.
    const long margin_kb = std::max(2048L, early.rss_kb / 10);
    EXPECT_LE(late.rss_kb, early.rss_kb + margin_kb) << "memory grew";
  }

  std::printf(
      "soak: %ld polls (%d units x %ld cycles) in %.1f s; %ld records, %ld history rows, %ld "
      "errors; %zu port losses; peak RSS %ld kB (VmHWM), RSS early %ld kB late %ld kB; open fds "
      "early %ld late %ld (first sample %ld, last %ld); %ld plug-in lines\n",
      plan.cycles * kDevices, kDevices, plan.cycles, static_cast<double>(run.took.count()) / 1000.0,
      records, row_count, errors, plan.gone_windows.size(), samples.back().hwm_kb, early.rss_kb,
      late.rss_kb, early.fds, late.fds, samples.front().fds, samples.back().fds, other_lines);
  ::testing::Test::RecordProperty("polls", std::to_string(plan.cycles * kDevices));
  ::testing::Test::RecordProperty("seconds", std::to_string(static_cast<double>(run.took.count()) / 1000.0));
  ::testing::Test::RecordProperty("peak_rss_kb", std::to_string(samples.back().hwm_kb));
}

}  // namespace
