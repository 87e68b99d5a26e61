// The end of a poll cycle: what is published and saved, the order of the host calls and checks,
// the report flag, and what a device without checks of its own does.
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "tests/plugin/test_device.h"

namespace {

using boost::posix_time::second_clock;

// Calls RoundDone directly on devices whose state is set up by hand and reads the recorder's notes
// in the order they were made. A cycle stamps and publishes the record, runs the device's own
// checks and the AO signals, hands the pending rules to the batch check, saves the record and
// clears the rules last. The answers of the AO and batch calls decide the report flag. Because the
// steps share the device's state and run in a fixed order, an exception from the host leaves the
// later ones undone.
rule_value rule(const std::string& id) {
  rule_value r;
  r.rule_id = id;
  r.key = "value_1";
  return r;
}

TEST(RoundDone, CallsTheHostInOrderAndPublishesAndSavesTheSameRecord) {
  TestTQ580 device(77);
  device.number_ = 0;  // one channel keeps the list short
  device.set_words(sample_words());
  // Fills the stamp with a pattern, so the bytes compared below can match only if RoundDone wrote
  // the time itself.
  std::memset(&device.data_.ttime, 0xEE, sizeof device.data_.ttime);
  // The list of names drives the AO reports: ao_a is listed twice and reported twice, and ao_none
  // has no value, so it gets neither a report nor a threshold check.
  device.ao_names_ = {"ao_a", "ao_none", "ao_b", "ao_a"};
  device.ao_values_ = {{"ao_a", 1.5f}, {"ao_b", -2.25f}};
  device.pending_rules_ = {rule("r1"), rule("r2"), rule("r3")};
  // Printed lines go into the same recorder as the host calls, so the list below also fixes where
  // the rvSize line falls: after the AO signals and before the batch check.
  CoutCapture out([&](const std::string& line) { device.recorder->note("line " + line); });

  // The stamp is in whole seconds of local time. Taking the time before and after gives bounds
  // that hold even when the second changes during the call.
  const auto before = second_clock::local_time();
  device.RoundDone();
  const auto after = second_clock::local_time();

  // The whole list is compared, so an extra call fails as well as a missing or misplaced one. For
  // each AO signal the report comes before its threshold check.
  EXPECT_EQ(device.recorder->texts(), (std::vector<std::string>{
                                          "round",
                                          "publish 5185 109 false",
                                          "reset",
                                          "checks",
                                          "threshold value_1 [温度] 0 1",
                                          "ao_report ao_a 1.5",
                                          "threshold ao_a [] 1.5 1",
                                          "ao_report ao_b -2.25",
                                          "threshold ao_b [] -2.25 1",
                                          "ao_report ao_a 1.5",
                                          "threshold ao_a [] 1.5 1",
                                          "line rvSize is 3",
                                          "batch 3",
                                          "save 109",
                                      }));
  EXPECT_TRUE(out.every_line_flushed());
  EXPECT_EQ(out.unterminated(), "");

  const auto published = device.recorder->named("publish");
  const auto saved = device.recorder->named("save");
  ASSERT_EQ(published.size(), 1u);
  ASSERT_EQ(saved.size(), 1u);
  // Both calls get the device's own record, not a copy. The bytes noted at each call are compared
  // too, since equal addresses alone would not show a change made between publishing and saving.
  EXPECT_EQ(published[0].address, &device.data_);
  EXPECT_EQ(saved[0].address, &device.data_);
  EXPECT_EQ(published[0].bytes, saved[0].bytes);
  EXPECT_EQ(published[0].bytes, device.record());

  EXPECT_LE(before, device.last_update_);
  EXPECT_LE(device.last_update_, after);
  EXPECT_EQ(slice(published[0].bytes, 102, 108), stamp_bytes(device.last_update_));
  EXPECT_EQ(slice(published[0].bytes, 4, 101), word_bytes(sample_words()));

  EXPECT_TRUE(device.data_ready_);
  EXPECT_EQ(device.round_state_, 1);
  EXPECT_TRUE(device.pending_rules_.empty());
  EXPECT_EQ(device.recorder->rules_pending_at_save, std::vector<std::size_t>{3});  // cleared last
  ASSERT_EQ(device.recorder->batches.size(), 1u);
  ASSERT_EQ(device.recorder->batches[0].size(), 3u);
  EXPECT_EQ(device.recorder->batches[0][2].rule_id, "r3");
  // A listed name without a value is passed over, not added.
  EXPECT_EQ(device.ao_values_.size(), 2u);
  // count looks without inserting; operator[] would add the very entry this line rules out.
  EXPECT_EQ(device.ao_values_.count("ao_none"), 0u);
}

TEST(RoundDone, WithoutPendingRulesStillRunsTheBatchCheck) {
  TestTQ580 device;
  CoutCapture out;
  device.RoundDone();
  // The line with the number of rules is printed for an empty list too, and the batch check is
  // called with it.
  EXPECT_EQ(out.lines(), std::vector<std::string>{"rvSize is 0"});
  ASSERT_EQ(device.recorder->named("batch").size(), 1u);
  EXPECT_EQ(device.recorder->named("batch")[0].text, "batch 0");
  EXPECT_EQ(device.recorder->named("ao_report").size(), 0u);
}

// The flag after a cycle is true if either AO signal or the batch check asks for a report,
// whatever it was before. The first row starts with true, gets three answers of false and must end
// with false.
TEST(RoundDone, RecomputesTheReportFlagEveryCycle) {
  struct Case {
    const char* what;
    bool before;
    bool first_ao;
    bool second_ao;
    bool batch;
    bool expected;
  };
  const Case cases[] = {
      {"a report left from the previous cycle, all quiet now", true, false, false, false, false},
      {"all quiet", false, false, false, false, false},
      {"the first AO signal asks, the second not", false, true, false, false, true},
      {"only the second AO signal asks", false, false, true, false, true},
      {"only the batch rules ask", false, false, false, true, true},
      {"everything asks", true, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestTQ580 device;
    device.ao_names_ = {"first", "second"};
    device.ao_values_ = {{"first", 1.0f}, {"second", 2.0f}};
    device.recorder->ao_report_answers = {{"first", c.first_ao}, {"second", c.second_ao}};
    device.recorder->batch_answer = c.batch;
    // Set by hand to stand for what the previous cycle left behind.
    device.need_report_ = c.before;
    CoutCapture out;
    device.RoundDone();
    EXPECT_EQ(device.need_report_, c.expected);
    // Every signal with a value is asked, whatever the flag already says.
    EXPECT_EQ(device.recorder->named("ao_report").size(), 2u);
    EXPECT_EQ(device.recorder->named("batch").size(), 1u);
  }
}

// A controller whose batch check fails the way a host operation can.
class FailingBatchController : public RecordingController {
 public:
  bool batch_check_threshold(SMDVDevice& device, const std::vector<rule_value>& rules) override {
    // Notes the call through the base class before throwing, so the recorder still holds it.
    RecordingController::batch_check_threshold(device, rules);
    throw std::runtime_error("batch rules unavailable");
  }
};

// Publishing comes before the batch check and has happened by the time it throws. Saving and
// clearing the rules come after it, so nothing is saved and the pending rule is still there for a
// later cycle.
TEST(RoundDone, AHostFailurePassesOutAndStopsTheCycle) {
  TestTQ580 device;
  auto failing = std::make_shared<FailingBatchController>();
  device.recorder = failing;
  // Init gives the failing controller to the device; the assignment above only changes the test's
  // own handle to it.
  device.Init(failing, 5, Json::Value());
  device.pending_rules_ = {rule("r1")};
  CoutCapture out;
  EXPECT_THROW(device.RoundDone(), std::runtime_error);
  EXPECT_EQ(failing->named("publish").size(), 1u);
  EXPECT_EQ(failing->named("save").size(), 0u);
  EXPECT_EQ(device.pending_rules_.size(), 1u);
}

// The generic layer on its own: a device that adds no checks and no value access.
class PlainDataDevice : public UniDataDevice<TQ580_Data_t, SPModbus, kTq580DataIdentifier> {
 public:
  // The test below calls RoundDone itself, so no response passes through here.
  int process_payload(SPModbus::tab_type, unsigned int) override { return 0; }
};

// With no checks added, three host calls remain: publish, the batch check and save. No threshold
// or AO call appears between them.
TEST(RoundDone, ADeviceWithoutChecksOfItsOwnMakesNoneAndAnswersNoValue) {
  auto recorder = std::make_shared<RecordingController>();
  PlainDataDevice device;
  device.Init(recorder, 3, Json::Value());
  CoutCapture out;
  device.RoundDone();
  EXPECT_EQ(recorder->texts(),
            (std::vector<std::string>{"publish 5185 109 false", "batch 0", "save 109"}));
  // Written as try and catch because the message is compared as well as the type. The value is
  // refused although a cycle has just been completed.
  try {
    device.Get_Value(0, "value_1");
    ADD_FAILURE() << "Get_Value returned a value";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "数据未就绪");
  }
  // The lookup answers null for index 0 as well as for a large one, in line with the empty list of
  // children.
  EXPECT_EQ(device.GetChildVDevice(0), nullptr);
  EXPECT_EQ(device.GetChildVDevice(12345), nullptr);
  EXPECT_TRUE(device.GetAllChildVDevices().empty());
}

}  // namespace
