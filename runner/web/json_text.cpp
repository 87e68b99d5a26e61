// The JSON writer's commas and number forms: numbers in their shortest exact form; strings are
// escaped as every JSON string smdhost writes is.
#include "runner/web/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "runner/output/safe_text.h"

// Settles the comma before a key or value. For {"a":1,"b":2}, key a finds the flag at 1 and clears
// it, the 1 after it takes the after_key_ path, and key b finds 0 and writes the comma. At the top
// level first_ is empty and nothing is written.
void JsonText::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (first_.back() == 0) out_ += ',';
    first_.back() = 0;
  }
}

JsonText& JsonText::begin_object() {
  before_value();
  out_ += '{';
  // Pushed after before_value, which must mark the enclosing container as no longer empty, not
  // this new one.
  first_.push_back(1);
  return *this;
}

JsonText& JsonText::end_object() {
  out_ += '}';
  // Needs an open container, since popping an empty vector is undefined. The outer container's
  // flag is back on top.
  first_.pop_back();
  return *this;
}

JsonText& JsonText::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(1);
  return *this;
}

JsonText& JsonText::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JsonText& JsonText::key(std::string_view name) {
  before_value();
  out_ += '"';
  out_.append(name);
  out_ += "\":";
  after_key_ = true;
  return *this;
}

JsonText& JsonText::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}

JsonText& JsonText::number(std::int64_t value) {
  before_value();
  // The longest 64-bit values take 20 characters, so to_chars cannot run out of room.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  return *this;
}

JsonText& JsonText::number(std::uint64_t value) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  return *this;
}

JsonText& JsonText::number(double value) {
  // Tested before before_value because null() calls that itself; a second call would put a stray
  // comma ahead of the null.
  if (!std::isfinite(value)) return null();
  before_value();
  char buf[32];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  return *this;
}

JsonText& JsonText::number(float value) {
  if (!std::isfinite(value)) return null();
  before_value();
  // Kept as a float: 0.1f gives 0.1, where widening to double would give 0.10000000149011612.
  char buf[32];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  return *this;
}

JsonText& JsonText::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonText& JsonText::null() {
  before_value();
  out_ += "null";
  return *this;
}
