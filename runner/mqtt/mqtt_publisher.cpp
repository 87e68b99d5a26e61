// The publisher's thread: one libmosquitto client driven by its own poll loop (socket and a wake-up
// descriptor), which connects with a Last Will, sends the outbox in order within a window of
// messages in flight, moves the cursor as acknowledgements come, and after a loss starts again
// from the cursor on a fresh client. At its first connection of a run it reads what its own
// topics hold retained, for the sink to clear what is left of units no longer configured.
#include "runner/mqtt/mqtt_publisher.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "runner/output/event_time.h"
#include "runner/history/history.h"
#include "runner/mqtt/mqtt_claim.h"
#include "runner/mqtt/mqtt_outbox.h"
#include "runner/mqtt/mqtt_retained.h"
#include "runner/mqtt/mqtt_sink.h"
#include "runner/config/password_file.h"
#include "runner/config/strict_json.h"
#include "runner/output/bounded_file.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Messages of the outbox sent and not yet acknowledged, at most; the outbox is read again once
// half of them are acknowledged, so that each read fetches many.
constexpr std::size_t kWindow = 256;
// The history's cursor is written at most this often: each write is a transaction that the
// history's own saves would wait for. The queue in memory lets go of each message at once.
constexpr milliseconds kCursorEvery{100};
// A cursor write that a save under way held off is tried again this soon.
constexpr milliseconds kCursorRetry{2};
// A device's retained state goes out at most this often, its latest record then.
constexpr milliseconds kStateEvery{500};
// How long a clean stop goes on sending what is stored.
constexpr milliseconds kDrainLimit{2000};
// libmosquitto's keepalive work wants a call about once a second.
constexpr milliseconds kTick{1000};
// A connection the broker closes sooner than this after accepting it has not settled: the back-off
// goes on doubling, and twice in a row is the sign of another client taking the client id.
constexpr milliseconds kSettled{10000};
constexpr int kTakenOverAfter = 2;
// The largest TLS file (CA, certificate or key) read.
constexpr std::size_t kMostTlsFileBytes = 1024 * 1024;
// The read of this gateway's retained topics at the start ends when the broker has sent them all
// (the retained status, subscribed to after them, arrives), else after this long and this much:
// what is not read then is left as it is.
constexpr milliseconds kScanLimit{10000};
constexpr std::size_t kMostScanBytes = 16 * 1024 * 1024;
// A larger retained configuration is none of this gateway's, and a larger state is not kept.
constexpr std::size_t kMostScannedPayload = 64 * 1024;

std::string errno_text(int err) { return std::strerror(err); }

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

std::string MqttPublisher::read_files(const MqttConfig& config, const std::string& config_file) {
  const auto refuse = [&config_file](const std::string& member, const std::string& path,
                                     const std::string& why) {
    throw config_error(config_file, member, "cannot read " + path + ": " + why);
  };
  std::string password;
  if (!config.password_file.empty()) {
    try {
      password = read_password_file(config.password_file);
    } catch (const FileReadError& e) {
      refuse("mqtt.password_file", config.password_file, e.why());
    } catch (const PasswordFileError& e) {
      throw config_error(config_file, "mqtt.password_file", e.what());
    }
  }
  if (config.tls) {
    const std::pair<const char*, const std::string*> files[] = {
        {"mqtt.tls.ca_file", &config.tls->ca_file},
        {"mqtt.tls.cert_file", &config.tls->cert_file},
        {"mqtt.tls.key_file", &config.tls->key_file}};
    for (const auto& [member, path] : files) {
      try {
        if (!path->empty()) read_bounded_file(*path, kMostTlsFileBytes);
      } catch (const FileReadError& e) {
        refuse(member, *path, e.why());
      }
    }
  }
  return password;
}

