// A real MQTT consumer for tests: a libmosquitto client on its own thread that subscribes (again
// after each reconnect) and keeps every message it gets, with bounded waits for what a test
// expects to arrive.
#pragma once

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mqtt_test {

struct Message {
  std::string topic;
  std::string payload;
  bool retained = false;
};

class Subscriber {
 public:
  // Connects to 127.0.0.1:port and subscribes to the filters with QoS 1; tls_ca: the CA file of a
  // TLS listener; user and password: a login; client_id: its own (empty: one the broker makes).
  Subscriber(int port, std::vector<std::string> filters, const std::string& tls_ca = "",
             const std::string& user = "", const std::string& password = "",
             const std::string& client_id = "")
      : filters_(std::move(filters)) {
    mosquitto_lib_init();
    client_ = mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), true, this);
    if (client_ == nullptr) throw std::runtime_error("mosquitto_new failed");
    mosquitto_connect_callback_set(client_, on_connect);
    mosquitto_subscribe_callback_set(client_, on_subscribe);
    mosquitto_message_callback_set(client_, on_message);
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
    if (!user.empty()) mosquitto_username_pw_set(client_, user.c_str(), password.c_str());
    if (!tls_ca.empty())
      mosquitto_tls_set(client_, tls_ca.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (mosquitto_connect(client_, "127.0.0.1", port, kKeepaliveSeconds) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(client_);
      throw std::runtime_error("the subscriber cannot connect to port " + std::to_string(port));
    }
    if (!wait_subscribed(static_cast<int>(filters_.size()))) {
      throw std::runtime_error("the subscriber got no SUBACK");
    }
  }
  ~Subscriber() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Whether the n-th SUBACK (one a filter, again after each reconnect) came in time.
  bool wait_subscribed(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return subscriptions_ >= n; });
  }
  int subscriptions() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return subscriptions_;
  }

  // Waits until what has arrived satisfies done; whether it did in time. done reads a copy,
  // outside the lock, at most every 20 ms: a predicate that parses thousands of messages must
  // not hold back the client thread that takes them in.
  bool wait_for(const std::function<bool(const std::vector<Message>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<Message> seen;
    for (bool first = true;; first = false) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::size_t judged = seen.size();
        if (!first && !changed_.wait_until(lock, deadline,
                                           [&] { return messages_.size() != judged; })) {
          return false;
        }
        seen = messages_;
      }
      if (done(seen)) return true;
      std::this_thread::sleep_until(
          std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    }
  }

  std::vector<Message> messages() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::vector<Message> on(const std::string& topic) {
    std::vector<Message> found;
    for (const Message& m : messages()) {
      if (m.topic == topic) found.push_back(m);
    }
    return found;
  }

 private:
  // Tests pause a broker (SIGSTOP) for as long as a slow run takes; a consumer that gave up its
  // connection meanwhile would lose what the broker passes on once resumed.
  static constexpr int kKeepaliveSeconds = 600;

  static void on_connect(mosquitto* client, void* self, int rc) {
    if (rc != 0) return;
    auto* s = static_cast<Subscriber*>(self);
    for (const std::string& f : s->filters_) mosquitto_subscribe(client, nullptr, f.c_str(), 1);
  }
  static void on_subscribe(mosquitto*, void* self, int, int, const int*) {
    auto* s = static_cast<Subscriber*>(self);
    {
      const std::lock_guard<std::mutex> lock(s->mutex_);
      ++s->subscriptions_;
    }
    s->changed_.notify_all();
  }
  static void on_message(mosquitto*, void* self, const mosquitto_message* m) {
    auto* s = static_cast<Subscriber*>(self);
    {
      const std::lock_guard<std::mutex> lock(s->mutex_);
      s->messages_.push_back(Message{m->topic,
                                     std::string(static_cast<const char*>(m->payload),
                                                 static_cast<std::size_t>(m->payloadlen)),
                                     m->retain});
    }
    s->changed_.notify_all();
  }

  std::vector<std::string> filters_;
  mosquitto* client_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  int subscriptions_ = 0;
  std::vector<Message> messages_;
};

}  // namespace mqtt_test
