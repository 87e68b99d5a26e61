// One smdhost a broker's topic prefix and client id on a machine: a second smdhost that would
// publish under the same prefix, or connect with the same client id, is refused at its start.
#pragma once

#include <string>

#include "runner/config/mqtt_config.h"

class MqttClaim {
 public:
  // Claims the prefix and the client id at the broker for as long as this lives, as names in the
  // abstract socket namespace, which the kernel lets go however the process ends. Throws
  // ConfigError naming mqtt.topic_prefix or mqtt.client_id, and the holder's pid, when another
  // process holds one.
  MqttClaim(const MqttConfig& config, const std::string& config_file);
  ~MqttClaim();
  MqttClaim(const MqttClaim&) = delete;
  MqttClaim& operator=(const MqttClaim&) = delete;

 private:
  int prefix_fd_ = -1;
  int client_fd_ = -1;
};
