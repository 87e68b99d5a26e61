// The runner's set-up (devices from the plug-ins, lines framed from what their devices ask for),
// the restore of each device from the history at start, and the run of the line threads.
#include "runner/runner.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <vector>

#include "runner/device/device_mutex.h"
#include "runner/device/device_output.h"
#include "runner/device/device_slot.h"
#include "runner/output/event_time.h"
#include "runner/history/history.h"
#include "runner/history/history_query.h"
#include "runner/history/history_retention.h"
#include "runner/line/line_framing.h"
#include "runner/line/line_worker.h"
#include "runner/mqtt/mqtt_publisher.h"
#include "runner/device/plugin_guard.h"
#include "runner/device/release_order.h"
#include "runner/line/port_check.h"
#include "runner/output/start_error.h"
#include "runner/line/stop_signal.h"

// Holds all that a run needs. The Runner constructor fills it in dependency order: history,
// publisher, release order, retention, devices, lines. Each later part keeps pointers or
// references to earlier ones, so both the order of making and the order of tearing down count.
// config and sink are only referenced and must outlive it.
struct Runner::Impl {
  Impl(const Config& c, EventSink& s, RunnerOptions o)
      : config(c), sink(s), options(std::move(o)), device_lock(options.output) {}

  // The stop is requested first, since clearing the lines waits for their threads. The retention
  // goes before the release order because its notices are sent there. Publisher and history are
  // left to member destruction, which takes the publisher first, as it was declared later.
  ~Impl() {
    stop.request();
    retention.reset();
    lines.clear();          // joins the threads, closes the ports, stops the simulators
    release_order.reset();  // what it still releases names its devices
    slots.clear();
  }

  void make_devices(const PluginSet& plugins);
  void make_lines();
  void restore();
  bool run();
  // A notice of the retention, in its place among the events.
  void tell_history(HistoryNotice notice) {
    HistoryEvent e;
    e.time = event_time_now();
    e.file = options.history_path;
    e.notice = notice;
    e.keep_days = config.history_options.keep_days;
    // 0 in the event stands for no size limit configured.
    e.max_mb = config.history_options.max_mb.value_or(0);
    const DeviceLock lock(device_lock);
    release_order->send(Event(std::move(e)));
  }
  // The atomic increment gives each caller a different number, so just one of them sees the total
  // and calls the hook: with three lines, the third. lines has its final size before run() starts
  // any of them.
  void line_started() {
    if (++lines_started == lines.size() && options.on_lines_started) options.on_lines_started();
  }

  const Config& config;
  EventSink& sink;
  // What the devices and lines report to: through the publisher when there is one.
  EventSink& events() { return mqtt ? mqtt->sink() : sink; }
  RunnerOptions options;
  DeviceMutex device_lock;
  StopSignal stop;
  // Null without a history path and in a check-only run; release_order and retention are then null
  // too.
  std::unique_ptr<History> history;
  // Must be set before the devices and lines are made: they are handed the sink that events()
  // returns at that moment.
  std::unique_ptr<MqttPublisher> mqtt;
  // Declared after what it uses and before the lines, which wait for it.
  std::unique_ptr<ReleaseOrder> release_order;
  // Declared after what it tells its notices to.
  std::unique_ptr<HistoryRetention> retention;
  std::vector<std::unique_ptr<DeviceSlot>> slots;
  std::vector<std::unique_ptr<LineWorker>> lines;
  // Set by the first run(), which makes any later one return false at once.
  bool ran = false;
  std::atomic<std::size_t> lines_started{0};
};

