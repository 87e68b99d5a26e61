// A small JSON writer for the web API: members and elements appended to one string in order,
// with the commas placed for the caller, so that a large status is built without a value tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class JsonText {
 public:
  JsonText& begin_object();
  JsonText& end_object();
  JsonText& begin_array();
  JsonText& end_array();
  // The name of the next member, one of the caller's own literals, which need no escape; the
  // value follows.
  JsonText& key(std::string_view name);

  JsonText& string(std::string_view text);
  JsonText& number(std::int64_t value);
  JsonText& number(std::uint64_t value);
  JsonText& number(int value) { return number(static_cast<std::int64_t>(value)); }
  // The shortest text that reads back as the same double; null when not finite.
  JsonText& number(double value);
  // The shortest text that reads back as the same float: a channel's 26.5 stays 26.5.
  JsonText& number(float value);
  JsonText& boolean(bool value);
  JsonText& null();

  template <typename T>
  JsonText& member(std::string_view name, const T& value) {
    key(name);
    return put(value);
  }

  void reserve(std::size_t size) { out_.reserve(size); }
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  JsonText& put(std::string_view v) { return string(v); }
  JsonText& put(const std::string& v) { return string(v); }
  JsonText& put(const char* v) { return string(v); }
  JsonText& put(bool v) { return boolean(v); }
  JsonText& put(double v) { return number(v); }
  JsonText& put(float v) { return number(v); }
  JsonText& put(int v) { return number(v); }
  JsonText& put(long v) { return number(static_cast<std::int64_t>(v)); }
  JsonText& put(long long v) { return number(static_cast<std::int64_t>(v)); }
  JsonText& put(unsigned v) { return number(static_cast<std::uint64_t>(v)); }
  JsonText& put(unsigned long v) { return number(static_cast<std::uint64_t>(v)); }
  JsonText& put(unsigned long long v) { return number(static_cast<std::uint64_t>(v)); }

  void before_value();

  std::string out_;
  std::vector<unsigned char> first_;  // one a container open: 1 while nothing is in it yet
  bool after_key_ = false;
};
