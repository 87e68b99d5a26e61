// Reading the "mqtt" member: every member checked like the rest of the file, the defaults taken
// from the host name, and the names that become topic levels (the prefix, the client id, the lines)
// kept free of what a topic cannot hold.
#include "runner/mqtt_config.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <initializer_list>

#include "runner/config.h"

namespace {

// Each check throws through fail() at the first thing wrong, so a value that comes back from one
// needs no further test. The path argument is only for the message: it names the member as the
// user would look for it, such as mqtt.tls.ca_file.
class MqttChecker {
 public:
  explicit MqttChecker(const std::string& file_name) : file_(file_name) {}

  // Being noreturn lets value-returning checks such as integer() end in a call to it without a
  // return statement.
  [[noreturn]] void fail(const std::string& path, const std::string& message) const {
    throw config_error(file_, path, message);
  }

  // Runs before only_members() and optional(), which need an object: jsoncpp's member functions do
  // not accept a string, number or array.
  void object(const Json::Value& value, const std::string& path) const {
    if (!value.isObject()) fail(path, "expected an object, got " + describe_config_value(value));
  }

  // The list for the message is built in the same pass that looks for the name, so it is complete
  // only after the inner loop.
  void only_members(const Json::Value& object, const std::string& path,
                    std::initializer_list<const char*> allowed) const {
    for (const std::string& name : object.getMemberNames()) {
      bool known = false;
      std::string list;
      for (const char* a : allowed) {
        known = known || name == a;
        list += std::string(list.empty() ? "" : ", ") + a;
      }
      if (known) continue;
      // Gets its own message, since a bare "unknown member" would not say where the password
      // belongs; the value is not repeated in it.
      if (name == "password") {
        fail(path + "." + name,
             "a password is never written in the configuration: put it in a file of its own and "
             "name that file in " +
                 path + ".password_file");
      }
      fail(path + "." + name, "unknown member; expected one of " + list);
    }
  }

  // Null means the member is absent and the default stays. A member written as null is still
  // found, so it goes on to its type check and is refused there. The pointer is into the object
  // and lives no longer than it.
  const Json::Value* optional(const Json::Value& object, const char* name) const {
    return object.find(name, name + std::strlen(name));
  }

  // Refusing the empty string is relied on below: fits_topic_prefix() reads the first and last
  // character, and an empty username stands for one not given.
  std::string string(const Json::Value& value, const std::string& path) const {
    if (!value.isString() || value.asString().empty()) {
      fail(path, "expected a non-empty string, got " + describe_config_value(value));
    }
    return value.asString();
  }

  // Only a JSON true or false passes; 0, 1 and "true" are refused.
  bool boolean(const Json::Value& value, const std::string& path) const {
    if (!value.isBool()) fail(path, "expected true or false, got " + describe_config_value(value));
    return value.asBool();
  }

  // Both bounds are inclusive. Callers cast the result to narrower types, which loses nothing as
  // long as the high bound they pass fits the target.
  long long integer(const Json::Value& value, const std::string& path, long long low,
                    long long high) const {
    // written as an integer: jsoncpp takes 30.0 for an integral value too
    const bool whole = value.type() == Json::intValue || value.type() == Json::uintValue;
    // isInt64() has to come before asInt64(), which throws for an unsigned value above the signed
    // 64-bit range; this way such a value gets the ordinary message.
    if (whole && value.isInt64() && value.asInt64() >= low && value.asInt64() <= high) {
      return value.asInt64();
    }
    fail(path, "expected an integer " + std::to_string(low) + "-" + std::to_string(high) +
                   ", got " + describe_config_value(value));
  }

  // A path named in the configuration, as smdhost opens it.
  std::string file(const Json::Value& value, const std::string& path) const {
    return resolve_beside(file_, string(value, path));
  }

 private:
  // A reference, so the string given to the constructor must outlive the checker; a temporary
  // would dangle.
  const std::string& file_;
};

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered and the buffer starts zeroed, so the name ends in NUL
  // even if it was cut short, which POSIX does not promise.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// What a topic level cannot hold: the separator, the wildcards, and NUL.
bool fits_topic_level(const std::string& text) {
  // The explicit length 4 keeps the NUL in the set; built from the literal alone, the string would
  // end before it.
  return text.find_first_of(std::string("/+#\0", 4)) == std::string::npos;
}

// Unlike a single level, a prefix may hold "/" between levels: "smd/hall" passes, while "/smd",
// "smd/", "smd//hall" and "$smd" do not. The text must not be empty, since front() and back() are
// read first.
bool fits_topic_prefix(const std::string& text) {
  if (text.front() == '/' || text.front() == '$' || text.back() == '/') return false;
  if (text.find("//") != std::string::npos) return false;
  return text.find_first_of(std::string("+#\0", 3)) == std::string::npos;
}

}  // namespace

