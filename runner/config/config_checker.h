// Checking one configuration document against its schema: the value kinds, the ranges and the
// members an object may have; every failure throws the finished message naming the file and the
// member's path. Shared by the readers of the lines and devices, of "http" and of "mqtt".
#pragma once

#include <json/value.h>

#include <initializer_list>
#include <string>
#include <utility>

class ConfigChecker {
 public:
  explicit ConfigChecker(const std::string& file_name) : file_(file_name) {}

  [[noreturn]] void fail(const std::string& path, const std::string& message) const;

  // Every member of the object is one of allowed; a member of refused gets its own message.
  void only_members(const Json::Value& object, const std::string& path,
                    std::initializer_list<const char*> allowed,
                    std::initializer_list<std::pair<const char*, std::string>> refused = {}) const;
  const Json::Value& object(const Json::Value& value, const std::string& path) const;
  std::string string(const Json::Value& value, const std::string& path) const;
  // The string member name of object; absent, empty unless required.
  std::string string(const Json::Value& object, const char* name, const std::string& path,
                     bool required) const;
  bool boolean(const Json::Value& value, const std::string& path) const;
  long long integer(const Json::Value& value, const std::string& path, long long low,
                    long long high) const;
  float real(const Json::Value& value, const std::string& path) const;
  // A member that must be there.
  const Json::Value& required(const Json::Value& object, const char* name, const std::string& path,
                              const std::string& what) const;
  const Json::Value* optional(const Json::Value& object, const char* name) const;
  // A path named in the configuration, as smdhost opens it (relative to the file's directory).
  std::string file(const Json::Value& value, const std::string& path) const;

 private:
  const std::string& file_;
};

// Written as an integer: jsoncpp takes 4800.0 for an integral value too.
bool is_config_integer(const Json::Value& value);
// "path.member", or the member alone at the top.
std::string config_join(const std::string& path, const std::string& member);