struct MqttPublisher::Impl {
  Impl(const MqttConfig& c, const std::vector<DeviceConfig>& devices,
       const std::string& config_file, History* history, const std::string& history_path,
       EventSink& n, DeviceMutex& d)
      : config(for_installation(c, history_path.empty() ? config_file : history_path)),
        password(read_files(c, config_file)),
        claim(config, config_file),
        broker(c.host + ":" + std::to_string(c.port)),
        status_topic(config.topic_prefix + "/status"),
        next(n),
        device_lock(d),
        outbox(history == nullptr ? make_memory_outbox(c.queue_limit)
                                  : open_history_outbox(*history, history_path)),
        // a full queue must always hold a message not yet handed out, for it to drop
        window(history == nullptr ? std::max<std::size_t>(1, std::min(kWindow, c.queue_limit / 2))
                                  : kWindow),
        cursor_every(history == nullptr ? milliseconds(0) : kCursorEvery),
        backoff(c.reconnect_ms) {
    init_library();
    wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0)
      throw std::runtime_error("cannot make the MQTT publisher's wake-up: " + errno_text(errno));
    sink = std::make_unique<MqttSink>(config, devices, history != nullptr, next, *outbox, retained,
                                      [this] { stored_one(); });
    // what a removed unit left: its state under this prefix, its configurations under this node
    scan_filters.push_back(config.topic_prefix + "/+/+/state");
    if (config.discovery) scan_filters.push_back("homeassistant/+/" + sink->node() + "/+/config");
  }

  ~Impl() {
    if (thread.joinable()) {
      stop_now = true;
      wake();
      thread.join();
    }
    close_client();
    ::close(wake_fd);
  }

  // A message is stored: the thread is woken only when it waits with nothing in flight, since
  // an acknowledgement wakes it otherwise; a wake-up is a system call under the device lock.
  void stored_one() {
    stored = true;
    if (idle) wake();
  }

  // A stop, a finish, or a message for an idle thread.
  void wake() {
    if (wake_pending.exchange(true)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  void take_wake() {
    wake_pending = false;
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake_fd, &count, sizeof count);
  }

  void report(MqttState state, const std::string& cause, long long dropped = 0) {
    MqttEvent e;
    e.time = event_time_now();
    e.broker = broker;
    e.state = state;
    e.cause = cause;
    e.dropped = dropped;
    const DeviceLock lock(device_lock);
    next.on_event(Event(std::move(e)));
  }

  std::string queue_full() const {
    return "the queue of " + std::to_string(config.queue_limit) + " messages was full";
  }

  void report_drops(const std::string& why) { report_drops(outbox->take_drops(), why); }
  void report_drops(const MqttDrops& drops, const std::string& why) {
    if (drops.count == 0) return;
    report(MqttState::dropped, why + (drops.which.empty() ? "" : ": " + drops.which), drops.count);
  }

  void report_outbox_error(const HistoryError& e) {
    if (e.what() == outbox_error) return;  // told once until it changes
    outbox_error = e.what();
    ErrorEvent event;
    event.time = event_time_now();
    event.cause = Fault::of(Fault::Kind::history, e.what());
    const DeviceLock lock(device_lock);
    next.on_event(Event(std::move(event)));
  }

  void main();
  void connect();
  void on_connected();
  // The read of the retained topics: subscribed at a connection until it ends once; each message
  // kept; handed to the sink when the status comes or the limit passes.
  void start_scan();
  void scanned(const mosquitto_message& m);
  void end_scan();
  // A connection that has lasted kSettled: the back-off starts again from its first wait.
  void settle();
  // Sends what is due; now: the state and the cursor too, whenever they last went.
  void pump(bool now);
  // wait: for a save of the history under way, else the cursor is written a moment later.
  void save_cursor(bool wait);
  void save_cursor_quietly();
  // At the end: the cursor is written and every message the broker has is let go.
  void let_go_at_stop();
  void serve(milliseconds timeout);
  void lose(MqttState state, const std::string& cause);
  void close_client();
  void say_offline_and_disconnect();
  bool drained() {
    return !scanning && inflight.empty() && !more && !stored && !retained.any_changed() &&
           acked_through == acknowledged;
  }
  std::string cause_of(int rc, int err) const;

  // libmosquitto's callbacks, on this thread, from inside its read and write calls.
  static void on_connect(mosquitto*, void* self, int rc) { static_cast<Impl*>(self)->connack = rc; }
  static void on_disconnect(mosquitto*, void* self, int rc) {
    static_cast<Impl*>(self)->disconnect_rc = rc;
  }
  static void on_publish(mosquitto*, void* self, int mid) { static_cast<Impl*>(self)->acked(mid); }
  static void on_message(mosquitto*, void* self, const mosquitto_message* m) {
    static_cast<Impl*>(self)->scanned(*m);
  }
  static void on_log(mosquitto*, void* self, int level, const char* text) {
    // the TLS layer's reason comes only through the log
    if (level == MOSQ_LOG_ERR && std::strncmp(text, "OpenSSL Error", 13) == 0) {
      static_cast<Impl*>(self)->tls_error = text;
    }
  }
  void acked(int mid);
  // Publishes one message of the outbox and records it in flight.
  int publish(const MqttMessage& m);

  const MqttConfig config;
  const std::string password;
  const MqttClaim claim;
  const std::string broker;
  const std::string status_topic;
  EventSink& next;
  DeviceMutex& device_lock;
  std::unique_ptr<MqttOutbox> outbox;
  MqttRetained retained;
  std::unique_ptr<MqttSink> sink;
  const std::size_t window;
  const milliseconds cursor_every;

  int wake_fd = -1;
  std::atomic<bool> wake_pending{false};
  std::atomic<bool> stored{true};  // a message was stored since the outbox was last read
  std::atomic<bool> idle{false};   // connected, waiting with nothing in flight
  std::atomic<bool> stop_now{false};
  std::mutex finish_mutex;
  bool finishing = false;
  Clock::time_point drain_deadline{};
  std::thread thread;

  // The publisher thread's own.
  mosquitto* client = nullptr;
  bool connected = false;
  Clock::time_point connect_started{};
  Clock::time_point next_try{};
  milliseconds backoff;
  // What this outage has told so far: lost, refused or none.
  std::optional<MqttState> reported_state;
  Clock::time_point connected_at{};
  bool settled = false;
  bool told_connected = false;
  int short_sessions = 0;  // connections in a row the broker closed before they settled
  int connack = -1;
  int disconnect_rc = -1;
  std::string tls_error;
  std::string outbox_error;
  Clock::time_point outbox_retry{};
  Clock::time_point next_cursor{};
  Clock::time_point next_states{};
  bool more = true;                       // the outbox may hold messages not handed out
  std::map<std::int64_t, bool> inflight;  // outbox id -> acknowledged
  std::unordered_map<int, std::int64_t> mid_to_id;
  // The acknowledgements of unknown mids that came during one mosquitto_publish() call, which
  // runs the callback of a QoS 0 message it writes at once, before the mid is returned.
  bool publishing = false;
  std::vector<int> early_acks;
  std::int64_t acked_through = 0;
  std::int64_t acknowledged = 0;
  int offline_mid = -1;
  bool offline_acked = false;
  // The read of the retained topics.
  std::vector<std::string> scan_filters;
  bool scan_done = false;
  bool scanning = false;
  bool scan_complete = false;  // the status came: everything retained was sent before it
  Clock::time_point scan_deadline{};
  std::size_t scan_bytes = 0;
  std::vector<MqttMessage> found;
};

