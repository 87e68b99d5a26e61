// The host smdhost runs: the configured devices made from the plug-ins, one polling thread per
// line, the threshold alarms and the history; it runs in a program or inside a test alike.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "runner/config.h"
#include "runner/events.h"
#include "runner/plugins.h"

class StdoutBatch;
class Tq580Simulator;

struct HostOptions {
  // Poll cycles of every device before run() returns; none: until stop().
  std::optional<long> cycles;
  // The history database; empty: none.
  std::string history_path;
  // Standard output, held for as long as the device lock is taken, so that what a call into a
  // device makes is written at once when the call ends; none: the sink's stream as it is.
  StdoutBatch* output = nullptr;
};

class Host {
 public:
  // Makes and sets up the devices, opens the history and starts the builtin simulators. Throws
  // ConfigError for what the plug-in's devices reject in the configuration, HistoryError for a
  // history that cannot be opened.
  Host(const Config& config, const PluginSet& plugins, EventSink& sink, HostOptions options = {});
  // Stops, joins the line threads and deletes the devices.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Restores each device from the history, then polls until every device has had its cycles
  // or stop() is called. Once.
  void run();
  // Ends run() after the transactions under way; callable from any thread, also from an
  // EventSink, and before run().
  void stop();

  // How a line with devices is framed ("8E1 at 4800 baud"); empty for a line without any.
  std::string line_framing(const std::string& line) const;
  // The builtin simulator of a line whose port is "sim", or null.
  Tq580Simulator* builtin_simulator(const std::string& line) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
