// A host controller for tests and fuzz bodies that records every call a device makes to it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/smd_controller.h"
#include "host/smd_vdevice.h"

namespace test_support {

// A value as a stream writes it by default (six significant digits).
inline std::string format_float(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
  return text;
}

// One call a device made, in a readable form ("publish 5185 109 false"), with the bytes and the
// address it was given where the call carries a record.
struct RecordedCall {
  std::string text;
  std::vector<unsigned char> bytes;
  const void* address = nullptr;
};

// Keeps the calls of a device in order, in a readable form, with the records and threshold checks
// as they were handed over. Test devices and output captures add their own entries (note), so one
// list shows the whole cycle. A call's readable form is made only when it is read, so that a fuzz
// body that checks the records and checks alone does not pay for it.
class RecordingController : public SMDController {
 public:
  struct Check {
    std::string key;
    std::string description;
    float value;
    int number;
  };

  std::vector<Check> checks;                      // the threshold checks, as asked
  std::map<std::string, bool> ao_report_answers;  // CheckAOReport's result per name; else false
  bool batch_answer = false;
  std::vector<std::vector<rule_value>> batches;    // the rule lists DoBatchCheckThreshold got
  std::vector<std::size_t> rules_pending_at_save;  // the device's pending rules at each save

  void note(const std::string& text) { add(Kind::note).text = text; }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Call& call : calls_) out.push_back(readable(call).text);
    return out;
  }

  // The calls whose readable form starts with prefix, in order.
  std::vector<RecordedCall> named(const std::string& prefix) const {
    std::vector<RecordedCall> out;
    for (const Call& call : calls_) {
      RecordedCall recorded = readable(call);
      if (recorded.text.compare(0, prefix.size(), prefix) == 0) out.push_back(std::move(recorded));
    }
    return out;
  }

  // The records published, the data ids they went under, and the records saved, in order.
  std::vector<std::vector<unsigned char>> published() const { return records(Kind::publish); }
  std::vector<long> published_ids() const {
    std::vector<long> out;
    for (const Call& call : calls_) {
      if (call.kind == Kind::publish) out.push_back(call.number);
    }
    return out;
  }
  std::vector<std::vector<unsigned char>> saved() const { return records(Kind::save); }

  // Forgets what was recorded; the answers stay.
  void clear() {
    calls_.clear();
    checks.clear();
    batches.clear();
    rules_pending_at_save.clear();
  }

  int publish(SMDVDevice&, int data_identifier, const unsigned char* data, unsigned int size,
              bool flag) override {
    Call& call = add(Kind::publish);
    call.number = data_identifier;
    call.flag = flag;
    call.bytes.assign(data, data + size);
    call.address = data;
    return 0;
  }

  int save_history(SMDVDevice& device, const unsigned char* data, unsigned int size) override {
    rules_pending_at_save.push_back(device.pending_rules_.size());
    Call& call = add(Kind::save);
    call.bytes.assign(data, data + size);
    call.address = data;
    return 0;
  }

  int check_threshold(SMDVDevice&, const std::string& key, const std::string& description,
                      float value, int number) override {
    checks.push_back({key, description, value, number});
    add(Kind::check).number = static_cast<long>(checks.size() - 1);
    return 0;
  }

  bool check_ao_report(SMDVDevice&, const std::string& name, float value) override {
    Call& call = add(Kind::ao_report);
    call.text = name;
    call.value = value;
    const auto found = ao_report_answers.find(name);
    return found != ao_report_answers.end() && found->second;
  }

  bool batch_check_threshold(SMDVDevice&, const std::vector<rule_value>& rules) override {
    add(Kind::batch).number = static_cast<long>(rules.size());
    batches.push_back(rules);
    return batch_answer;
  }

 private:
  enum class Kind { note, publish, save, check, ao_report, batch };

  // A call as it came.
  struct Call {
    Kind kind = Kind::note;
    std::string text;   // a note's text, an AO signal's name
    long number = 0;    // the data id published under, a check's place in checks, a batch's size
    float value = 0;    // an AO signal's value
    bool flag = false;  // publish's flag
    std::vector<unsigned char> bytes;
    const void* address = nullptr;
  };

  Call& add(Kind kind) {
    calls_.emplace_back();
    calls_.back().kind = kind;
    return calls_.back();
  }

  // "publish 5185 109 false", "save 109", "threshold value_1 [温度] 250 1", "ao_report a 1.5",
  // "batch 3", or a note as it was given.
  RecordedCall readable(const Call& call) const {
    switch (call.kind) {
      case Kind::publish:
        return {"publish " + std::to_string(call.number) + " " + std::to_string(call.bytes.size()) +
                    (call.flag ? " true" : " false"),
                call.bytes, call.address};
      case Kind::save:
        return {"save " + std::to_string(call.bytes.size()), call.bytes, call.address};
      case Kind::check: {
        const Check& check = checks[static_cast<std::size_t>(call.number)];
        return {"threshold " + check.key + " [" + check.description + "] " +
                    format_float(check.value) + " " + std::to_string(check.number),
                {},
                nullptr};
      }
      case Kind::ao_report:
        return {"ao_report " + call.text + " " + format_float(call.value), {}, nullptr};
      case Kind::batch:
        return {"batch " + std::to_string(call.number), {}, nullptr};
      case Kind::note:
        break;
    }
    return {call.text, {}, nullptr};
  }

  std::vector<std::vector<unsigned char>> records(Kind kind) const {
    std::vector<std::vector<unsigned char>> out;
    for (const Call& call : calls_) {
      if (call.kind == kind) out.push_back(call.bytes);
    }
    return out;
  }

  std::vector<Call> calls_;
};

}  // namespace test_support