std::string MqttPublisher::Impl::cause_of(int rc, int err) const {
  switch (rc) {
    case MOSQ_ERR_ERRNO:
      return errno_text(err);
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE: {
      // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
      const auto colon = tls_error.rfind(':');
      return "TLS: " + (colon == std::string::npos ? std::string("the handshake failed")
                                                   : tls_error.substr(colon + 1));
    }
    case MOSQ_ERR_CONN_LOST:
      return "the broker closed the connection";
    case MOSQ_ERR_KEEPALIVE:
      return "no answer from the broker within the keepalive";
    default:
      return mosquitto_strerror(rc);
  }
}

void MqttPublisher::Impl::close_client() {
  if (client != nullptr) mosquitto_destroy(client);
  client = nullptr;
  connected = false;
  // a read cut off by the loss starts again at the next connection
  scanning = false;
  scan_complete = false;
  found.clear();
  inflight.clear();
  mid_to_id.clear();
}

void MqttPublisher::Impl::lose(MqttState state, const std::string& cause) {
  // a broker that is away has not handed the session to another client
  if (!connected) short_sessions = 0;
  close_client();
  // what the broker acknowledged before the loss need not go again
  save_cursor_quietly();
  next_try = Clock::now() + backoff;
  backoff = std::min(backoff * 2, milliseconds(config.reconnect_max_ms));
  // one event for each state of an outage, not one for each try
  if (state == reported_state) return;
  reported_state = state;
  report(state, cause);
}

