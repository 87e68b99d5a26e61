// The runner's set-up (devices from the plug-ins, lines framed from what their devices ask for),
// the restore of each device from the history at start, and the run of the line threads.
#include "runner/runner.h"

#include <atomic>
#include <map>
#include <vector>

#include "runner/device_mutex.h"
#include "runner/device_slot.h"
#include "runner/history.h"
#include "runner/line_framing.h"
#include "runner/line_worker.h"
#include "runner/mqtt_publisher.h"
#include "runner/stop_signal.h"

struct Runner::Impl {
  Impl(const Config& c, EventSink& s, RunnerOptions o)
      : config(c), sink(s), options(std::move(o)), devices(options.output) {}

  ~Impl() {
    stop.request();
    lines.clear();  // joins the threads, closes the ports, stops the simulators
    slots.clear();
  }

  void make_devices(const PluginSet& plugins);
  void make_lines();
  void restore();
  void run();
  void line_started() {
    if (++lines_started == lines.size() && options.on_lines_started) options.on_lines_started();
  }

  const Config& config;
  EventSink& sink;
  // What the devices and lines report to: through the publisher when there is one.
  EventSink& events() { return mqtt ? mqtt->sink() : sink; }
  RunnerOptions options;
  DeviceMutex devices;
  StopSignal stop;
  std::unique_ptr<History> history;
  std::unique_ptr<MqttPublisher> mqtt;
  std::vector<std::unique_ptr<DeviceSlot>> slots;
  std::vector<std::unique_ptr<LineWorker>> lines;
  bool ran = false;
  std::atomic<std::size_t> lines_started{0};
};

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
    std::unique_ptr<SMDSPDevice> made(provider->create());
    auto* modbus = dynamic_cast<SPModbus*>(made.get());
    if (modbus == nullptr) {
      throw config_error(config.file_name, path + ".type",
                         "a " + device.type + " device is not a Modbus device");
    }
    slots.push_back(
        std::make_unique<DeviceSlot>(device, std::move(made), *modbus, events(), history.get()));
    SMDSPDevice& d = slots.back()->device();
    try {
      d.Init(slots.back()->controller(), device.data_id, device.entry);
      for (const auto& [key, threshold] : device.thresholds) {
        d.threshold_levels_[key] = threshold.level;
        d.threshold_values_[key] = threshold.value;
      }
      d.InitSetting(device.settings);
    } catch (const std::exception& e) {
      throw config_error(config.file_name, path + ".settings",
                         "the " + device.type + " device refused its settings: " + e.what());
    }
  }
}

void Runner::Impl::make_lines() {
  // lines in the order their first device names them
  std::vector<std::string> order;
  std::map<std::string, std::vector<DeviceSlot*>> on_line;
  for (auto& slot : slots) {
    auto& list = on_line[slot->config().line];
    if (list.empty()) order.push_back(slot->config().line);
    list.push_back(slot.get());
  }
  const LineWorker::Shared shared{
      events(), devices, stop, options.cycles, options.check_only, [this] { line_started(); }};
  for (const std::string& name : order) {
    const LineConfig& lc = config.lines.at(name);
    std::vector<FramingAsk> asks;
    for (DeviceSlot* slot : on_line[name]) {
      const SMDSPDevice& d = slot->device();
      asks.push_back(
          FramingAsk{slot->config().index, slot->config().type, d.baud_rate_, d.serial_option_});
    }
    const RtuSettings framing = frame_line(config.file_name, lc, asks);
    lines.push_back(std::make_unique<LineWorker>(lc, framing, on_line[name], shared));
  }
}

void Runner::Impl::restore() {
  if (!history) return;
  const DeviceLock lock(devices);
  for (auto& owned : slots) {
    DeviceSlot& slot = *owned;
    const std::uint32_t id = slot.config().data_id;
    std::optional<std::string> last;
    try {
      slot.tracker().restore(history->active_alarms(id));
      last = history->last_record(id);
    } catch (const HistoryError& e) {
      slot.queue_error(std::string("history: ") + e.what());
    }
    if (last && !slot.restore_record(*last)) {
      std::string cause = "history: stored record for data id " + std::to_string(id) + " is " +
                          std::to_string(last->size()) + " bytes";
      const RecordLayout* layout = record_layout(slot.config().type);
      if (layout != nullptr) {
        cause += ", expected " + std::to_string(layout->size);
      } else {
        cause += " and the " + slot.config().type + " device refused it";
      }
      slot.queue_error(cause + "; not used");
    }
    slot.flush();
  }
}

void Runner::Impl::run() {
  if (ran) return;
  ran = true;
  if (mqtt) mqtt->start();
  restore();
  for (auto& line : lines) line->start();
  for (auto& line : lines) line->join();
  if (mqtt) mqtt->finish();
}

Runner::Runner(const Config& config, const PluginSet& plugins, EventSink& sink,
               RunnerOptions options)
    : impl_(std::make_unique<Impl>(config, sink, std::move(options))) {
  const std::string& history = impl_->options.history_path;
  if (impl_->options.check_only) {
    if (!history.empty()) History::check_existing(history);
  } else if (!history.empty()) {
    impl_->history = std::make_unique<History>(history);
  }
  if (const auto& mqtt = config.mqtt) {
    if (impl_->options.check_only) {
      MqttPublisher::read_files(*mqtt, config.file_name);
    } else {
      impl_->mqtt = std::make_unique<MqttPublisher>(*mqtt, config.file_name, history, impl_->sink,
                                                    impl_->devices);
    }
  }
  impl_->make_devices(plugins);
  impl_->make_lines();
}

Runner::~Runner() = default;

void Runner::run() { impl_->run(); }

void Runner::stop() { impl_->stop.request(); }

bool Runner::lines_progressing() const {
  const auto now = std::chrono::steady_clock::now();
  for (const auto& line : impl_->lines) {
    if (!line->progressing(now)) return false;
  }
  return true;
}
