// The line thread: which device is due next, the port's state, one poll with its retries, and
// the fault scripts of the built-in simulator, applied before each poll's transaction.
#include "runner/line/line_worker.h"

#include <pthread.h>

#include <algorithm>
#include <limits>

#include "host/poll.h"
#include "runner/output/event_time.h"
#include "runner/output/start_error.h"

using Clock = std::chrono::steady_clock;

namespace {

// A line thread's deadline beyond its wait or its longest transaction: room for the calls into
// devices, the device lock and a late wake-up.
constexpr std::chrono::seconds kDeadlineMargin{1};
constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();
// How many reports a line may have unreleased before it waits for the oldest: a few, so that a
// line polls on while its last records are committed (their events still go out in order), and a
// history that falls behind holds the lines up instead of filling memory.
constexpr std::size_t kReportsAhead = 8;

}  // namespace

LineWorker::LineWorker(const LineConfig& config, LineSettings settings,
                       std::vector<DeviceSlot*> slots, Shared shared)
    : config_(config),
      shared_(shared),
      lag_(slots.size()),
      backoff_(config.reconnect_ms),
      deadline_(kNoDeadline) {
  for (DeviceSlot* slot : slots) scheduled_.push_back(Scheduled{slot});
  if (config.builtin_sim && !shared.check_only) {
    std::vector<int> slaves;
    for (DeviceSlot* slot : slots) slaves.push_back(slot->config().slave);
    sim_ = std::make_unique<BuiltinSim>(config, settings.serial, slaves);
    port_ = sim_->device_path();
    if (settings.network) settings.network->peer.port = sim_->tcp_port();
  } else {
    port_ = config.port;
  }
  settings.serial.port = port_;
  line_ = make_line(settings);
  line_->set_stop_fd(shared.stop.fd());
  framing_ = line_->framing();
  // a network line's wire is the device server's, whose pace smdhost does not know
  if (settings.network) return;
  std::vector<ScheduleAsk> asks;
  for (const Scheduled& s : scheduled_) {
    const RecordLayout* layout = record_layout(s.slot->config().type);
    if (layout == nullptr) continue;
    const auto wire = poll_wire_time(config, settings.serial, layout->word_count);
    if (wire) {
      asks.push_back(
          ScheduleAsk{*wire, std::chrono::milliseconds(s.slot->config().poll_interval_ms)});
    }
  }
  schedule_warning_ = schedule_overload(asks, framing_);
}

template <typename Work>
void LineWorker::under_device_lock(Work&& work) {
  const DeviceLock lock(shared_.device_lock);
  ReleaseOrder* order = shared_.release_order;
  const ReleaseOrder::Number before = order != nullptr ? order->last() : 0;
  work();
  if (order == nullptr) return;
  // the lock lets no other thread report meanwhile: what was numbered is the line's
  if (order->last() != before) {
    last_report_ = order->last();
    unreleased_.push_back(last_report_);
  }
  order->release();
}

LineWorker::~LineWorker() {
  join();
  // the port first, then the simulator behind it
  line_.reset();
  sim_.reset();
}

void LineWorker::start() {
  const auto now = Clock::now();
  for (Scheduled& s : scheduled_) s.due = now;
  thread_ = std::thread([this] { main(); });
}

void LineWorker::join() {
  if (thread_.joinable()) thread_.join();
}

bool LineWorker::progressing(Clock::time_point now) const {
  return now.time_since_epoch().count() <= deadline_.load();
}

void LineWorker::expect_back(Clock::time_point from) {
  deadline_ = (from + line_->longest_transaction() + kDeadlineMargin).time_since_epoch().count();
}

void LineWorker::line_event(LineState state, const std::optional<Fault>& cause) {
  LineEvent e;
  e.time = event_time_now();
  e.line = config_.name;
  e.port = port_;
  e.state = state;
  e.cause = cause;
  if (!cause) e.framing = framing_;
  emit(e);
}