// For each configured device: find the provider of its type, make the device, wrap it in a slot,
// then initialise it and give it its settings. The first failure throws and ends the set-up, with
// an error that names the device's place in the config.
void Runner::Impl::make_devices(const PluginSet& plugins) {
  for (const DeviceConfig& device : config.devices) {
    const std::string path = "devices[" + std::to_string(device.index) + "]";
    const SMDSPDeviceProvider* provider = plugins.provider(device.type);
    if (provider == nullptr) {
      std::string known;
      for (const std::string& t : plugins.types()) known += (known.empty() ? "" : ", ") + t;
      throw config_error(config.file_name, path + ".type",
                         "unknown device type \"" + device.type +
                             "\" (the plug-ins offer: " + (known.empty() ? "none" : known) + ")");
    }
    const std::string plugin = plugins.path_of(device.type);
    // what a device call of the plug-in threw, told with the device and the plug-in
    const auto failed = [&](const char* call, const std::string& why) {
      return config_error(config.file_name, path,
                          "the " + device.type + " device of plug-in " + plugin + " failed in " +
                              call + ": " + why);
    };
    // Armed until the end of this iteration, so an exit() inside create, Init or InitSetting is
    // reported with this device and plug-in.
    const PluginCallGuard guard(plugin, "setting up " + path);
    std::unique_ptr<SMDSPDevice> made;
    try {
      made.reset(provider->create());
    } catch (const std::exception& e) {
      throw failed("create", e.what());
    } catch (...) {
      throw failed("create", std::string("it ") + kNotAStdException);
    }
    if (!made) throw failed("create", "it made no device");
    // Points into the object that made owns, so it stays valid when ownership moves into the slot
    // below.
    auto* modbus = dynamic_cast<SPModbus*>(made.get());
    if (modbus == nullptr) {
      throw config_error(config.file_name, path + ".type",
                         "a " + device.type + " device is not a Modbus device");
    }
    // The slot comes before Init because Init is given the slot's controller. Slots are held by
    // pointer, so their addresses stay the same while the vector grows; the lines rely on that.
    slots.push_back(std::make_unique<DeviceSlot>(device, std::move(made), *modbus, events(),
                                                 release_order.get(), options.device_output));
    SMDSPDevice& d = slots.back()->device();
    const DeviceOutput::Scope printing(options.device_output, static_cast<int>(device.index),
                                       device.data_id);
    // Tells the catch-all below which of the two calls threw.
    const char* call = "Init";
    try {
      d.Init(slots.back()->controller(), device.data_id, device.entry);
      // Thresholds are written after Init and before InitSetting, so they are in place when the
      // device reads its settings.
      for (const auto& [key, threshold] : device.thresholds) {
        d.threshold_levels_[key] = threshold.level;
        d.threshold_values_[key] = threshold.value;
      }
      call = "InitSetting";
      d.InitSetting(device.settings);
    } catch (const std::exception& e) {
      // A standard exception from Init lands here too and is reported under .settings; anything
      // else is reported under the device with the name of the call.
      throw config_error(config.file_name, path + ".settings",
                         "the " + device.type + " device refused its settings: " + e.what());
    } catch (...) {
      throw failed(call, std::string("it ") + kNotAStdException);
    }
  }
}

// Groups the slots by line, settles one framing for each line and makes its worker. Needs
// make_devices() to have run, since the framing comes from values the devices hold. No thread is
// started here by name: run() calls start() on each worker later.
void Runner::Impl::make_lines() {
  // lines in the order their first device names them
  std::vector<std::string> order;
  std::map<std::string, std::vector<DeviceSlot*>> on_line;
  for (auto& slot : slots) {
    auto& list = on_line[slot->config().line];
    // An empty list means the line is met for the first time, so each name enters order once.
    // Devices on B, A, B give the order B, A, where walking the map would give A, B.
    if (list.empty()) order.push_back(slot->config().line);
    list.push_back(slot.get());
  }
  const LineWorker::Shared shared{events(),
                                  device_lock,
                                  stop,
                                  options.cycles,
                                  options.check_only,
                                  [this] { line_started(); },
                                  release_order.get()};
  for (const std::string& name : order) {
    const LineConfig& lc = config.lines.at(name);
    // Only a real serial port is checked; simulated and network lines have none.
    if (!lc.builtin_sim && !lc.network) {
      const std::string why = why_not_a_serial_port(lc.port);
      if (!why.empty()) {
        throw config_error(config.file_name, "lines." + name + ".port",
                           lc.port + " " + why + ", not a serial port");
      }
    }
    std::vector<FramingAsk> asks;
    for (DeviceSlot* slot : on_line[name]) {
      const SMDSPDevice& d = slot->device();
      asks.push_back(
          FramingAsk{slot->config().index, slot->config().type, d.baud_rate_, d.serial_option_});
    }
    const RtuSettings framing = frame_line(config.file_name, lc, asks);
    // The line takes the smallest offline_after of its devices: 5 and 3 give 3. The starting
    // maximum gives way to the first device, and each line in order has at least one.
    int reopen_after = std::numeric_limits<int>::max();
    for (DeviceSlot* slot : on_line[name]) {
      reopen_after = std::min(reopen_after, slot->config().offline_after);
    }
    try {
      starting("line " + name, [&] {
        lines.push_back(std::make_unique<LineWorker>(
            lc, line_settings(lc, framing, reopen_after), on_line[name], shared));
      });
    } catch (const ConfigError&) {
      // Config and start errors pass unchanged; only other exceptions are wrapped with the line's
      // name.
      throw;
    } catch (const StartError&) {
      throw;
    } catch (const std::exception& e) {
      throw StartError("smdhost: line " + name +
                       ": cannot start its built-in simulator: " + e.what());
    }
  }
}

