// Reading the "mqtt" member: every member checked like the rest of the file, the defaults taken
// from the host name, and the names that become topic levels (the prefix, the client id, the lines)
// kept free of what a topic cannot hold.
#include "runner/config/mqtt_config.h"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "runner/config/config.h"
#include "runner/config/config_checker.h"

namespace {

// Builds the MQTT settings in two steps. parse_mqtt checks the member and fills in defaults, some
// of them based on this host name, and records whether the client id and topic prefix were given.
// for_installation then adds a tag, derived from the state file's path, to whichever of the two
// was not given. The lines in the Config must be loaded before parse_mqtt runs, because their
// names are checked as topic levels.
std::string host_name() {
  // The zeroed buffer and the length one short of its size keep a terminator at the end even if
  // the system cuts the name off.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// What a topic level cannot hold: the separator, the wildcards, and NUL.
bool fits_topic_level(const std::string& text) {
  // The explicit length of 4 puts the NUL into the search set; without it the string would end
  // before the NUL.
  return text.find_first_of(std::string("/+#\0", 4)) == std::string::npos;
}

bool fits_topic_prefix(const std::string& text) {
  // front and back need a non-empty text, which check.string has ensured. Slashes may only
  // separate levels: "smd/plant" passes, "/smd", "smd/" and "smd//plant" do not.
  if (text.front() == '/' || text.front() == '$' || text.back() == '/') return false;
  if (text.find("//") != std::string::npos) return false;
  return text.find_first_of(std::string("+#\0", 3)) == std::string::npos;
}

}  // namespace

MqttConfig parse_mqtt(const Json::Value& value, const Config& config) {
  const ConfigChecker check(config.file_name);
  const std::string path = "mqtt";
  const auto at = [&path](const char* name) { return path + "." + name; };
  check.object(value, path);
  check.only_members(
      value, path,
      {"host", "port", "client_id", "topic_prefix", "qos", "keepalive_s", "username",
       "password_file", "tls", "discovery", "queue_limit", "reconnect_ms", "reconnect_max_ms"},
      {{"password",
        "a password is never written in the configuration: put it in a file of its own and name "
        "that file in " +
            path + ".password_file"}});
  MqttConfig mqtt;
  const Json::Value* host = check.optional(value, "host");
  if (host == nullptr)
    check.fail(at("host"), "missing; expected the broker's host name or address");
  mqtt.host = check.string(*host, at("host"));
  if (const auto* v = check.optional(value, "port")) {
    mqtt.port = static_cast<int>(check.integer(*v, at("port"), 1, 65535));
  }
  const std::string hostname = host_name();
  mqtt.client_id = "smdhost-" + hostname;
  if (const auto* v = check.optional(value, "client_id")) {
    mqtt.client_id = check.string(*v, at("client_id"));
    // Tells for_installation to leave the id exactly as the configuration has it.
    mqtt.client_id_given = true;
    // An MQTT string carries its length in 16 bits, hence the limit of 65535 bytes.
    if (!fits_topic_level(mqtt.client_id) || mqtt.client_id.size() > 65535) {
      check.fail(at("client_id"),
                 "expected at most 65535 bytes without \"/\", \"+\", \"#\" or NUL (discovery "
                 "topics carry it), got " +
                     describe_config_value(*v));
    }
  }
  mqtt.topic_prefix = "smd/" + hostname;
  if (const auto* v = check.optional(value, "topic_prefix")) {
    mqtt.topic_prefix = check.string(*v, at("topic_prefix"));
    mqtt.topic_prefix_given = true;
    if (!fits_topic_prefix(mqtt.topic_prefix)) {
      check.fail(at("topic_prefix"),
                 "expected topic levels joined by \"/\", without \"+\", \"#\", NUL, an empty "
                 "level or a leading \"$\", got " +
                     describe_config_value(*v));
    }
  }
  if (const auto* v = check.optional(value, "qos")) {
    mqtt.qos = static_cast<int>(check.integer(*v, at("qos"), 0, 1));
  }
  if (const auto* v = check.optional(value, "keepalive_s")) {
    mqtt.keepalive_s =
        static_cast<int>(check.integer(*v, at("keepalive_s"), kMinKeepaliveS, 65535));
  }
  if (const auto* v = check.optional(value, "username")) {
    mqtt.username = check.string(*v, at("username"));
  }
  if (const auto* v = check.optional(value, "password_file")) {
    mqtt.password_file = check.file(*v, at("password_file"));
    // Relies on username having been read just above; the order of the members in the JSON does
    // not matter.
    if (mqtt.username.empty()) check.fail(at("password_file"), "a password needs mqtt.username");
  }
  if (const auto* v = check.optional(value, "tls")) {
    const std::string tls_path = at("tls");
    check.object(*v, tls_path);
    check.only_members(*v, tls_path, {"ca_file", "cert_file", "key_file"});
    MqttTls tls;
    const Json::Value* ca = check.optional(*v, "ca_file");
    if (ca == nullptr) {
      check.fail(tls_path + ".ca_file",
                 "missing; expected the file of the CA certificates that vouch for the broker");
    }
    tls.ca_file = check.file(*ca, tls_path + ".ca_file");
    const Json::Value* cert = check.optional(*v, "cert_file");
    const Json::Value* key = check.optional(*v, "key_file");
    if (cert != nullptr && key == nullptr) {
      check.fail(tls_path + ".key_file", "missing; a cert_file needs the key_file of its key");
    }
    if (key != nullptr && cert == nullptr) {
      check.fail(tls_path + ".cert_file",
                 "missing; a key_file needs the cert_file it is the key of");
    }
    // The two checks above leave either both members or neither, so key cannot be null here.
    if (cert != nullptr) {
      tls.cert_file = check.file(*cert, tls_path + ".cert_file");
      tls.key_file = check.file(*key, tls_path + ".key_file");
    }
    mqtt.tls = tls;
  }
  if (const auto* v = check.optional(value, "discovery")) {
    mqtt.discovery = check.boolean(*v, at("discovery"));
  }
  if (const auto* v = check.optional(value, "queue_limit")) {
    mqtt.queue_limit = static_cast<std::size_t>(check.integer(*v, at("queue_limit"), 1, 10000000));
  }
  if (const auto* v = check.optional(value, "reconnect_ms")) {
    mqtt.reconnect_ms = static_cast<int>(check.integer(*v, at("reconnect_ms"), 1, 60000));
  }
  // Raises the default limit to a longer first wait: reconnect_ms 45000 alone gives a limit of
  // 45000 instead of 30000. A reconnect_max_ms in the file is then checked against reconnect_ms as
  // its lower bound, so the limit is never below the first wait.
  if (mqtt.reconnect_max_ms < mqtt.reconnect_ms) mqtt.reconnect_max_ms = mqtt.reconnect_ms;
  if (const auto* v = check.optional(value, "reconnect_max_ms")) {
    mqtt.reconnect_max_ms =
        static_cast<int>(check.integer(*v, at("reconnect_max_ms"), mqtt.reconnect_ms, 600000));
  }
  // Checked here because these names are otherwise no concern of the "mqtt" member; the error
  // therefore points at "lines.NAME".
  for (const auto& line : config.lines) {
    if (!fits_topic_level(line.first)) {
      check.fail("lines." + line.first,
                 "with mqtt a line's name is a topic level: expected one without \"/\", \"+\", "
                 "\"#\" or NUL");
    }
  }
  return mqtt;
}

// Works on its own copy and leaves the given flags as they are, so it should be applied once: a
// second call on the result would append the tag again.
MqttConfig for_installation(MqttConfig config, const std::string& state_file) {
  std::error_code ignored;
  std::filesystem::path where = std::filesystem::absolute(state_file, ignored);
  // Resolves symbolic links and dots, so different spellings of one path give one tag. The weak
  // form also accepts a file that does not exist yet. If it fails, the absolute path is kept.
  const std::filesystem::path real = std::filesystem::weakly_canonical(where, ignored);
  if (!real.empty()) where = real;
  // FNV-1a: the same path gives the same tag in every build and on every machine
  std::uint64_t hash = 14695981039346656037ULL;
  // The unsigned type matters: a signed char above 0x7f would be sign-extended and change the
  // upper bits of the hash. Changing anything in this loop renames existing installations.
  for (const unsigned char c : where.string()) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  char tag[16];
  // Folds the upper half into the lower so that all 64 bits count: 0x0123456789abcdef gives
  // 0x01234567 ^ 0x89abcdef, written "-88888888".
  std::snprintf(tag, sizeof tag, "-%08x", static_cast<unsigned>(hash ^ (hash >> 32)));
  if (!config.client_id_given) config.client_id += tag;
  if (!config.topic_prefix_given) config.topic_prefix += tag;
  return config;
}