void LineWorker::line_lost(const Fault& cause) {
  lost_ = true;
  for (Scheduled& s : scheduled_) s.last_start.reset();
  line_event(LineState::lost, cause);
  for (Scheduled& s : scheduled_) s.slot->line_lost(cause);
}

void LineWorker::open_port(bool first) {
  const auto now = Clock::now();
  if (!first && now < next_try_) return;
  const std::optional<Fault> cause = line_->open();
  // cut by the stop: the thread ends, and the line was not lost
  if (line_->stopped()) return;
  if (!cause) {
    const bool was_lost = lost_;
    lost_ = false;
    backoff_ = std::chrono::milliseconds(config_.reconnect_ms);
    under_device_lock([&] {
      line_event(was_lost ? LineState::recovered : LineState::open, std::nullopt);
      for (Scheduled& s : scheduled_) s.slot->line_recovered();
    });
    return;
  }
  if (first && is_resource_shortage(line_->open_error())) {
    // A port that is absent or busy is waited for; a process out of descriptors or memory at
    // start cannot run as configured, and does not start.
    start_failure_ = "smdhost: line " + config_.name + ": cannot open its port " + port_ + ": " +
                     shortage_text(line_->open_error());
    shared_.stop.request();
    return;
  }
  schedule_retry(now);
  if (!lost_) under_device_lock([&] { line_lost(*cause); });
}

void LineWorker::schedule_retry(Clock::time_point now) {
  next_try_ = now + backoff_;
  backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(config_.reconnect_max_ms));
}

void LineWorker::apply_script(DeviceSlot& slot, long cycle) {
  if (!sim_) return;
  try {
    sim_->apply(slot.config().slave, cycle);
  } catch (const std::exception& e) {
    under_device_lock([&] { emit(slot.error_event(Fault::of(Fault::Kind::simulator, e.what()))); });
  }
}

std::chrono::microseconds LineWorker::watch_lag(Scheduled& s, Clock::time_point now) {
  // an offline device's probes keep their own time, and a failing one is put behind the others
  if (s.slot->offline() || s.slot->failing()) {
    s.last_start.reset();
    return std::chrono::microseconds{0};
  }
  const std::chrono::milliseconds interval(s.slot->config().poll_interval_ms);
  std::chrono::microseconds late{0};
  if (s.last_start) {
    late = std::max(std::chrono::microseconds{0},
                    std::chrono::duration_cast<std::chrono::microseconds>(
                        now - (*s.last_start + interval) - (failed_time_ - s.failed_before)));
  }
  // after a failed transaction the line also keeps its recovery quiet, within the next one
  const bool failed_meanwhile = failed_time_ != s.failed_before;
  s.last_start = now;
  s.failed_before = failed_time_;
  if (failed_meanwhile) return late;
  if (const std::optional<LineState> change = lag_.observe(late, interval, now)) {
    under_device_lock([&] {
      LineEvent e;
      e.time = event_time_now();
      e.line = config_.name;
      e.port = port_;
      e.state = *change;
      e.late_ms = std::chrono::duration_cast<std::chrono::milliseconds>(lag_.worst()).count();
      emit(e);
    });
  }
  return late;
}

void LineWorker::poll(DeviceSlot& slot, std::chrono::microseconds late) {
  // room in the release order before the line makes more
  make_room();
  std::optional<ModbusRequest> request;
  under_device_lock([&] { slot.call([&] { request = begin_poll(slot.modbus()); }); });
  if (!request) return;
  const ModbusRequest asked = *request;
  std::uint16_t words[SPModbus::kMaxRegisters] = {};
  // the wire, outside the lock: other lines go on meanwhile. A probe of an offline device is one
  // try, so that a dead unit costs its line one timeout a probe.
  const int most = slot.offline() ? 1 : 1 + slot.config().retries;
  const auto sent = Clock::now();
  std::optional<Fault> fault;
  int tries = 0;
  do {
    fault = line_->read_holding_registers(slot.config().slave, asked.address, asked.count, words);
    ++tries;
    // cut by the stop before the unit had its time: no failure of the device
    if (line_->stopped()) return;
  } while (fault && !line_->port_lost() && tries < most);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent);
  if (fault) failed_time_ += took;
  const bool lost = fault && line_->port_lost();
  make_room();
  under_device_lock([&] {
    slot.call([&] {
      slot.set_transaction_time(took);
      slot.set_late(late);
      if (!fault) slot.poll_succeeded();
      finish_poll(slot.modbus(), LineResult{!fault, {}}, words, asked.count);
      if (fault && !lost) slot.poll_failed(*fault, tries);
    });
    if (lost) {
      schedule_retry(Clock::now());
      line_lost(*fault);
    }
  });
}