// Needs config.file_name and config.lines filled in already. Only host is required; any other
// member left out keeps its default, and the first error ends the parse by exception.
MqttConfig parse_mqtt(const Json::Value& value, const Config& config) {
  const MqttChecker check(config.file_name);
  const std::string path = "mqtt";
  const auto at = [&path](const char* name) { return path + "." + name; };
  check.object(value, path);
  // A misspelled optional member fails here instead of silently leaving its default in force. A
  // new member has to be added to this list as well as read below.
  check.only_members(
      value, path,
      {"host", "port", "client_id", "topic_prefix", "qos", "keepalive_s", "username",
       "password_file", "tls", "discovery", "queue_limit", "reconnect_ms", "reconnect_max_ms"});
  MqttConfig mqtt;
  const Json::Value* host = check.optional(value, "host");
  if (host == nullptr)
    check.fail(at("host"), "missing; expected the broker's host name or address");
  mqtt.host = check.string(*host, at("host"));
  if (const auto* v = check.optional(value, "port")) {
    mqtt.port = static_cast<int>(check.integer(*v, at("port"), 1, 65535));
  }
  // Both defaults come from this one name: on a host called cell4 the client id is "smdhost-cell4"
  // and the prefix "smd/cell4".
  const std::string hostname = host_name();
  mqtt.client_id = "smdhost-" + hostname;
  if (const auto* v = check.optional(value, "client_id")) {
    mqtt.client_id = check.string(*v, at("client_id"));
    // MQTT puts a two-byte length before each string, hence the limit of 65535, counted in bytes
    // and not characters.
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
    // Depends on username having been read just above. MQTT 3.1.1 does not allow a password
    // without a user name; a username without a password file is accepted.
    if (mqtt.username.empty()) check.fail(at("password_file"), "a password needs mqtt.username");
  }
  if (const auto* v = check.optional(value, "tls")) {
    const std::string tls_path = at("tls");
    check.object(*v, tls_path);
    check.only_members(*v, tls_path, {"ca_file", "cert_file", "key_file"});
    // Filled locally and assigned to mqtt.tls once every member has passed. An empty "tls" object
    // is an error, because ca_file is required.
    MqttTls tls;
    const Json::Value* ca = check.optional(*v, "ca_file");
    if (ca == nullptr) {
      check.fail(tls_path + ".ca_file",
                 "missing; expected the file of the CA certificates that vouch for the broker");
    }
    tls.ca_file = check.file(*ca, tls_path + ".ca_file");
    const Json::Value* cert = check.optional(*v, "cert_file");
    const Json::Value* key = check.optional(*v, "key_file");
    // After this test and the next, cert and key are either both present or both null, which is
    // why testing cert alone is enough before *key is read.
    if (cert != nullptr && key == nullptr) {
      check.fail(tls_path + ".key_file", "missing; a cert_file needs the key_file of its key");
    }
    if (key != nullptr && cert == nullptr) {
      check.fail(tls_path + ".cert_file",
                 "missing; a key_file needs the cert_file it is the key of");
    }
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
  // Lifts a default maximum that lies below the chosen first delay, and must come before the
  // maximum is read. A maximum that is given is not lifted but checked: reconnect_ms 5000 with
  // reconnect_max_ms 2000 fails with "expected an integer 5000-600000".
  if (mqtt.reconnect_max_ms < mqtt.reconnect_ms) mqtt.reconnect_max_ms = mqtt.reconnect_ms;
  if (const auto* v = check.optional(value, "reconnect_max_ms")) {
    mqtt.reconnect_max_ms =
        static_cast<int>(check.integer(*v, at("reconnect_max_ms"), mqtt.reconnect_ms, 600000));
  }
  // Line names come from outside the "mqtt" member, so they are checked here, where their use in
  // topics begins; a line "a/b" would add a level to each of its devices' topics.
  for (const auto& line : config.lines) {
    if (!fits_topic_level(line.first)) {
      check.fail("lines." + line.first,
                 "with mqtt a line's name is a topic level: expected one without \"/\", \"+\", "
                 "\"#\" or NUL");
    }
  }
  return mqtt;
}
