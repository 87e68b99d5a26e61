// Threshold alarm tracking: which checks raise or clear an alarm, and that only changes are told.
#include "runner/alarm_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Levels = std::map<std::string, int>;
using Thresholds = std::map<std::string, float>;

const std::string kKey = "value_1";
const std::string kDescription = "温度";

// What one check should report: nothing, or a raise/clear at a level and threshold.
struct Expect {
  bool change = false;
  bool raised = false;
  int level = 0;
  float threshold = 0.0f;
};
constexpr Expect kNothing{};
constexpr Expect raised(int level, float threshold) { return {true, true, level, threshold}; }
constexpr Expect cleared(int level, float threshold) { return {true, false, level, threshold}; }

struct Step {
  float value;
  Levels levels;
  Thresholds thresholds;
  Expect expect;
};

struct Scenario {
  const char* name;
  std::map<std::string, ActiveAlarm> restored;
  std::vector<Step> steps;
};

const Levels kLevel1{{kKey, 1}};
const Thresholds kAt30{{kKey, 30.0f}};

const Scenario kScenarios[] = {
    {"RaisesOnceClearsAtTheThreshold",
     {},
     {{25.0f, kLevel1, kAt30, kNothing},
      {30.5f, kLevel1, kAt30, raised(1, 30.0f)},
      {40.0f, kLevel1, kAt30, kNothing},
      {30.0f, kLevel1, kAt30, cleared(1, 30.0f)},
      {29.0f, kLevel1, kAt30, kNothing},
      {31.0f, kLevel1, kAt30, raised(1, 30.0f)}}},
    {"LevelZeroOrMissingIsNeverChecked",
     {},
     {{99.0f, {{kKey, 0}}, kAt30, kNothing},
      {99.0f, {{kKey, -2}}, kAt30, kNothing},
      {99.0f, {}, kAt30, kNothing},
      {99.0f, {{"value_2", 1}}, kAt30, kNothing}}},
    {"LosingTheLevelClearsARunningAlarm",
     {},
     {{50.0f, {{kKey, 2}}, kAt30, raised(2, 30.0f)},
      {50.0f, {{kKey, 0}}, kAt30, cleared(2, 30.0f)},
      {50.0f, {{kKey, 2}}, kAt30, raised(2, 30.0f)},
      {50.0f, {}, {}, cleared(2, 30.0f)}}},
    {"NoThresholdMeansZero",
     {},
     {{0.0f, kLevel1, {}, kNothing},
      {0.5f, kLevel1, {{"value_2", 100.0f}}, raised(1, 0.0f)},
      {-1.0f, kLevel1, {}, cleared(1, 0.0f)}}},
    {"LevelChangeWhileInAlarmRaisesAtTheNewLevel",
     {},
     {{40.0f, kLevel1, kAt30, raised(1, 30.0f)},
      {40.0f, {{kKey, 3}}, kAt30, raised(3, 30.0f)},
      {41.0f, {{kKey, 3}}, kAt30, kNothing},
      {20.0f, {{kKey, 3}}, kAt30, cleared(3, 30.0f)},
      {20.0f, {{kKey, 2}}, kAt30, kNothing}}},
    {"ThresholdRaisedAboveTheValueClears",
     {},
     {{40.0f, kLevel1, kAt30, raised(1, 30.0f)},
      {40.0f, kLevel1, {{kKey, 35.0f}}, kNothing},
      {40.0f, kLevel1, {{kKey, 45.0f}}, cleared(1, 45.0f)}}},
    {"NotANumberIsNotAbove",
     {},
     {{40.0f, kLevel1, kAt30, raised(1, 30.0f)},
      {std::numeric_limits<float>::quiet_NaN(), kLevel1, kAt30, cleared(1, 30.0f)}}},
    {"RestoredAlarmStillAboveTellsNothing",
     {{kKey, {1, 30.0f}}},
     {{45.0f, kLevel1, kAt30, kNothing}, {10.0f, kLevel1, kAt30, cleared(1, 30.0f)}}},
    {"RestoredAlarmBackBelowIsCleared",
     {{kKey, {2, 30.0f}}},
     {{10.0f, {{kKey, 2}}, kAt30, cleared(2, 30.0f)}}},
    {"RestoredAlarmWhoseLevelWasRemovedIsCleared",
     {{kKey, {2, 30.0f}}},
     {{45.0f, {}, {}, cleared(2, 30.0f)}}},
    {"RestoredAlarmAtAnotherLevelIsRaisedAnew",
     {{kKey, {1, 30.0f}}},
     {{45.0f, {{kKey, 2}}, kAt30, raised(2, 30.0f)}}},
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class AlarmScenario : public testing::TestWithParam<Scenario> {};

TEST_P(AlarmScenario, ReportsOnlyTheChanges) {
  const Scenario& scenario = GetParam();
  AlarmTracker tracker;
  tracker.restore(scenario.restored);
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    const Step& step = scenario.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ", value " + std::to_string(step.value));
    const std::optional<AlarmChange> change =
        tracker.check(kKey, kDescription, step.value, step.levels, step.thresholds);
    ASSERT_EQ(change.has_value(), step.expect.change);
    const auto active = tracker.active().find(kKey);
    if (!change) continue;
    EXPECT_EQ(change->key, kKey);
    EXPECT_EQ(change->description, kDescription);
    if (std::isnan(step.value)) {
      EXPECT_TRUE(std::isnan(change->value));
    } else {
      EXPECT_EQ(change->value, step.value);
    }
    EXPECT_EQ(change->raised, step.expect.raised);
    EXPECT_EQ(change->level, step.expect.level);
    EXPECT_EQ(change->threshold, step.expect.threshold);
    // The tracker's own view must agree with what it reported.
    if (change->raised) {
      ASSERT_NE(active, tracker.active().end());
      EXPECT_EQ(active->second.level, step.expect.level);
      EXPECT_EQ(active->second.threshold, step.expect.threshold);
    } else {
      EXPECT_EQ(active, tracker.active().end());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AlarmTracker, AlarmScenario, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& param) {
                           return std::string(param.param.name);
                         });

