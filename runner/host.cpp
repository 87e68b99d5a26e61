// The host at work: devices set up from the configuration, lines framed from what their devices
// ask for, one thread per line polling its devices in turn, and every call into a device, with
// the controller callbacks inside it and the events they make, under one lock.
#include "runner/host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "host/poll.h"
#include "host/smd_controller.h"
#include "host/sp_modbus.h"
#include "runner/alarm_tracker.h"
#include "runner/history.h"
#include "runner/rtu_line.h"
#include "runner/stdout_batch.h"
#include "sim/tq580_simulator.h"

namespace {

using Clock = std::chrono::steady_clock;

// Record sizes of the device types this host knows, for the message about a refused cache.
const std::map<std::string, std::size_t> kRecordSizes = {{"tq580", 109}};

// Two bytes of year, then one each for month, day, hour, minute and second, which on_publish finds
// at the very end of the published data.
constexpr std::size_t kStampSize = 7;
constexpr std::size_t kDataIdSize = 4;

// "YYYY-MM-DDTHH:MM:SS" from a record's stamp (year little-endian, then one byte each), written
// over out's old text: a record makes one at every poll.
void stamp_text(std::string& out, const unsigned char* s) {
  // Low byte first: 0xEA 0x07 gives 0x07EA, the year 2026.
  const unsigned year = s[0] | (s[1] << 8);
  // The quick path below fills exactly 19 characters, so a year of five digits or a field of three
  // has to go through snprintf. The longest such text, with year 65535 and 255 in every other
  // field, is 25 characters and fits buf.
  if (year > 9999 || s[2] > 99 || s[3] > 99 || s[4] > 99 || s[5] > 99 || s[6] > 99) {
    char buf[40];  // out of the usual widths: as printf gives them
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u", year, s[2], s[3], s[4], s[5],
                  s[6]);
    out = buf;
    return;
  }
  char buf[19];
  // Writes v as two digits at the given place and holds for 0 to 99 only, which the check above
  // ensures; the year is split for it, 2026 into 20 and 26.
  const auto two = [&buf](std::size_t at, unsigned v) {
    buf[at] = static_cast<char>('0' + v / 10);
    buf[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, year / 100);
  two(2, year % 100);
  buf[4] = '-';
  two(5, s[2]);
  buf[7] = '-';
  two(8, s[3]);
  buf[10] = 'T';
  two(11, s[4]);
  buf[13] = ':';
  two(14, s[5]);
  buf[16] = ':';
  two(17, s[6]);
  // buf has no terminating null, so its length is given; assign reuses the room out already has.
  out.assign(buf, sizeof buf);
}

// The host's local time in the same layout as stamp_text, for events that have no record stamp to
// take. localtime_r fills the caller's own struct, since several line threads may be converting
// times.
std::string now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

// Written over out's old text.
void hex(std::string& out, const unsigned char* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  // Two digits a byte, high half first: 0x3f becomes "3f". The string is sized before the loop
  // because p writes straight into it.
  out.resize(2 * size);
  char* p = &out[0];
  for (std::size_t i = 0; i < size; ++i) {
    *p++ = kDigits[data[i] >> 4];
    *p++ = kDigits[data[i] & 0xF];
  }
}

struct Framing {
  int baud;
  char parity;
  int data_bits;
  int stop_bits;
};

// Gives, for example, "8N1 at 9600 baud"; used in the message about devices that disagree and by
// Host::line_framing.
std::string framing_text(const Framing& f) {
  return std::to_string(f.data_bits) + f.parity + std::to_string(f.stop_bits) + " at " +
         std::to_string(f.baud) + " baud";
}

}  // namespace

// Holds the whole running state behind Host. A Slot is one configured device and a Line one serial
// line with the slots on it; each Line's thread picks its next due slot, asks the device for a
// request, does the transfer and hands the result back. What the device then reports comes in
// through its Controller to on_publish, on_save and on_check, which gather it in the slot until
// flush_round sends it to the sink.
struct Host::Impl {
  struct Line;

