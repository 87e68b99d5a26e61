// Host-side test doubles for the plug-in's tests: a fake Modbus line, a line-by-line capture of
// std::cout and a JSON helper, beside the recording controller of tests/support.
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "host/json_limits.h"
#include "host/modbus_line.h"
#include "tests/support/recording_controller.h"

// The recording controller comes from tests/support.
using test_support::format_float;
using test_support::RecordingController;

// Replaces std::cout's buffer for its lifetime and splits what is written into lines. A line
// counts as flushed when a flush follows its end of line before more text is written.
class CoutCapture : public std::streambuf {
 public:
  explicit CoutCapture(std::function<void(const std::string&)> on_line = {})
      : on_line_(std::move(on_line)), saved_(std::cout.rdbuf(this)) {}
  ~CoutCapture() override { std::cout.rdbuf(saved_); }
  CoutCapture(const CoutCapture&) = delete;
  CoutCapture& operator=(const CoutCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  // Text written after the last end of line.
  const std::string& unterminated() const { return partial_; }
  bool every_line_flushed() const { return unflushed_ == 0 && !pending_flush_; }

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    put(traits_type::to_char_type(ch));
    return ch;
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    for (std::streamsize k = 0; k < count; ++k) put(text[k]);
    return count;
  }

  int sync() override {
    pending_flush_ = false;
    return 0;
  }

 private:
  void put(char c) {
    if (pending_flush_) {
      ++unflushed_;
      pending_flush_ = false;
    }
    if (c != '\n') {
      partial_ += c;
      return;
    }
    lines_.push_back(partial_);
    partial_.clear();
    pending_flush_ = true;
    if (on_line_) on_line_(lines_.back());
  }

  std::function<void(const std::string&)> on_line_;
  std::streambuf* saved_;
  std::vector<std::string> lines_;
  std::string partial_;
  bool pending_flush_ = false;
  int unflushed_ = 0;
};

// A Modbus line that answers every read from a fixed table of words, or fails as told.
class FakeLine : public ModbusLine {
 public:
  struct Read {
    int slave;
    int address;
    int count;
  };

  LineResult answer{true, ""};
  std::vector<std::uint16_t> words;  // word k answers register address + k; missing words are 0
  std::vector<Read> reads;

  LineResult read_holding_registers(int slave, int address, int count,
                                    std::uint16_t* out) override {
    reads.push_back({slave, address, count});
    if (answer.ok) {
      for (int k = 0; k < count; ++k) {
        out[k] = static_cast<std::size_t>(k) < words.size() ? words[static_cast<std::size_t>(k)] : 0;
      }
    }
    return answer;
  }
};

// A settings document from JSON text, read the way the host reads users' files.
inline Json::Value parse_json(const std::string& text) {
  const auto builder = strict_json_reader();
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    throw std::invalid_argument("bad test document: " + errors + " in " + text);
  }
  return value;
}

// 49 distinct register words, with the extremes 0, 0xFFFF and 0x8000 in the first three.
inline std::vector<std::uint16_t> sample_words(std::uint16_t seed = 0) {
  std::vector<std::uint16_t> words(49);
  words[0] = 0;
  words[1] = 0xFFFF;
  words[2] = 0x8000;
  for (std::size_t k = 3; k < words.size(); ++k) {
    words[k] = static_cast<std::uint16_t>(seed + 0x0101 * k + 7);
  }
  return words;
}