void MqttPublisher::Impl::connect() {
  connack = -1;
  disconnect_rc = -1;
  tls_error.clear();
  client = mosquitto_new(config.client_id.c_str(), true, this);
  if (client == nullptr) {
    lose(MqttState::lost, "cannot make an MQTT client: " + errno_text(errno));
    return;
  }
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // the window is this thread's; libmosquitto need hold nothing back
  mosquitto_max_inflight_messages_set(client, 0);
  // each message goes out as it is published: held back for the broker's acknowledgement of the
  // last segment, the window would wait on the broker's delayed acknowledgements
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(client, on_connect);
  mosquitto_disconnect_callback_set(client, on_disconnect);
  mosquitto_publish_callback_set(client, on_publish);
  mosquitto_message_callback_set(client, on_message);
  mosquitto_log_callback_set(client, on_log);
  static const char kOffline[] = "offline";
  int rc = mosquitto_will_set(client, status_topic.c_str(), sizeof kOffline - 1, kOffline, 1, true);
  if (rc == MOSQ_ERR_SUCCESS && !config.username.empty()) {
    rc = mosquitto_username_pw_set(client, config.username.c_str(),
                                   config.password_file.empty() ? nullptr : password.c_str());
  }
  if (rc == MOSQ_ERR_SUCCESS && config.tls) {
    const MqttTls& tls = *config.tls;
    rc = mosquitto_tls_set(client, tls.ca_file.c_str(), nullptr,
                           tls.cert_file.empty() ? nullptr : tls.cert_file.c_str(),
                           tls.key_file.empty() ? nullptr : tls.key_file.c_str(), nullptr);
    // the broker's certificate and its name are checked
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(client, 1, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(client, false);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    lose(MqttState::refused, std::string("cannot set up the client: ") + mosquitto_strerror(rc));
    return;
  }
  errno = 0;
  rc = mosquitto_connect_async(client, config.host.c_str(), config.port, config.keepalive_s);
  const int err = errno;
  if (rc != MOSQ_ERR_SUCCESS) {
    lose(rc == MOSQ_ERR_TLS ? MqttState::refused : MqttState::lost, cause_of(rc, err));
    return;
  }
  connect_started = Clock::now();
}

void MqttPublisher::Impl::on_connected() {
  connected = true;
  connected_at = Clock::now();
  settled = false;
  // while another client takes the session, each short connection is not told
  told_connected = short_sessions < kTakenOverAfter;
  if (told_connected) reported_state.reset();
  static const char kOnline[] = "online";
  mosquitto_publish(client, nullptr, status_topic.c_str(), sizeof kOnline - 1, kOnline, 1, true);
  outbox->rewind();
  more = true;
  acked_through = acknowledged;
  retained.mark_all_changed();
  if (!scan_done) start_scan();
  if (told_connected) report(MqttState::connected, "");
}

void MqttPublisher::Impl::start_scan() {
  std::vector<const char*> filters;
  for (const std::string& f : scan_filters) filters.push_back(f.c_str());
  // the broker sends what each subscription finds retained before it handles the next packet:
  // the status, retained by the publish above, comes after all of it
  if (mosquitto_subscribe_multiple(client, nullptr, static_cast<int>(filters.size()),
                                   const_cast<char* const*>(filters.data()), 0, 0,
                                   nullptr) != MOSQ_ERR_SUCCESS ||
      mosquitto_subscribe(client, nullptr, status_topic.c_str(), 0) != MOSQ_ERR_SUCCESS) {
    return;
  }
  scanning = true;
  scan_complete = false;
  scan_deadline = Clock::now() + kScanLimit;
  scan_bytes = 0;
  found.clear();
}

void MqttPublisher::Impl::scanned(const mosquitto_message& m) {
  // only what was retained when the subscription was made; smdhost's own publishes come back too
  if (!scanning || !m.retain || m.topic == nullptr) return;
  if (m.topic == status_topic) {
    scan_complete = true;
    return;
  }
  // a discovery configuration's payload says whose it is; a state is told by its topic, and its
  // payload is only what a unit that is down shows until it answers
  const bool configuration = std::strncmp(m.topic, "homeassistant/", 14) == 0;
  const auto size = static_cast<std::size_t>(std::max(m.payloadlen, 0));
  const bool whole = size <= kMostScannedPayload;
  if (configuration && !whole) return;
  const std::size_t kept_bytes = std::strlen(m.topic) + (whole ? size : 0);
  if (scan_bytes + kept_bytes > kMostScanBytes) return;
  scan_bytes += kept_bytes;
  MqttMessage kept;
  kept.topic = m.topic;
  if (whole) kept.payload.assign(static_cast<const char*>(m.payload), size);
  found.push_back(std::move(kept));
}

void MqttPublisher::Impl::end_scan() {
  scanning = false;
  scan_done = true;
  std::vector<const char*> filters;
  for (const std::string& f : scan_filters) filters.push_back(f.c_str());
  filters.push_back(status_topic.c_str());
  mosquitto_unsubscribe_multiple(client, nullptr, static_cast<int>(filters.size()),
                                 const_cast<char* const*>(filters.data()), nullptr);
  // what the found payloads say is read here, so that the device lock is held only to decide
  const std::vector<MqttSink::Leftover> leftovers = sink->leftovers_of(found);
  found.clear();
  const DeviceLock lock(device_lock);
  sink->clear_leftovers(leftovers);
}

void MqttPublisher::Impl::settle() {
  if (settled || Clock::now() - connected_at < kSettled) return;
  settled = true;
  short_sessions = 0;
  backoff = milliseconds(config.reconnect_ms);
  if (told_connected) return;
  told_connected = true;
  reported_state.reset();
  report(MqttState::connected, "");
}

void MqttPublisher::Impl::acked(int mid) {
  if (mid == offline_mid) offline_acked = true;
  const auto it = mid_to_id.find(mid);
  if (it == mid_to_id.end()) {
    if (publishing) early_acks.push_back(mid);
    return;
  }
  inflight[it->second] = true;
  mid_to_id.erase(it);
  while (!inflight.empty() && inflight.begin()->second) {
    acked_through = inflight.begin()->first;
    inflight.erase(inflight.begin());
  }
}

int MqttPublisher::Impl::publish(const MqttMessage& m) {
  inflight.emplace(m.id, false);
  int mid = 0;
  publishing = true;
  early_acks.clear();
  const int rc =
      mosquitto_publish(client, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                        m.payload.data(), m.qos, m.retain);
  publishing = false;
  if (rc != MOSQ_ERR_SUCCESS) return rc;
  mid_to_id[mid] = m.id;
  // written at once: its acknowledgement came before its mid was known
  if (std::find(early_acks.begin(), early_acks.end(), mid) != early_acks.end()) acked(mid);
  return rc;
}

void MqttPublisher::Impl::save_cursor(bool wait) {
  if (acked_through <= acknowledged) return;
  if (!outbox->acknowledge(acked_through, wait)) {
    next_cursor = Clock::now() + kCursorRetry;
    return;
  }
  acknowledged = acked_through;
  next_cursor = Clock::now() + cursor_every;
}

void MqttPublisher::Impl::save_cursor_quietly() {
  try {
    save_cursor(true);
  } catch (const HistoryError& e) {
    report_outbox_error(e);
  }
}

void MqttPublisher::Impl::let_go_at_stop() {
  if (std::max(acked_through, acknowledged) == 0) return;
  try {
    outbox->acknowledge(std::max(acked_through, acknowledged), true);
    acknowledged = std::max(acked_through, acknowledged);
  } catch (const HistoryError& e) {
    report_outbox_error(e);
  }
}

void MqttPublisher::Impl::pump(bool now) {
  const auto at = Clock::now();
  if (now || at >= next_states) {
    for (const MqttMessage& m : retained.take_changed()) {
      const int rc =
          mosquitto_publish(client, nullptr, m.topic.c_str(), static_cast<int>(m.payload.size()),
                            m.payload.data(), m.qos, true);
      if (rc != MOSQ_ERR_SUCCESS) return lose(MqttState::lost, cause_of(rc, errno));
    }
    next_states = at + kStateEvery;
  }
  if (stored.exchange(false)) more = true;
  if (!more && outbox_retry != Clock::time_point{} && at >= outbox_retry) {
    more = true;
    outbox_retry = {};
  }
  try {
    while (more && inflight.size() <= window / 2) {
      const std::size_t room = window - inflight.size();
      const std::vector<MqttMessage> batch = outbox->next(room);
      if (batch.size() < room) more = false;
      for (const MqttMessage& m : batch) {
        const int rc = publish(m);
        if (rc != MOSQ_ERR_SUCCESS) return lose(MqttState::lost, cause_of(rc, errno));
      }
    }
    // a stop writes it at once when everything sent is acknowledged, letting the messages go
    const bool last = now && !more && inflight.empty();
    if (last || at >= next_cursor) save_cursor(last);
    // caught up: what a full queue dropped on the way is told once
    if (!more) report_drops(queue_full());
    outbox_error.clear();
  } catch (const HistoryError& e) {
    report_outbox_error(e);
    more = false;
    outbox_retry = Clock::now() + kTick;
  }
}

void MqttPublisher::Impl::serve(milliseconds timeout) {
  const int fd = client != nullptr ? mosquitto_socket(client) : -1;
  pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, 0, 0}};
  if (fd >= 0) {
    fds[1].events = static_cast<short>(POLLIN | (mosquitto_want_write(client) ? POLLOUT : 0));
  }
  // set before stored is looked at, as stored_one() sets stored before it looks at idle
  idle = connected && inflight.empty();
  if (idle && stored) timeout = milliseconds(0);
  ::poll(fds, 2, static_cast<int>(timeout.count()));
  idle = false;
  if (fds[0].revents != 0) take_wake();
  if (client == nullptr) return;
  if (fd < 0) return lose(MqttState::lost, "the connection is closed");
  int rc = MOSQ_ERR_SUCCESS;
  errno = 0;
  if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    rc = mosquitto_loop_read(client, 1);
    // Linux leaves quick acknowledgements after a while; a broker that holds its small writes
    // back for them (Nagle) would hold the window's acknowledgements until a delayed one
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
  if (rc == MOSQ_ERR_SUCCESS && (fds[1].revents & POLLOUT) != 0)
    rc = mosquitto_loop_write(client, 1);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(client);
  const int err = errno;
  if (connack > 0) {
    return lose(MqttState::refused, mosquitto_connack_string(connack));
  }
  if (rc != MOSQ_ERR_SUCCESS || disconnect_rc > 0) {
    const int why = rc != MOSQ_ERR_SUCCESS ? rc : disconnect_rc;
    const bool refused = !connected && (why == MOSQ_ERR_TLS || why == MOSQ_ERR_TLS_HANDSHAKE);
    std::string cause = cause_of(why, err);
    // MQTT 3.1.1 gives no reason: a broker closing each new session at once is the sign, seen as
    // the socket closed, or as a write into it that fails once it is
    const bool closed =
        why == MOSQ_ERR_CONN_LOST || (why == MOSQ_ERR_ERRNO && (err == EPIPE || err == ECONNRESET));
    if (connected) short_sessions = closed && !settled ? short_sessions + 1 : 0;
    if (connected && short_sessions >= kTakenOverAfter) {
      cause = "the broker closed the connection right after accepting it, " +
              std::to_string(short_sessions) +
              " times in a row: another client is likely connecting with the client id \"" +
              config.client_id + "\"";
    }
    return lose(refused ? MqttState::refused : MqttState::lost, cause);
  }
  if (connack == 0 && !connected) on_connected();
  if (scanning && (scan_complete || Clock::now() >= scan_deadline)) end_scan();
  if (!connected && Clock::now() - connect_started > std::chrono::seconds(config.keepalive_s)) {
    lose(MqttState::lost, "no answer from the broker within " + std::to_string(config.keepalive_s) + " s");
  }
}