TEST(AlarmTracker, KeysAreTrackedApart) {
  const Levels levels{{"value_1", 1}, {"value_2", 2}};
  const Thresholds thresholds{{"value_1", 30.0f}, {"value_2", 50.0f}};
  AlarmTracker tracker;
  ASSERT_TRUE(tracker.check("value_1", kDescription, 40.0f, levels, thresholds));
  // The second key is below its own threshold, though above the first key's.
  EXPECT_FALSE(tracker.check("value_2", kDescription, 40.0f, levels, thresholds));
  const auto second = tracker.check("value_2", kDescription, 60.0f, levels, thresholds);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->level, 2);
  const auto cleared_first = tracker.check("value_1", kDescription, 10.0f, levels, thresholds);
  ASSERT_TRUE(cleared_first);
  EXPECT_EQ(cleared_first->key, "value_1");
  EXPECT_FALSE(cleared_first->raised);
  ASSERT_EQ(tracker.active().size(), 1u);
  EXPECT_EQ(tracker.active().count("value_2"), 1u);
}

TEST(AlarmTracker, RestoreReplacesTheActiveAlarms) {
  AlarmTracker tracker;
  ASSERT_TRUE(tracker.check(kKey, kDescription, 40.0f, kLevel1, kAt30));
  tracker.restore({{"value_2", {1, 5.0f}}});
  EXPECT_EQ(tracker.active().count(kKey), 0u);
  // value_1 is no longer known to be in alarm, so being above raises it again.
  EXPECT_TRUE(tracker.check(kKey, kDescription, 40.0f, kLevel1, kAt30));
}

}  // namespace