namespace {

// What the history's rollups and readers need of each device's channels.
std::vector<ChannelSet> channel_sets(const Config& config) {
  // One set per configured device, in config order.
  std::vector<ChannelSet> sets;
  for (const DeviceConfig& d : config.devices) {
    ChannelSet set{d.data_id, checked_channel_count(d), d.scale, d.unit, {}};
    for (std::size_t c = 0; c < set.channels; ++c) {
      // Alarm names are keyed from one, channels counted from zero: channel 0 looks up "value_1".
      const auto names = d.alarm_names.find("value_" + std::to_string(c + 1));
      // A channel without a name gets an empty one, so that position c in signal_names stays
      // channel c.
      set.signal_names.push_back(names == d.alarm_names.end() ? "" : names->second.signal_name);
    }
    sets.push_back(std::move(set));
  }
  return sets;
}

}  // namespace

// Gives each device its standing and pending alarms and its last stored record. A history that
// cannot be read does not stop the start: the fault is queued on the devices concerned and the
// rest go on.
void Runner::Impl::restore() {
  if (!history) return;
  // the alarms that stand, each with the change that raised it, read once for the trackers and
  // for whoever shows them
  std::optional<std::map<std::uint32_t, std::map<std::string, ActiveAlarmStatus>>> standing;
  // Unset means the read failed; a set but empty map means that no alarm stands.
  Fault unread;
  try {
    standing = HistoryReader(options.history_path).active_alarms();
  } catch (const HistoryError& e) {
    unread = Fault::of(Fault::Kind::history, e.what());
  }
  // Taken after the alarms are read and held until the release at the end, so the whole restore is
  // one step to others that take the lock.
  const DeviceLock lock(device_lock);
  for (auto& owned : slots) {
    DeviceSlot& slot = *owned;
    const std::uint32_t id = slot.config().data_id;
    // With the alarms unread, the device's pending alarms and last record are left out as well,
    // and every device gets the same fault.
    if (!standing) {
      slot.queue_error(unread);
      slot.flush();
      continue;
    }
    std::optional<SavedRecord> last;
    try {
      // A device without standing alarms gets an empty entry here, and its tracker is still
      // restored, with its pending alarms.
      const std::map<std::string, ActiveAlarmStatus>& alarms = (*standing)[id];
      AlarmState state{{}, history->pending_alarms(id)};
      for (const auto& [key, alarm] : alarms) state.active[key] = {alarm.level, alarm.threshold};
      slot.tracker().restore(std::move(state));
      if (options.on_alarms_restored && !alarms.empty()) options.on_alarms_restored(id, alarms);
      if (mqtt && !alarms.empty()) mqtt->alarms_restored(id, alarms);
      // Left empty when one of the reads above throws, so the record is then not tried.
      last = history->last_saved_record(id);
    } catch (const HistoryError& e) {
      slot.queue_error(Fault::of(Fault::Kind::history, e.what()));
    }
    // The device did not take the stored bytes. With a known layout the cause names both sizes,
    // such as "is 10 bytes, expected 12"; without one it says that the device refused them.
    if (last && !slot.restore_record(last->bytes, event_time_of_unix(last->unix_seconds))) {
      std::string cause = "stored record for data id " + std::to_string(id) + " is " +
                          std::to_string(last->bytes.size()) + " bytes";
      const RecordLayout* layout = record_layout(slot.config().type);
      if (layout != nullptr) {
        cause += ", expected " + std::to_string(layout->size);
      } else {
        cause += " and the " + slot.config().type + " device refused it";
      }
      slot.queue_error(Fault::of(Fault::Kind::history, cause + "; not used"));
    }
    slot.flush();
  }
  // Called once every slot has been flushed, still under the device lock.
  if (release_order) release_order->release();
}

// Starts the parts, waits for all lines to end, then finishes the publisher. Works once per
// Runner. True means that the lines ended without a stop request; false means a stop or a repeated
// call.
bool Runner::Impl::run() {
  if (ran) return false;
  ran = true;
  // Started before the restore, which already hands it alarms and events.
  if (mqtt) starting("the MQTT publisher", [this] { mqtt->start(); });
  // Before any line starts, so that the first poll meets the restored alarm state.
  restore();
  if (retention) starting("the history's retention", [this] { retention->start(); });
  for (auto& line : lines) {
    try {
      starting("line " + line->name(), [&line] { line->start(); });
    } catch (...) {
      // Lines started earlier are already running, so they are told to stop and waited for before
      // the error leaves. join() is called on every line, also on those that were not started.
      stop.request();
      for (auto& started : lines) started->join();
      throw;
    }
  }
  for (auto& line : lines) line->join();
  // A loop of its own, so that every line has ended before the first failure is thrown. If several
  // failed, the first in line order is reported, and the publisher's finish() is not reached.
  for (auto& line : lines) {
    if (!line->start_failure().empty()) throw StartError(line->start_failure());
  }
  // After the joins, when no line is left to report anything more.
  if (mqtt) mqtt->finish();
  return !stop.requested();
}