void MqttPublisher::Impl::say_offline_and_disconnect() {
  static const char kOffline[] = "offline";
  offline_acked = false;
  if (mosquitto_publish(client, &offline_mid, status_topic.c_str(), sizeof kOffline - 1, kOffline,
                        1, true) == MOSQ_ERR_SUCCESS) {
    const auto until = Clock::now() + kDrainLimit / 4;
    while (client != nullptr && !offline_acked && Clock::now() < until) {
      serve(std::chrono::duration_cast<milliseconds>(until - Clock::now()));
    }
  }
  if (client != nullptr) {
    mosquitto_disconnect(client);
    mosquitto_loop_write(client, 1);
  }
  close_client();
}

void MqttPublisher::Impl::main() {
  while (!stop_now) {
    bool finish_now = false;
    Clock::time_point deadline;
    {
      const std::lock_guard<std::mutex> lock(finish_mutex);
      finish_now = finishing;
      deadline = drain_deadline;
    }
    const auto now = Clock::now();
    if (client == nullptr) {
      // a clean stop tries the broker again while what is stored may still go within the drain
      if (finish_now && next_try >= deadline) break;
      if (now < next_try) {
        serve(std::min(kTick,
                       std::chrono::duration_cast<milliseconds>(next_try - now) + milliseconds(1)));
        continue;
      }
      connect();
      continue;
    }
    if (connected) {
      settle();
      pump(finish_now);
      if (client == nullptr) continue;
      if (finish_now && (drained() || now >= deadline)) {
        say_offline_and_disconnect();
        break;
      }
    } else if (finish_now && now >= deadline) {
      break;
    }
    milliseconds timeout = kTick;
    // the cursor and the states wait for their time, not for the next packet
    if (acked_through > acknowledged) {
      timeout = std::min(timeout, std::chrono::duration_cast<milliseconds>(next_cursor - now));
    }
    if (retained.any_changed()) {
      timeout = std::min(timeout, std::chrono::duration_cast<milliseconds>(next_states - now));
    }
    if (finish_now)
      timeout = std::min(timeout, std::chrono::duration_cast<milliseconds>(deadline - now));
    if (outbox_retry != Clock::time_point{}) {
      timeout = std::min(timeout, std::chrono::duration_cast<milliseconds>(outbox_retry - now));
    }
    if (scanning) {
      timeout = std::min(timeout, std::chrono::duration_cast<milliseconds>(scan_deadline - now));
    }
    serve(std::max(timeout, milliseconds(0)));
  }
  close_client();
  let_go_at_stop();
  report_drops(queue_full());
  const MqttStopDrops left = outbox->drop_waiting();
  report_drops(left.unsent, "not sent before the stop");
  report_drops(left.unacknowledged,
               "sent before the stop but not acknowledged: the broker may have them");
}