  // While the lines run, cycles and due belong to the line's thread alone; the tracker, record,
  // in_round and queued are changed under device_mutex.
  struct Slot {
    const DeviceConfig* config = nullptr;
    Line* line = nullptr;
    std::unique_ptr<SMDSPDevice> device;
    // The same object as device seen through its Modbus base; it owns nothing and is valid as long
    // as device is.
    SPModbus* modbus = nullptr;
    std::shared_ptr<SMDController> controller;
    AlarmTracker tracker;
    long cycles = 0;
    Clock::time_point due{};
    bool restoring = false;
    // The round under way: its record waits for the checks that follow it. The event is kept
    // from round to round, so that its strings and vectors keep their room.
    bool in_round = false;
    Event record;
    bool record_fields_set = false;  // the device's own fields of record, which never change
    // Alarms and errors made during a call into the device, kept back so that they follow the
    // record they belong to.
    std::vector<Event> queued;
  };

  // Once run has started the thread, lost, next_try, backoff and applied_faults are used by that
  // thread alone and need no lock.
  struct Line {
    const LineConfig* config = nullptr;
    std::string port;
    RtuSettings settings;
    std::unique_ptr<Tq580Simulator> sim;
    std::unique_ptr<RtuLine> rtu;
    std::vector<Slot*> slots;
    // The fault last given to the simulator for each slave address; a slave that is absent has had
    // none set.
    std::map<int, SimFault> applied_faults;
    bool lost = false;
    Clock::time_point next_try{};
    std::chrono::milliseconds backoff{};
    std::thread thread;
  };

  // Passes a device's callbacks on with the slot they belong to. While the lines run they arrive
  // inside call_device, whose caller already holds device_mutex, so the on_ methods must not take
  // that lock: std::mutex is not recursive and the thread would block on itself.
  class Controller : public SMDController {
   public:
    Controller(Impl& host, Slot& slot) : host_(host), slot_(slot) {}
    int publish(SMDVDevice&, int, const unsigned char* data, unsigned int size, bool) override {
      host_.on_publish(slot_, data, size);
      return 0;
    }
    int save_history(SMDVDevice&, const unsigned char* data, unsigned int size) override {
      return host_.on_save(slot_, data, size);
    }
    // The level passed in is ignored, as on_check reads levels and values from the device's own
    // threshold maps. The device gets back 1 while the key's alarm is active, else 0.
    int check_threshold(SMDVDevice& device, const std::string& key, const std::string& description,
                        float value, int) override {
      return host_.on_check(slot_, device, key, description, value);
    }
    bool check_ao_report(SMDVDevice&, const std::string&, float) override { return false; }
    bool batch_check_threshold(SMDVDevice&, const std::vector<rule_value>&) override {
      return false;
    }

   private:
    Impl& host_;
    Slot& slot_;
  };

  // Kept by reference, and slots and lines point into it, so the Config has to outlive the host.
  const Config& config;
  EventSink& sink;
  HostOptions options;
  std::unique_ptr<History> history;
  // Slots and lines are allocated one by one because controllers, line->slots and the threads keep
  // their addresses, which must hold while these vectors grow.
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<std::unique_ptr<Line>> lines;

  std::mutex device_mutex;  // every call into a device, and every event

  // device_mutex, and standard output held while it is taken.
  class DeviceLock {
   public:
    explicit DeviceLock(Impl& host) : host_(host) {
      // The mutex comes first and is given up last, so hold and release are called by one thread
      // at a time and one holder's output is let go before the next holder begins.
      host_.device_mutex.lock();
      if (host_.options.output != nullptr) host_.options.output->hold();
    }
    ~DeviceLock() {
      if (host_.options.output != nullptr) host_.options.output->release();
      host_.device_mutex.unlock();
    }
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

   private:
    Impl& host_;
  };

  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  // Set under stop_mutex, for the wait; read without it when a device is due already.
  std::atomic<bool> stopping{false};
  bool ran = false;

  Impl(const Config& c, EventSink& s, HostOptions o) : config(c), sink(s), options(std::move(o)) {}

  ~Impl() {
    // The line loops end only on a stop or when their cycles are used up, so without this the
    // joins could wait forever. Threads are still joinable here only if run was left before its
    // own joins.
    request_stop();
    for (auto& line : lines) {
      if (line->thread.joinable()) line->thread.join();
    }
    // lines first (their ports), then the simulators behind them, then the devices
    for (auto& line : lines) line->rtu.reset();
    for (auto& line : lines) line->sim.reset();
    slots.clear();
  }

  void request_stop() {
    {
      // Set under the mutex so that a line which has just found no stop, but is not yet asleep,
      // cannot miss the notification.
      const std::lock_guard<std::mutex> lock(stop_mutex);
      stopping = true;
    }
    stop_cv.notify_all();
  }

