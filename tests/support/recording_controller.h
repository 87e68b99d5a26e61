// A host controller for tests and fuzz bodies: it keeps every call a device makes to its host, in
// order and in a readable form, with the records and threshold checks as they were handed over.
#pragma once

#include <cstddef>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/smd_controller.h"
#include "host/smd_vdevice.h"

namespace test_support {

inline std::string format_float(float value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// One call a device made, in a readable form ("publish 5185 109 false"), with the bytes and the
// address it was given where the call carries a record.
struct RecordedCall {
  std::string text;
  std::vector<unsigned char> bytes;
  const void* address = nullptr;
};

// Keeps the calls of a device in order. Test devices and output captures add their own entries
// (note), so one list shows the whole cycle.
class RecordingController : public SMDController {
 public:
  struct Check {
    std::string key;
    std::string description;
    float value;
    int number;
  };

  std::vector<RecordedCall> calls;
  std::vector<Check> checks;                      // the threshold checks, as asked
  std::map<std::string, bool> ao_report_answers;  // CheckAOReport's result per name; else false
  bool batch_answer = false;
  std::vector<std::vector<rule_value>> batches;    // the rule lists DoBatchCheckThreshold got
  std::vector<std::size_t> rules_pending_at_save;  // the device's pending rules at each save

  void note(const std::string& text) { calls.push_back({text, {}, nullptr}); }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& call : calls) out.push_back(call.text);
    return out;
  }

  // The calls whose text starts with prefix, in order.
  std::vector<RecordedCall> named(const std::string& prefix) const {
    std::vector<RecordedCall> out;
    for (const auto& call : calls) {
      if (call.text.compare(0, prefix.size(), prefix) == 0) out.push_back(call);
    }
    return out;
  }

  // The records published, and saved, in order.
  std::vector<std::vector<unsigned char>> published() const { return records("publish "); }
  std::vector<std::vector<unsigned char>> saved() const { return records("save "); }

  // Forgets what was recorded; the answers stay.
  void clear() {
    calls.clear();
    checks.clear();
    batches.clear();
    rules_pending_at_save.clear();
  }

  int publish(SMDVDevice&, int data_identifier, const unsigned char* data, unsigned int size,
              bool flag) override {
    calls.push_back({"publish " + std::to_string(data_identifier) + " " + std::to_string(size) +
                         (flag ? " true" : " false"),
                     std::vector<unsigned char>(data, data + size), data});
    return 0;
  }

  int save_history(SMDVDevice& device, const unsigned char* data, unsigned int size) override {
    rules_pending_at_save.push_back(device.pending_rules_.size());
    calls.push_back(
        {"save " + std::to_string(size), std::vector<unsigned char>(data, data + size), data});
    return 0;
  }

  int check_threshold(SMDVDevice&, const std::string& key, const std::string& description,
                      float value, int number) override {
    checks.push_back({key, description, value, number});
    note("threshold " + key + " [" + description + "] " + format_float(value) + " " +
         std::to_string(number));
    return 0;
  }

  bool check_ao_report(SMDVDevice&, const std::string& name, float value) override {
    note("ao_report " + name + " " + format_float(value));
    const auto found = ao_report_answers.find(name);
    return found != ao_report_answers.end() && found->second;
  }

  bool batch_check_threshold(SMDVDevice&, const std::vector<rule_value>& rules) override {
    note("batch " + std::to_string(rules.size()));
    batches.push_back(rules);
    return batch_answer;
  }

 private:
  std::vector<std::vector<unsigned char>> records(const std::string& prefix) const {
    std::vector<std::vector<unsigned char>> out;
    for (const auto& call : named(prefix)) out.push_back(call.bytes);
    return out;
  }
};

}  // namespace test_support