Runner::Runner(const Config& config, const PluginSet& plugins, EventSink& sink,
               RunnerOptions options)
    : impl_(std::make_unique<Impl>(config, sink, std::move(options))) {
  // In a check-only run an existing history is only checked and the publisher's files only read;
  // neither object is made, so nothing that depends on them is either.
  const std::string& history = impl_->options.history_path;
  if (impl_->options.check_only) {
    if (!history.empty()) History::check_existing(history);
  } else if (!history.empty()) {
    starting("history " + history, [&] { impl_->history = std::make_unique<History>(history); });
  }
  if (const auto& mqtt = config.mqtt) {
    if (impl_->options.check_only) {
      MqttPublisher::read_files(*mqtt, config.file_name);
    } else {
      starting("the MQTT publisher", [&] {
        impl_->mqtt = std::make_unique<MqttPublisher>(*mqtt, config.devices, config.file_name,
                                                      impl_->history.get(), history, impl_->sink,
                                                      impl_->device_lock);
      });
    }
  }
  // what it releases goes through the publisher, made before it
  if (impl_->history) {
    // Without a publisher both callbacks stay empty. The plain pointer they capture holds because
    // the release order, which gets them, is destroyed before the publisher.
    HistoryWriter::Outbox outbox;
    if (MqttPublisher* mqtt = impl_->mqtt.get()) {
      outbox.row = [mqtt](const Event& e, bool takes_seq) { return mqtt->row(e, takes_seq); };
      outbox.stored = [mqtt](std::vector<OutboxRow> rows) { mqtt->stored(std::move(rows)); };
    }
    starting("the history's writer", [&] {
      impl_->release_order = std::make_unique<ReleaseOrder>(*impl_->history, impl_->device_lock,
                                                            impl_->events(), std::move(outbox));
    });
    const HistoryOptions& kept = config.history_options;
    HistoryRetention::Rules rules{kept.keep_days, std::nullopt};
    // The limit is configured in MB of 1024 * 1024 bytes: 10 becomes 10485760. Left unset, there
    // is no size rule.
    if (kept.max_mb) rules.max_bytes = *kept.max_mb * 1024 * 1024;
    impl_->retention = std::make_unique<HistoryRetention>(
        *impl_->history, history, rules,
        [impl = impl_.get()](HistoryNotice notice) { impl->tell_history(notice); });
  }
  // Devices first: the lines are built from the slots and from what the devices ask for.
  impl_->make_devices(plugins);
  impl_->make_lines();
  // once the devices took their settings, which say what channels they check
  if (impl_->history) {
    impl_->history->roll_up(channel_sets(config), config.history_options.rollup_keep_days);
  }
}

// Defined here, where Impl is a complete type, as unique_ptr needs to delete it.
Runner::~Runner() = default;

bool Runner::run() { return impl_->run(); }

// Takes the device lock, as line threads may be working on the slots meanwhile. Each entry gives
// the last known cause, or "no poll was made" when there is none.
std::vector<std::string> Runner::devices_without_records() const {
  const DeviceLock lock(impl_->device_lock);
  std::vector<std::string> found;
  for (const auto& slot : impl_->slots) {
    if (slot->recorded()) continue;
    const DeviceConfig& d = slot->config();
    found.push_back("devices[" + std::to_string(d.index) + "] (data_id " +
                    std::to_string(d.data_id) + ", line " + d.line + ", slave " +
                    std::to_string(d.slave) + ") gave no record: " +
                    (slot->last_cause() ? fault_text(*slot->last_cause()) : "no poll was made"));
  }
  return found;
}

// Only asks for the stop; run() returns once the line threads have ended.
void Runner::stop() { impl_->stop.request(); }

// An empty string for a name that no line has.
std::string Runner::line_framing(const std::string& line) const {
  for (const auto& l : impl_->lines) {
    if (l->name() == line) return l->framing();
  }
  return {};
}

// All lines are judged against the same clock reading. One that makes no progress is enough for
// false; with no lines the answer is true.
bool Runner::lines_progressing() const {
  const auto now = std::chrono::steady_clock::now();
  for (const auto& line : impl_->lines) {
    if (!line->progressing(now)) return false;
  }
  return true;
}