  // False when a stop came first. A device that is due already costs no wait: a timed wait
  // on the condition variable is two futex calls even when its time has passed.
  bool wait_until(Clock::time_point when) {
    if (when <= Clock::now()) return !stopping.load();
    std::unique_lock<std::mutex> lock(stop_mutex);
    // The predicate's value comes back: true for a stop, even one that arrives just as the time
    // passes, hence the negation.
    return !stop_cv.wait_until(lock, when, [this] { return stopping.load(); });
  }

  // --- set-up ---------------------------------------------------------------------------

  void make_devices(const PluginSet& plugins) {
    std::map<std::string, Line*> by_name;
    for (const DeviceConfig& device : config.devices) {
      const std::string path = "devices[" + std::to_string(device.index) + "]";
      const SMDSPDeviceProvider* provider = plugins.provider(device.type);
      if (provider == nullptr) {
        std::string known;
        for (const std::string& t : plugins.types()) known += (known.empty() ? "" : ", ") + t;
        throw config_error(config.file_name, path + ".type",
                           "unknown device type \"" + device.type + "\" (the plug-ins offer: " +
                               (known.empty() ? "none" : known) + ")");
      }
      auto slot = std::make_unique<Slot>();
      slot->config = &device;
      slot->device.reset(provider->create());
      slot->modbus = dynamic_cast<SPModbus*>(slot->device.get());
      if (slot->modbus == nullptr) {
        throw config_error(config.file_name, path + ".type",
                           "a " + device.type + " device is not a Modbus device");
      }
      slot->controller = std::make_shared<Controller>(*this, *slot);

      // A reference into the map, so assigning line below also records it for the next device that
      // names the same line. Lines are thus made in the order devices first name them, and a
      // configured line without devices gets no Line at all.
      Line*& line = by_name[device.line];
      if (line == nullptr) {
        lines.push_back(std::make_unique<Line>());
        line = lines.back().get();
        line->config = &config.lines.at(device.line);
      }
      slot->line = line;
      line->slots.push_back(slot.get());

      SMDSPDevice& d = *slot->device;
      try {
        d.Init(slot->controller, device.data_id, device.entry);
        // Level and value go into two maps under the same key; on_check hands both to the tracker
        // at each check.
        for (const auto& [key, threshold] : device.thresholds) {
          d.threshold_levels_[key] = threshold.level;
          d.threshold_values_[key] = threshold.value;
        }
        d.InitSetting(device.settings);
      } catch (const std::exception& e) {
        throw config_error(config.file_name, path + ".settings",
                           "the " + device.type + " device refused its settings: " + e.what());
      }
      // line->slots already holds this slot's address; moving the unique_ptr leaves the Slot where
      // it is, so that address stays good.
      slots.push_back(std::move(slot));
    }
  }