void LineWorker::emit(const Event& e) {
  if (shared_.release_order == nullptr) {
    shared_.sink.on_event(e);
  } else {
    shared_.release_order->send(e);
  }
}

void LineWorker::make_room() {
  ReleaseOrder* order = shared_.release_order;
  if (order == nullptr) return;
  while (!unreleased_.empty() && order->released(unreleased_.front())) unreleased_.pop_front();
  if (unreleased_.size() < kReportsAhead) return;
  order->wait_released(unreleased_[unreleased_.size() - kReportsAhead]);
  unreleased_.erase(unreleased_.begin(),
                    unreleased_.end() - static_cast<std::ptrdiff_t>(kReportsAhead - 1));
}

LineWorker::Scheduled* LineWorker::next_due() {
  // A failing device's poll may cost the line a timeout, so it waits behind the devices that
  // answer: it goes first only when none of them is due before its poll is under way (within the
  // line's silence and a margin), so that it holds up an answering unit by less than a timeout;
  // after a whole poll interval of waiting it goes in its turn.
  constexpr std::chrono::milliseconds kMargin{10};
  const auto now = Clock::now();
  Scheduled* answering = nullptr;
  Scheduled* failing = nullptr;
  for (Scheduled& s : scheduled_) {
    if (finished(s)) continue;
    Scheduled*& first = s.slot->failing() ? failing : answering;
    if (first == nullptr || s.due < first->due) first = &s;
  }
  if (failing == nullptr) return answering;
  if (answering == nullptr) return failing;
  if (answering->due < failing->due) return answering;
  const auto waited =
      failing->due + std::chrono::milliseconds(failing->slot->config().poll_interval_ms);
  const auto under_way = std::max(now, failing->due) + line_->silence() + kMargin;
  return waited <= now || answering->due > under_way ? failing : answering;
}

void LineWorker::main() {
  pthread_setname_np(pthread_self(), ("line:" + config_.name).substr(0, 15).c_str());
  expect_back(Clock::now());
  if (!schedule_warning_.empty()) {
    under_device_lock([&] {
      WarningEvent e;
      e.time = event_time_now();
      e.line = config_.name;
      e.message = schedule_warning_;
      emit(e);
    });
  }
  open_port(true);
  if (start_failure_.empty() && shared_.on_started) shared_.on_started();
  while (start_failure_.empty()) {
    Scheduled* next = next_due();
    if (next == nullptr) break;
    expect_back(std::max(next->due, Clock::now()));
    if (!shared_.stop.wait_until(next->due)) break;
    const long cycle = ++next->cycles;
    apply_script(*next->slot, cycle);
    // a device on a lost line still has its cycle, and so has an offline device between its
    // probes; the line is retried at its back-off
    if (!line_->is_open()) open_port(false);
    if (line_->is_open() && next->slot->polls_now()) {
      poll(*next->slot, watch_lag(*next, Clock::now()));
    }
    const auto now = Clock::now();
    next->due += std::chrono::milliseconds(next->slot->config().poll_interval_ms);
    if (next->due < now) next->due = now;
  }
  if (shared_.release_order != nullptr) shared_.release_order->wait_released(last_report_);
  deadline_ = kNoDeadline;
  line_->close();
}
