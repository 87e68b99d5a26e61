// A device's calls turned into events: the record it publishes waits for the checks that follow
// it, alarm changes and failed saves queue behind it, and all go to the sink when the call ends,
// or after the record's commit when the call saved one; its polls' outcomes move its link state,
// and the link its unit-down alarm.
#include "runner/device/device_slot.h"

#include <ctime>
#include <iterator>

#include "runner/output/event_time.h"

namespace {

// A record's time stamp (ttime_t: the device's local time) with the offset in force then.
std::string stamp_text(const unsigned char* s) {
  // The year is two bytes, low byte first: 0xE9 0x07 gives 0x07E9, which is 2025.
  return event_time_of_local(s[0] | (s[1] << 8), s[2], s[3], s[4], s[5], s[6]);
}

// Two lower-case digits a byte, high half first: 0x3F becomes "3f".
std::string hex(const unsigned char* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(2 * size, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

const std::string kOfflineDescription = "unit down";

std::map<std::string, AlarmRule> alarm_rules(const DeviceConfig& config) {
  std::map<std::string, AlarmRule> rules;
  for (const auto& [key, threshold] : config.thresholds) rules[key] = threshold.rule;
  return rules;
}

}  // namespace

// What the plug-in calls back into while call() runs it. Publishing, saving and checking go on to
// the slot; the other two checks answer false and leave no trace in it.
class DeviceSlot::Controller : public SMDController {
 public:
  explicit Controller(DeviceSlot& slot) : slot_(slot) {}
  int publish(SMDVDevice&, int, const unsigned char* data, unsigned int size, bool) override {
    slot_.on_publish(data, size);
    return 0;
  }
  int save_history(SMDVDevice&, const unsigned char* data, unsigned int size) override {
    return slot_.on_save(data, size);
  }
  int check_threshold(SMDVDevice& device, const std::string& key, const std::string& description,
                      float value, int) override {
    // The unnamed int is not passed on: on_check takes the level and the threshold from the
    // device's own maps.
    return slot_.on_check(device, key, description, value);
  }
  bool check_ao_report(SMDVDevice&, const std::string&, float) override { return false; }
  bool batch_check_threshold(SMDVDevice&, const std::vector<rule_value>&) override { return false; }

 private:
  DeviceSlot& slot_;
};

// The configuration is kept by reference and must outlive the slot. The controller is given the
// slot before tracker_ and link_ exist, which works because its constructor only stores the
// reference.
DeviceSlot::DeviceSlot(const DeviceConfig& config, std::unique_ptr<SMDSPDevice> device,
                       SPModbus& modbus, EventSink& sink, ReleaseOrder* order,
                       DeviceOutput* output)
    : config_(config),
      device_(std::move(device)),
      modbus_(modbus),
      sink_(sink),
      order_(order),
      output_(output),
      layout_(record_layout(config.type)),
      controller_(std::make_shared<Controller>(*this)),
      tracker_(alarm_rules(config)),
      link_(config.offline_after, std::chrono::milliseconds(config.offline_probe_ms)) {}

DeviceSlot::~DeviceSlot() = default;

bool DeviceSlot::restore_record(const std::string& bytes, const std::string& saved_at) {
  int taken = 0;
  // Stays set through the whole call, its closing flush included, so that on_publish, on_save and
  // on_check all see a restore. call() catches what the device throws, so the flag is reset even
  // then, and taken stays 0.
  restoring_ = true;
  restoring_saved_at_ = saved_at;
  call([&] { taken = device_->LoadFromCache(bytes); });
  restoring_ = false;
  return taken != 0;
}

// Ends the round under way, if there is one. Its record goes in front of all that is queued, so
// that the alarms its checks made follow it. Only a record that was not restored counts as the
// device's own and sets off the review of the threshold keys.
void DeviceSlot::flush() {
  const bool own_round = in_round_ && !record_.restored;
  if (in_round_) {
    // Counted before the record is moved away; on_publish reserves room for as many channels next
    // time.
    channels_per_round_ = record_.channels.size();
    queued_.insert(queued_.begin(), std::move(record_));
  }
  in_round_ = false;
  if (own_round) {
    recorded_ = true;
    if (!keys_reviewed_) warn_unchecked_keys();
  }
  report_queued();
}

void DeviceSlot::report_queued() {
  if (order_ == nullptr) {
    for (const Event& e : queued_) sink_.on_event(e);
    queued_.clear();
    return;
  }
  // With nothing to save or tell, what the call printed still has to go out in its turn.
  if (!saving_ && alarm_rows_.empty() && queued_.empty()) {
    order_->submit_printed();
    return;
  }
  CallReport report;
  report.row = std::move(saving_);
  // A moved-from optional still holds a value. Without the reset the next on_save would take it
  // for a second save, and the next report would carry an emptied row.
  saving_.reset();
  report.alarms = std::move(alarm_rows_);
  alarm_rows_.clear();
  report.events = std::move(queued_);
  queued_.clear();
  // Runs when the release order calls it, so the slot must still exist then, and the event takes
  // its time and timings from that moment.
  report.error = [this](Fault cause) { return error_event(std::move(cause)); };
  order_->submit(std::move(report));
}

// Runs once, after the first round of the device's own. With thresholds for "a" and "b" and only
// "a" checked so far, "b" gets a warning. Setting the flag also stops on_check from collecting
// keys.
void DeviceSlot::warn_unchecked_keys() {
  keys_reviewed_ = true;
  for (const auto& entry : config_.thresholds) {
    if (checked_keys_.count(entry.first) != 0) continue;
    WarningEvent e;
    e.time = event_time_now();
    e.device = device_ref();
    e.key = entry.first;
    e.message = "thresholds." + entry.first + ": not a key this device checks";
    queued_.push_back(std::move(e));
  }
  checked_keys_.clear();
}

void DeviceSlot::poll_succeeded() {
  if (const auto change = link_.succeeded(LinkState::Clock::now())) {
    link_changed(*change);
  } else if (tracker_.active(kOfflineKey)) {
    // down when smdhost last stopped, and answering at once now
    unit_down(false);
    flush();
  }
}

void DeviceSlot::poll_failed(const Fault& cause, int tries) {
  last_cause_ = cause;
  // Asked before link_.failed() is told, so the failure that takes the device offline is still an
  // error event and goes out ahead of the offline event. Without a link change the event stays
  // queued until the next flush.
  if (!link_.offline()) {
    ErrorEvent e = error_event(cause);
    e.tries = tries;
    queued_.push_back(std::move(e));
  } else {
    ProbeEvent e;
    e.time = event_time_now();
    e.device = device_ref();
    e.cause = cause;
    e.transaction_time = transaction_time_;
    e.late = late_;
    queued_.push_back(std::move(e));
  }
  if (const auto change = link_.failed(LinkState::Clock::now(), cause)) link_changed(*change);
}

void DeviceSlot::line_lost(const Fault& cause) {
  last_cause_ = cause;
  if (const auto change = link_.line_lost(LinkState::Clock::now(), cause)) link_changed(*change);
}

void DeviceSlot::link_changed(const LinkChange& change) {
  // Sends what came before as a report of its own and ends any round, so the alarm below is timed
  // by the clock and not by a record. The second flush sends the link event, then its alarm.
  flush();
  DeviceLinkEvent e;
  e.time = event_time_now();
  e.device = device_ref();
  e.link = change.link;
  e.since = change.since;
  e.cause = change.cause;
  e.down_ms = change.down_ms;
  queued_.push_back(std::move(e));
  unit_down(change.link == DeviceLink::offline);
  flush();
}

DeviceRef DeviceSlot::device_ref() const {
  return DeviceRef{static_cast<int>(config_.index), config_.type, config_.data_id, config_.line,
                   config_.slave};
}

ErrorEvent DeviceSlot::error_event(Fault cause) const {
  ErrorEvent e;
  e.time = event_time_now();
  e.device = device_ref();
  e.cause = std::move(cause);
  // call() sets both timings back to zero only after its flush, so an error queued during the call
  // still carries those of its poll.
  e.transaction_time = transaction_time_;
  e.late = late_;
  return e;
}

void DeviceSlot::on_publish(const unsigned char* data, unsigned int size) {
  // A second record in one call closes the round before it, which would otherwise be overwritten
  // and lose its checks.
  if (in_round_) flush();
  record_ = RecordEvent{};
  record_.device = device_ref();
  record_.display = display();
  record_.channels.reserve(channels_per_round_);
  record_.transaction_time = transaction_time_;
  record_.late = late_;
  // A clock stepped back by less than a second still gives each record its own time.
  auto polled = std::chrono::time_point_cast<std::chrono::milliseconds>(WallClock::now());
  // With the last record at 12:00:00.500 and the clock now at 12:00:00.200, this one gets
  // 12:00:00.501. A step back of a second or more is taken as it is.
  if (polled <= last_polled_ && last_polled_ - polled < std::chrono::seconds(1)) {
    polled = std::chrono::time_point_cast<std::chrono::milliseconds>(last_polled_) +
             std::chrono::milliseconds(1);
  }
  if (!restoring_) last_polled_ = polled;
  record_.polled = polled;
  record_.time = event_time_ms(polled);
  // With no layout, or a size that differs from it, stamp and regs stay empty and the record goes
  // out with its hex bytes alone.
  if (layout_ != nullptr && size == layout_->size) {
    record_.stamp = stamp_text(data + layout_->stamp_offset);
    const unsigned char* word = data + layout_->words_offset;
    record_.regs.reserve(layout_->word_count);
    for (std::size_t i = 0; i < layout_->word_count; ++i, word += 2) {
      // Low byte first: 0x34 0x12 is the register value 0x1234.
      record_.regs.push_back(static_cast<std::uint16_t>(word[0] | (word[1] << 8)));
    }
  }
  record_.restored = restoring_;
  // a restored record was polled before this run: it shows its own stamp, as its alarms did
  if (restoring_) {
    record_.saved_at = restoring_saved_at_;
    if (!record_.stamp.empty()) record_.time = record_.stamp;
  }
  record_.record_hex = hex(data, size);
  in_round_ = true;
}

int DeviceSlot::on_save(const unsigned char* data, unsigned int size) {
  // a record restored from the history is there already
  if (order_ == nullptr || restoring_) return 0;
  // a second save in one call goes after what came before it
  if (saving_) flush();
  // The row waits here until the flush, so the bytes are copied, by size and not up to the first
  // zero byte.
  saving_ = RecordRow{config_.data_id, std::time(nullptr),
                      std::string(reinterpret_cast<const char*>(data), size)};
  return 0;
}

int DeviceSlot::on_check(SMDVDevice& device, const std::string& key, const std::string& description,
                         float value) {
  if (in_round_) record_.channels.emplace_back(key, value);
  if (!keys_reviewed_) checked_keys_.insert(key);
  // A record restored from the history was checked when it was polled; it is not a new cycle.
  if (restoring_) return tracker_.active(key) ? 1 : 0;
  const auto level = device.threshold_levels_.find(key);
  const auto threshold = device.threshold_values_.find(key);
  // A key missing from the levels map gets level 0, which the tracker treats as no longer checked:
  // it raises nothing, and a running alarm clears at once.
  check(key, description, value, level == device.threshold_levels_.end() ? 0 : level->second,
        threshold == device.threshold_values_.end() ? 0.0f : threshold->second);
  // Tells whether the key is in alarm after this check, not whether the check changed anything.
  return tracker_.active(key) ? 1 : 0;
}

void DeviceSlot::unit_down(bool down) {
  // The unit-down alarm as a signal: 1 while the device is offline, above its threshold 0.
  check(kOfflineKey, kOfflineDescription, down ? 1.0f : 0.0f, config_.offline_alarm_level, 0.0f);
}

void DeviceSlot::check(const std::string& key, const std::string& description, float value,
                       int level, float threshold) {
  // Read before the check, which changes it. With raise_after 3, the first value above the
  // threshold moves the count from 0 to 1 and saves a row with 1; the third raises the alarm and
  // saves the change itself. A count that falls back to 0 is saved as well.
  const int pending_before = tracker_.pending(key);
  const auto change = tracker_.check(key, description, value, level, threshold);
  if (!change) {
    const int pending = tracker_.pending(key);
    if (pending != pending_before && order_ != nullptr) {
      alarm_rows_.push_back(AlarmRow{config_.data_id, 0, key, std::nullopt, pending});
    }
    return;
  }
  AlarmEvent e;
  // An alarm made by a round's check bears the time of that round's record, so the two can be
  // matched.
  e.time = in_round_ ? record_.time : event_time_now();
  e.device = device_ref();
  e.key = change->key;
  e.description = change->description;
  const auto names = config_.alarm_names.find(key);
  if (names != config_.alarm_names.end()) {
    e.signal_name = names->second.signal_name;
    e.alarm_id = names->second.alarm_id;
  }
  e.value = change->value;
  e.threshold = change->threshold;
  e.level = change->level;
  e.raised = change->raised;
  // the unit-down alarm's value is no measurement to scale
  if (key != kOfflineKey) e.display = display();
  queued_.push_back(std::move(e));
  if (order_ != nullptr) {
    // The count saved with a change is 0, because the tracker drops a key's count whenever it
    // reports one.
    alarm_rows_.push_back(AlarmRow{config_.data_id, std::time(nullptr), change->key, *change, 0});
  }
}
