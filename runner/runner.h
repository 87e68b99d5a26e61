// smdhost's core: the configured devices made from the plug-ins, one polling thread per line, the
// threshold alarms and the history; it runs in the program or inside a test alike.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner/config/config.h"
#include "runner/output/events.h"
#include "runner/device/plugins.h"
#include "runner/history/history_query.h"

class DeviceOutput;
class StdoutBatch;

struct RunnerOptions {
  // Poll cycles of every device before run() returns; none: until stop().
  std::optional<long> cycles;
  // The history database; empty: none.
  std::string history_path;
  // Standard output, held for as long as the device lock is taken, so that what a call into a
  // device makes goes to the output's writer together when the call ends; none: the sink's
  // stream as it is.
  StdoutBatch* output = nullptr;
  // With --json: marks what each device's calls print as that device's; none: left as it is.
  DeviceOutput* device_output = nullptr;
  // Set up and vet only: the history is checked read-only if it exists, and no simulator is
  // started; the runner must not be run.
  bool check_only = false;
  // Called once, on a line thread, when every line thread has made its first try to open its
  // port.
  std::function<void()> on_lines_started;
  // Told, for each device with alarms standing in the history at start, the alarms the restore
  // put back, before any line polls; none: not told.
  std::function<void(std::uint32_t data_id, const std::map<std::string, ActiveAlarmStatus>& alarms)>
      on_alarms_restored;
};

class Runner {
 public:
  // Makes and sets up the devices, opens the history and starts the built-in simulators. Throws
  // ConfigError for what the plug-in's devices reject in the configuration (and a device call
  // that throws), HistoryError for a history that cannot be opened, StartError for a part that
  // cannot start for want of descriptors, threads or memory.
  Runner(const Config& config, const PluginSet& plugins, EventSink& sink,
         RunnerOptions options = {});
  // Stops, joins the line threads and deletes the devices.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Restores each device from the history, then polls until every device has had its cycles or
  // stop() is called. Once. Whether it ended by its cycles rather than by stop(). Throws
  // StartError, once every line has stopped, when a line could not start its thread or open its
  // port for want of descriptors, threads or memory.
  bool run();
  // Each device that gave no record of its own, as "devices[1] (data_id 13, line l, slave 2)
  // gave no record: timeout", with its last cause.
  std::vector<std::string> devices_without_records() const;
  // Ends run() at once: every wait of the lines ends, and a transaction under way is dropped
  // without an error. Callable from any thread, also from an EventSink, and before run().
  void stop();

  // Whether every line thread is within its deadline: back from its wait soon after the time it
  // waited for, and through each poll within the line's longest transaction and a margin. A
  // thread past it is stuck. Callable from any thread while the runner lives.
  bool lines_progressing() const;

  // How a line with devices is framed ("8E1 at 4800 baud", "RTU over TCP to 192.0.2.10:4001");
  // empty for a line without any.
  std::string line_framing(const std::string& line) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