  // The line's framing: its own settings, else what its first device asks for, which every
  // other device on it must ask for too.
  void frame_lines() {
    // Needs the devices initialised, since baud_rate_ and serial_option_ are read from them, and
    // has to run before the simulators and ports are made from the settings.
    for (auto& line : lines) {
      const LineConfig& lc = *line->config;
      const std::string path = "lines." + lc.name;
      std::optional<Framing> first;
      std::size_t first_index = 0;
      for (Slot* slot : line->slots) {
        const SMDSPDevice& d = *slot->device;
        Framing asked{d.baud_rate_, 'N', 8, 1};
        // An option outside this range falls to the default case and would pass for 8N1, so it is
        // accepted only when the line itself sets parity, data bits and stop bits.
        const bool known_option = d.serial_option_ >= SERIAL_8N1 && d.serial_option_ <= SERIAL_8N2;
        switch (d.serial_option_) {
          case SERIAL_8O1:
            asked.parity = 'O';
            break;
          case SERIAL_8E1:
            asked.parity = 'E';
            break;
          case SERIAL_8N2:
            asked.stop_bits = 2;
            break;
          default:
            break;
        }
        const std::string dpath = "devices[" + std::to_string(slot->config->index) + "]";
        if (!known_option && !(lc.parity && lc.data_bits && lc.stop_bits)) {
          throw config_error(config.file_name, dpath,
                             "the " + slot->config->type + " device asks for serial option " +
                                 std::to_string(d.serial_option_) +
                                 ", which this host does not know; set parity, data_bits and "
                                 "stop_bits on line \"" + lc.name + "\"");
        }
        if (!first) {
          first = asked;
          first_index = slot->config->index;
          continue;
        }
        // Only differences that the line's own settings do not decide count. With 9600 and 19200
        // baud asked for and no baud on the line, "baud" is listed; with one set there, the
        // devices' wishes no longer matter. Data bits are not compared because asked has 8 for
        // every device.
        std::vector<std::string> unset;
        if (!lc.baud && asked.baud != first->baud) unset.push_back("baud");
        if (!lc.parity && asked.parity != first->parity) unset.push_back("parity");
        if (!lc.stop_bits && asked.stop_bits != first->stop_bits) unset.push_back("stop_bits");
        if (!unset.empty()) {
          std::string names;
          for (std::size_t i = 0; i < unset.size(); ++i) {
            // Joins the names as in a sentence: "baud", "baud and parity", "baud, parity and
            // stop_bits".
            names += (i == 0 ? "" : i + 1 == unset.size() ? " and " : ", ") + unset[i];
          }
          throw config_error(config.file_name, path,
                             "devices[" + std::to_string(first_index) + "] and " + dpath +
                                 " ask for different framing (" + framing_text(*first) + " and " +
                                 framing_text(asked) + "); set " + names + " on the line");
        }
      }
      RtuSettings& s = line->settings;
      // first is read even where the line has its own value, so it must be set; it is, because
      // make_devices creates a line only together with a device on it.
      s.baud = lc.baud.value_or(first->baud);
      s.parity = lc.parity.value_or(first->parity);
      s.data_bits = lc.data_bits.value_or(first->data_bits);
      s.stop_bits = lc.stop_bits.value_or(first->stop_bits);
      s.timeout = std::chrono::milliseconds(lc.timeout_ms);
    }
  }

  void start_simulators() {
    for (auto& line : lines) {
      const LineConfig& lc = *line->config;
      if (!lc.builtin_sim) {
        line->port = lc.port;
        continue;
      }
      SimOptions sim_options;
      sim_options.paced = lc.sim.paced;
      sim_options.baud = line->settings.baud;
      sim_options.bits_per_char = line->settings.bits_per_char();
      sim_options.drift = lc.sim.drift;
      sim_options.seed = lc.sim.seed;
      sim_options.slow_reply_delay = std::chrono::milliseconds(lc.sim.slow_reply_ms);
      line->sim = std::make_unique<Tq580Simulator>(sim_options);
      for (Slot* slot : line->slots) line->sim->add_unit(slot->config->slave);
      line->sim->start();
      // The simulator's path is asked for after start, and with it the port is final; the loop
      // below then builds every RtuLine from finished settings. The ports themselves are opened
      // later, by the line threads.
      line->port = line->sim->device_path();
    }
    for (auto& line : lines) {
      line->settings.port = line->port;
      line->rtu = std::make_unique<RtuLine>(line->settings);
      line->backoff = std::chrono::milliseconds(line->config->reconnect_ms);
    }
  }

  // --- calls into devices; the caller holds device_mutex ---------------------------------

  template <typename Call>
  void call_device(Slot& slot, Call&& call) {
    // Everything the device reports during the call has been gathered in the slot by the time it
    // returns or throws, and the flush after the catch sends it in either case, so nothing is left
    // over for the next call.
    try {
      call();
    } catch (const std::exception& e) {
      // a device that throws is reported and polled again; it never takes the host down
      slot.queued.push_back(error_event(slot, std::string("the device failed: ") + e.what()));
    }
    flush_round(slot);
  }

  void flush_round(Slot& slot) {
    // The record goes out before the alarms and errors its checks produced. A call that published
    // nothing sends just the queue.
    if (slot.in_round) sink.on_event(slot.record);
    slot.in_round = false;
    for (const Event& e : slot.queued) sink.on_event(e);
    slot.queued.clear();
  }

  static void set_device_fields(Event& e, const Slot& slot, Event::Kind kind) {
    e.kind = kind;
    e.device = static_cast<int>(slot.config->index);
    e.type = slot.config->type;
    e.data_id = slot.config->data_id;
    e.line = slot.config->line;
    // on_publish copies these fields once and keeps them, so the port must not change after a
    // slot's first record.
    e.port = slot.line->port;
    e.slave = slot.config->slave;
  }

  Event device_event(const Slot& slot, Event::Kind kind) const {
    Event e;
    set_device_fields(e, slot, kind);
    return e;
  }