MqttPublisher::MqttPublisher(const MqttConfig& config, const std::vector<DeviceConfig>& devices,
                             const std::string& config_file, History* history,
                             const std::string& history_path, EventSink& next,
                             DeviceMutex& device_lock)
    : impl_(std::make_unique<Impl>(config, devices, config_file, history, history_path, next,
                                   device_lock)) {}

MqttPublisher::~MqttPublisher() = default;

EventSink& MqttPublisher::sink() { return *impl_->sink; }

std::optional<OutboxRow> MqttPublisher::row(const Event& event, bool takes_seq) const {
  return impl_->sink->row(event, takes_seq);
}

void MqttPublisher::stored(std::vector<OutboxRow> rows) {
  for (OutboxRow& row : rows) {
    MqttMessage m;
    m.id = row.id;
    m.topic = std::move(row.topic);
    m.payload = std::move(row.payload);
    m.qos = row.qos;
    m.retain = row.retain;
    m.seq = row.taken_id;
    m.alarm = row.takes == OutboxRow::Takes::alarm_id;
    impl_->sink->stored(m);
    impl_->outbox->append(std::move(m));
  }
}

void MqttPublisher::alarms_restored(std::uint32_t data_id,
                                    const std::map<std::string, ActiveAlarmStatus>& alarms) {
  std::map<std::string, int> levels;
  for (const auto& [key, alarm] : alarms) levels[key] = alarm.level;
  impl_->sink->alarms_restored(data_id, levels);
}

void MqttPublisher::start() {
  if (!impl_->thread.joinable()) impl_->thread = std::thread([this] { impl_->main(); });
}

void MqttPublisher::finish() {
  if (!impl_->thread.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(impl_->finish_mutex);
    impl_->finishing = true;
    impl_->drain_deadline = Clock::now() + kDrainLimit;
  }
  impl_->wake();
  impl_->thread.join();
}
