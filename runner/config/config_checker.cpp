// The checks every configuration reader makes, with the messages they give.
#include "runner/config/config_checker.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "runner/config/config.h"

// These checks turn JSON values into typed ones, and they end in this throw when a value does not
// fit. A reader normally confirms that it holds an object, refuses stray members, then fetches
// members by name and checks their kind and range. The caller supplies the path text along the
// way, growing it with config_join, so that a message can point at the exact member. The checker
// holds no state except the file name, so the order of checks matters only to which fault is
// reported first.
void ConfigChecker::fail(const std::string& path, const std::string& message) const {
  throw config_error(file_, path, message);
}

void ConfigChecker::only_members(
    const Json::Value& object, const std::string& path, std::initializer_list<const char*> allowed,
    std::initializer_list<std::pair<const char*, std::string>> refused) const {
  // Stops at the first member that is not allowed, so one message comes out even when several
  // members are wrong.
  for (const std::string& name : object.getMemberNames()) {
    bool known = false;
    for (const char* a : allowed) known = known || name == a;
    if (known) continue;
    // Reached only for a name outside allowed, so a name present in both lists is accepted and its
    // special message never shows.
    for (const auto& r : refused) {
      if (name == r.first) fail(config_join(path, name), r.second);
    }
    std::string list;
    for (const char* a : allowed) list += std::string(list.empty() ? "" : ", ") + a;
    fail(config_join(path, name), "unknown member; expected one of " + list);
  }
}

const Json::Value& ConfigChecker::object(const Json::Value& value, const std::string& path) const {
  if (!value.isObject()) fail(path, "expected an object, got " + describe_config_value(value));
  return value;
}

std::string ConfigChecker::string(const Json::Value& value, const std::string& path) const {
  if (!value.isString() || value.asString().empty()) {
    fail(path, "expected a non-empty string, got " + describe_config_value(value));
  }
  // An empty string was refused above, so callers may treat an empty result of the by-name
  // overload as "member absent".
  return value.asString();
}

std::string ConfigChecker::string(const Json::Value& object, const char* name,
                                  const std::string& path, bool required) const {
  // A member that is present goes through the same check as any other string, so "" is an error
  // even when required is false.
  const Json::Value* v = optional(object, name);
  if (v == nullptr) {
    if (required) fail(config_join(path, name), "missing; expected a non-empty string");
    return {};
  }
  return string(*v, config_join(path, name));
}

bool ConfigChecker::boolean(const Json::Value& value, const std::string& path) const {
  if (!value.isBool()) fail(path, "expected true or false, got " + describe_config_value(value));
  return value.asBool();
}

long long ConfigChecker::integer(const Json::Value& value, const std::string& path, long long low,
                                 long long high) const {
  // Both tests come before asInt64, which throws jsoncpp's own exception for a number beyond 64
  // signed bits. Wrong kind, too large and out of range all fall through to the one message below;
  // low and high themselves are accepted.
  if (is_config_integer(value) && value.isInt64()) {
    const long long n = value.asInt64();
    if (n >= low && n <= high) return n;
  }
  fail(path, "expected an integer " + std::to_string(low) + "-" + std::to_string(high) + ", got " +
                 describe_config_value(value));
}

float ConfigChecker::real(const Json::Value& value, const std::string& path) const {
  if (!value.isNumeric() || value.isBool()) {
    fail(path, "expected a number, got " + describe_config_value(value));
  }
  const double d = value.asDouble();
  // Converting a double beyond the float range is undefined behaviour, so 1e39 is refused here,
  // before the cast. Values inside the range may still be rounded to the nearest float.
  if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(FLT_MAX)) {
    fail(path,
         "expected a number within the range of a float, got " + describe_config_value(value));
  }
  return static_cast<float>(d);
}

const Json::Value& ConfigChecker::required(const Json::Value& object, const char* name,
                                           const std::string& path, const std::string& what) const {
  const Json::Value* member = optional(object, name);
  if (member == nullptr) fail(config_join(path, name), "missing; expected " + what);
  // Refers into the caller's document, so it is valid only while that document lives unchanged.
  return *member;
}

const Json::Value* ConfigChecker::optional(const Json::Value& object, const char* name) const {
  // Unlike the non-const operator[], find adds nothing to the object. A member written as null is
  // still found, so it reaches the kind check instead of counting as absent. jsoncpp throws if the
  // value is neither an object nor null, hence the readers' call to object() first.
  return object.find(name, name + std::strlen(name));
}

std::string ConfigChecker::file(const Json::Value& value, const std::string& path) const {
  return resolve_beside(file_, string(value, path));
}

bool is_config_integer(const Json::Value& value) {
  // Looks at the stored type and not at the value: 4800 passes, 4800.0 is stored as a real and
  // does not.
  return value.type() == Json::intValue || value.type() == Json::uintValue;
}

std::string config_join(const std::string& path, const std::string& member) {
  return path.empty() ? member : path + "." + member;
}