  Event error_event(const Slot& slot, const std::string& cause) const {
    Event e = device_event(slot, Event::Kind::error);
    e.cause = cause;
    return e;
  }

  void on_publish(Slot& slot, const unsigned char* data, unsigned int size) {
    // A second publish within one call ends the round before it; otherwise its record would be
    // overwritten unsent.
    if (slot.in_round) flush_round(slot);
    Event& e = slot.record;
    if (!slot.record_fields_set) {
      set_device_fields(e, slot, Event::Kind::record);
      slot.record_fields_set = true;
    }
    e.channels.clear();
    // The layout is a 4-byte data id, 16-bit registers and the 7-byte stamp: 109 bytes leave 98,
    // which is 49 registers. Data shorter than 11 bytes has no room for id and stamp, so its event
    // gets no registers and the host's time.
    if (size >= kDataIdSize + kStampSize) {
      stamp_text(e.time, data + size - kStampSize);
      e.regs.resize((size - kDataIdSize - kStampSize) / 2);
      const unsigned char* word = data + kDataIdSize;
      for (std::uint16_t& reg : e.regs) {
        // Registers are stored low byte first: 0x34 0x12 reads as 0x1234.
        reg = static_cast<std::uint16_t>(word[0] | (word[1] << 8));
        word += 2;
      }
    } else {
      e.regs.clear();
      e.time = now_text();
    }
    if (sink.writes_record_bytes()) hex(e.record_hex, data, size);
    slot.in_round = true;
  }

  int on_save(Slot& slot, const unsigned char* data, unsigned int size) {
    // a record restored from the history is there already
    if (!history || slot.restoring) return 0;
    try {
      history->save_record(slot.config->data_id, std::time(nullptr), data, size);
      return 0;
    } catch (const HistoryError& e) {
      // Queued, not sent, so that the error follows the record that could not be stored; the
      // device learns of it through the -1.
      slot.queued.push_back(error_event(slot, std::string("history: ") + e.what()));
      return -1;
    }
  }

  int on_check(Slot& slot, SMDVDevice& device, const std::string& key,
               const std::string& description, float value) {
    // Checks that follow a publish in the same call add their value to that record as a channel;
    // outside a round there is no record to add to.
    if (slot.in_round) slot.record.channels.emplace_back(key, value);
    const auto change = slot.tracker.check(key, description, value, device.threshold_levels_,
                                           device.threshold_values_);
    if (change) {
      Event e = device_event(slot, Event::Kind::alarm);
      // An alarm found during a round bears its record's time, so that the two can be matched.
      e.time = slot.in_round ? slot.record.time : now_text();
      e.key = change->key;
      e.description = change->description;
      e.value = change->value;
      e.threshold = change->threshold;
      e.level = change->level;
      e.raised = change->raised;
      slot.queued.push_back(std::move(e));
      // The alarm event is queued already, so a failed save adds an error event but does not hold
      // the alarm back.
      if (history) {
        try {
          history->save_alarm(slot.config->data_id, *change, std::time(nullptr));
        } catch (const HistoryError& err) {
          slot.queued.push_back(error_event(slot, std::string("history: ") + err.what()));
        }
      }
    }
    return slot.tracker.active().count(key) != 0 ? 1 : 0;
  }

  // --- start-up from the history ---------------------------------------------------------

  void restore() {
    if (!history) return;
    // run calls this before it starts the line threads; the lock is taken all the same because
    // events go to the sink from here.
    const DeviceLock lock(*this);
    for (auto& owned : slots) {
      Slot& slot = *owned;
      const std::uint32_t id = slot.config->data_id;
      std::optional<std::string> last;
      try {
        // The active alarms are put back before the stored record is loaded, so that checks made
        // during loading are compared with them. If either read fails, last stays empty and the
        // device starts without a stored record.
        slot.tracker.restore(history->active_alarms(id));
        last = history->last_record(id);
      } catch (const HistoryError& e) {
        slot.queued.push_back(error_event(slot, std::string("history: ") + e.what()));
      }
      if (last) {
        int taken = 0;
        // Keeps on_save from storing the loaded record a second time. call_device catches the
        // device's exceptions, so the flag is cleared after a failed load too.
        slot.restoring = true;
        call_device(slot, [&] { taken = slot.device->LoadFromCache(*last); });
        slot.restoring = false;
        // Zero means that the device refused the record or threw while loading it; in the second
        // case the failure has been reported already and this message comes after it.
        if (taken == 0) {
          std::string cause = "history: stored record for data id " + std::to_string(id) + " is " +
                              std::to_string(last->size()) + " bytes";
          const auto known = kRecordSizes.find(slot.config->type);
          if (known != kRecordSizes.end()) cause += ", expected " + std::to_string(known->second);
          else cause += " and the " + slot.config->type + " device refused it";
          slot.queued.push_back(error_event(slot, cause + "; not used"));
        }
      }
      // call_device has flushed once by now; this sends what was queued outside it, such as a
      // failed read or the refusal above.
      flush_round(slot);
    }
  }

