// Reading the "http" member: the listen address, and the rule that anything but a loopback
// address is served only with a login and over TLS, so that neither plant data nor a password
// crosses a network in the clear.
#include "runner/config/http_config.h"

#include <arpa/inet.h>

#include <cmath>

#include "runner/output/alarm_state.h"
#include "runner/config/config.h"
#include "runner/config/config_checker.h"

namespace {

// "ADDRESS:PORT": a numeric IPv4 address, a bracketed IPv6 one, or localhost.
bool parse_listen(const std::string& text, HttpConfig& http) {
  // The last colon splits off the port, so the colons inside a bracketed IPv6 address stay with
  // the host.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size() || text.size() - colon > 6) {
    return false;
  }
  long port = 0;
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    port = port * 10 + (text[i] - '0');
  }
  if (port > 65535) return false;
  std::string host = text.substr(0, colon);
  bool loopback = false;
  if (host == "localhost") {
    // Bound as the IPv4 loopback without asking a resolver, while http.listen keeps the name as
    // written.
    host = "127.0.0.1";
    loopback = true;
  } else if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
    loopback = IN6_IS_ADDR_LOOPBACK(&a6);
  } else {
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return false;
    loopback = (ntohl(a4.s_addr) >> 24) == 127;
  }
  // Stored only after every check has passed, so a refused text leaves the defaults in http
  // untouched. For "[::1]:8580" listen keeps the brackets and host becomes "::1".
  http.listen = text;
  http.host = host;
  http.port = static_cast<int>(port);
  http.loopback = loopback;
  return true;
}

// Members left out keep the values that make an entry neutral: no data_id and an empty key match
// everything, and the scale is 1. The caller's path includes the array index, so a message can
// name one entry among many.
ChannelDisplay parse_display(const ConfigChecker& check, const Json::Value& value,
                             const std::string& path) {
  check.object(value, path);
  check.only_members(value, path, {"data_id", "key", "scale", "unit"});
  ChannelDisplay display;
  if (const auto* v = check.optional(value, "data_id")) {
    // The range is tested on 64 bits, before the cast to 32 would silently wrap a larger number.
    if (!v->isIntegral() || !v->isUInt64() || v->asUInt64() > 4294967295ULL) {
      check.fail(path + ".data_id",
                 "expected an integer 0-4294967295, got " + describe_config_value(*v));
    }
    display.data_id = static_cast<std::uint32_t>(v->asUInt64());
  }
  display.key = check.string(value, "key", path, false);
  if (const auto* v = check.optional(value, "scale")) {
    // The kind is tested first because asDouble throws on a value such as text. A scale of 0 would
    // show every reading as 0.
    if (!v->isNumeric() || v->isBool() || v->asDouble() == 0.0 || !std::isfinite(v->asDouble())) {
      check.fail(path + ".scale",
                 "expected a number other than 0, got " + describe_config_value(*v));
    }
    display.scale = v->asDouble();
  }
  display.unit = check.string(value, "unit", path, false);
  return display;
}

}  // namespace

ChannelDisplay HttpConfig::display_of(std::uint32_t data_id, const std::string& key) const {
  if (key == kOfflineKey) return ChannelDisplay{};
  const auto own = device_display.find(data_id);
  // The device's own entry is chosen by data id alone; its key field is not compared.
  ChannelDisplay found = own == device_display.end() ? ChannelDisplay{} : own->second;
  for (const ChannelDisplay& d : channels) {
    // There is no early exit, so the last match wins even when an earlier one is more specific.
    // The entry is replaced whole, not merged: if {key "t", scale 0.1, unit "C"} is followed by
    // {scale 2}, channel "t" gets scale 2 and no unit.
    if ((!d.data_id || *d.data_id == data_id) && (d.key.empty() || d.key == key)) found = d;
  }
  return found;
}

// Members that are absent leave the defaults of HttpConfig, so an empty object gives a loopback
// listener without login or TLS. device_display is left empty here.
HttpConfig parse_http(const Json::Value& value, const std::string& file_name) {
  const ConfigChecker check(file_name);
  const std::string path = "http";
  check.object(value, path);
  check.only_members(value, path, {"listen", "auth", "tls", "channels"});
  HttpConfig http;
  if (const auto* v = check.optional(value, "listen")) {
    if (!v->isString() || !parse_listen(v->asString(), http)) {
      check.fail(path + ".listen",
                 "expected \"ADDRESS:PORT\" (an IPv4 address, [an IPv6 address] or localhost, and "
                 "a port 0-65535), got " +
                     describe_config_value(*v));
    }
  }
  if (const auto* v = check.optional(value, "auth")) {
    const std::string p = path + ".auth";
    check.object(*v, p);
    check.only_members(*v, p, {"user", "password_file"});
    HttpAuth auth;
    auth.user = check.string(*v, "user", p, true);
    // basic authentication sends "user:password"; a colon in the user would split it wrongly
    if (auth.user.find(':') != std::string::npos) {
      check.fail(p + ".user", "a user name cannot hold a colon, got " +
                                  describe_config_value(Json::Value(auth.user)));
    }
    // Read with string and not with file, so the path stays as written and is not resolved here.
    auth.password_file = check.string(*v, "password_file", p, true);
    http.auth = auth;
  }
  if (const auto* v = check.optional(value, "tls")) {
    const std::string p = path + ".tls";
    check.object(*v, p);
    check.only_members(*v, p, {"cert_file", "key_file"});
    HttpTls tls;
    tls.cert_file = check.string(*v, "cert_file", p, true);
    tls.key_file = check.string(*v, "key_file", p, true);
    http.tls = tls;
  }
  if (const auto* v = check.optional(value, "channels")) {
    const std::string p = path + ".channels";
    if (!v->isArray()) check.fail(p, "expected an array, got " + describe_config_value(*v));
    for (Json::ArrayIndex i = 0; i < v->size(); ++i) {
      // The order of the array is kept because display_of lets later entries win. A fault in the
      // first entry's scale is reported at "http.channels[0].scale".
      http.channels.push_back(parse_display(check, (*v)[i], p + "[" + std::to_string(i) + "]"));
    }
  }
  // Must come after listen, auth and tls have been read, since it weighs them together. When both
  // auth and tls are missing, auth is reported first.
  if (!http.loopback) {
    const std::string where = "listening on " + http.listen + ", not a loopback address, needs ";
    if (!http.auth)
      check.fail(path + ".auth", "missing; " + where + "a login (user, password_file)");
    if (!http.tls) check.fail(path + ".tls", "missing; " + where + "TLS (cert_file, key_file)");
  }
  return http;
}
