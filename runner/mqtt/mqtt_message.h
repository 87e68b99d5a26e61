// One message for the broker, as the outbox keeps it until the broker has it.
#pragma once

#include <cstdint>
#include <string>

struct MqttMessage {
  std::int64_t id = 0;  // grows with each message stored
  std::string topic;
  std::string payload;
  int qos = 1;
  bool retain = false;
  // The record's or alarm's seq, which a full queue names when it drops the message; 0: neither.
  std::int64_t seq = 0;
  bool alarm = false;
};