  // --- the line threads -------------------------------------------------------------------

  void line_event(Line& line, const std::string& state, const std::string& cause) {
    Event e;
    e.kind = Event::Kind::line;
    e.line = line.config->name;
    e.port = line.port;
    e.state = state;
    e.cause = cause;
    sink.on_event(e);
  }

  void open_line(Line& line, bool first) {
    const auto now = Clock::now();
    // Called on each cycle of a closed line, so most calls may end here until the back-off has
    // passed; the first attempt does not wait.
    if (!first && now < line.next_try) return;
    std::string cause;
    if (line.rtu->open(cause)) {
      const bool was_lost = line.lost;
      line.lost = false;
      line.backoff = std::chrono::milliseconds(line.config->reconnect_ms);
      const DeviceLock lock(*this);
      line_event(line, was_lost ? "recovered" : "open", "");
      return;
    }
    schedule_retry(line, now);
    // Only the first failure is reported; later ones just push the next try further out, until an
    // open succeeds and reports "recovered".
    if (!line.lost) {
      line.lost = true;
      const DeviceLock lock(*this);
      line_event(line, "lost", cause);
    }
  }

  void schedule_retry(Line& line, Clock::time_point now) {
    line.next_try = now + line.backoff;
    // With reconnect_ms 500 and reconnect_max_ms 3000 the waits are 500, 1000, 2000, 3000 and then
    // 3000 each time; a successful open starts again at 500.
    line.backoff = std::min(line.backoff * 2, std::chrono::milliseconds(line.config->reconnect_max_ms));
  }

  void apply_script(Line& line, const Slot& slot, long cycle) {
    if (!line.sim) return;
    // A script step that fails is reported, and the cycle goes on to its poll.
    try {
      apply_script_steps(line, slot, cycle);
    } catch (const std::exception& e) {
      const DeviceLock lock(*this);
      sink.on_event(error_event(slot, std::string("simulator: ") + e.what()));
    }
  }

  void apply_script_steps(Line& line, const Slot& slot, long cycle) {
    const int slave = slot.config->slave;
    SimFault fault = SimFault::none;
    for (const SimFaultStep& step : line.config->sim.faults) {
      if (step.slave == slave && cycle >= step.from_cycle && (!step.to_cycle || cycle <= *step.to_cycle)) {
        // No break: where several steps cover the cycle, the last in the list wins.
        fault = step.fault;
      }
    }
    const auto applied = line.applied_faults.find(slave);
    // The simulator is told only of changes. A fault for cycles 3 to 5 is set at 3, left alone at
    // 4 and 5, and cleared at 6, when no step matches and fault is none again.
    if (applied == line.applied_faults.end() ? fault != SimFault::none : applied->second != fault) {
      line.sim->set_fault(slave, fault);
      line.applied_faults[slave] = fault;
    }
    for (const SimRegisterStep& step : line.config->sim.registers) {
      // Written at that one cycle and not repeated, so the register is free to change afterwards.
      // Cycles count from 1, so a step at 1 takes effect before the slot's first poll.
      if (step.slave == slave && step.from_cycle == cycle) {
        line.sim->set_register(slave, step.index, step.value);
      }
    }
  }

  void poll(Line& line, Slot& slot) {
    std::optional<ModbusRequest> request;
    {
      const DeviceLock lock(*this);
      call_device(slot, [&] { request = begin_poll(*slot.modbus); });
    }
    // Empty when the device has nothing to ask for, or when begin_poll threw, which call_device
    // has reported.
    if (!request) return;
    // Passed on without its length, so the request's count must stay within kMaxRegisters.
    std::uint16_t words[SPModbus::kMaxRegisters] = {};
    // the wire, outside the lock: other lines go on meanwhile
    const auto sent = Clock::now();
    const LineResult result = line.rtu->read_holding_registers(slot.config->slave, request->address,
                                                               request->count, words);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent);
    // A lost port is the line's trouble and is reported once as a line event below; any other
    // failure, with the port still there, is the device's own error.
    const bool lost = !result.ok && line.rtu->port_lost();
    const DeviceLock lock(*this);
    // Set before the call because finish_poll may publish, and the record then goes out before
    // call_device returns.
    slot.record.transaction_time = took;
    call_device(slot, [&] {
      finish_poll(*slot.modbus, result, words, request->count);
      if (!result.ok && !lost) {
        slot.queued.push_back(error_event(slot, result.cause));
        slot.queued.back().transaction_time = took;
      }
    });
    if (lost) {
      // The device has been given the failed result by now. Marking the line lost makes the next
      // successful open report "recovered", and the retry waits for the back-off.
      line.lost = true;
      schedule_retry(line, Clock::now());
      line_event(line, "lost", result.cause);
    }
  }

  // With a limit of 3 the slot is polled at cycles 1, 2 and 3 and then passed over; without a
  // limit it goes on until a stop.
  bool finished(const Slot& slot) const { return options.cycles && slot.cycles >= *options.cycles; }

  void line_main(Line& line) {
    open_line(line, true);
    for (;;) {
      Slot* next = nullptr;
      for (Slot* slot : line.slots) {
        if (finished(*slot)) continue;
        // The strict comparison keeps the earlier slot on a tie, so at the start, when all are due
        // together, devices go in their configured order.
        if (next == nullptr || slot->due < next->due) next = slot;
      }
      // No slot left means that all have used up their cycles; a false wait means a stop. Either
      // ends the thread.
      if (next == nullptr || !wait_until(next->due)) break;
      const long cycle = ++next->cycles;
      apply_script(line, *next, cycle);
      // a device on a lost line still has its cycle; the line is retried at its back-off
      if (!line.rtu->is_open()) open_line(line, false);
      if (line.rtu->is_open()) poll(line, *next);
      const auto now = Clock::now();
      next->due += std::chrono::milliseconds(next->config->poll_interval_ms);
      // The schedule keeps to its grid unless the line falls behind. At an interval of 1000 ms, a
      // poll due at 0 that ends at 300 is next due at 1000; if it ends at 1400, it is due at once
      // and the lost time is not made up with extra polls.
      if (next->due < now) next->due = now;
    }
    line.rtu->close();
  }

  void run() {
    // A host runs once; a second call returns at once. The first blocks until every line thread
    // has ended.
    if (ran) return;
    ran = true;
    restore();
    const auto start = Clock::now();
    for (auto& slot : slots) slot->due = start;
    for (auto& line : lines) {
      Line* l = line.get();
      line->thread = std::thread([this, l] { line_main(*l); });
    }
    for (auto& line : lines) line->thread.join();
  }
};

Host::Host(const Config& config, const PluginSet& plugins, EventSink& sink, HostOptions options)
    : impl_(std::make_unique<Impl>(config, sink, std::move(options))) {
  // The path is read from the Impl's copy because options has been moved from. Without a path
  // history stays null, and restore, on_save and on_check do no database work.
  if (!impl_->options.history_path.empty()) {
    impl_->history = std::make_unique<History>(impl_->options.history_path);
  }
  // The order matters: framing is read from the initialised devices, and the simulators and ports
  // are built from the framing. An exception from any step leaves no Host behind.
  impl_->make_devices(plugins);
  impl_->frame_lines();
  impl_->start_simulators();
}

Host::~Host() = default;

void Host::run() { impl_->run(); }

// Sets the flag and wakes the waiting lines without waiting for them to end. It locks a mutex, so
// it must not be called from a signal handler.
void Host::stop() { impl_->request_stop(); }

std::string Host::line_framing(const std::string& line) const {
  for (const auto& l : impl_->lines) {
    const RtuSettings& s = l->settings;
    if (l->config->name == line) return framing_text({s.baud, s.parity, s.data_bits, s.stop_bits});
  }
  // Empty for a name that no device uses, as such a line was never made.
  return {};
}

Tq580Simulator* Host::builtin_simulator(const std::string& line) const {
  for (const auto& l : impl_->lines) {
    // Null for a line on a real port as well as for an unknown name; the host keeps ownership, so
    // the pointer must not be used after it is gone.
    if (l->config->name == line) return l->sim.get();
  }
  return nullptr;
}
