// Threshold alarm tracking: which checks raise or clear an alarm under each key's hysteresis and
// raise and clear counts, what a restored state goes on with, and that only changes are told.
#include "runner/device/alarm_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Has to be defined above kScenarios: the restored states in that table copy this string during
// dynamic initialization, which runs in order of definition within one source file.
const std::string kKey = "value_1";
const std::string kDescription = "温度";
// Each ordered comparison with NaN is false, so such a reading is not above a threshold: it can
// end a standing alarm or break a raise count.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// What one check should report: nothing, or a raise/clear at a level and threshold.
struct Expect {
  // When this is false the test compares none of the three fields below, so their defaults carry
  // no meaning.
  bool change = false;
  bool raised = false;
  int level = 0;
  float threshold = 0.0f;
};
constexpr Expect kNothing{};
constexpr Expect raised(int level, float threshold) { return {true, true, level, threshold}; }
// The level and threshold expected here are those in the report, not always those of the check. An
// alarm raised at level 2 over 30.0 and then checked with level 0 and threshold 0.0 reports
// cleared(2, 30.0f); if the level stays and the threshold moves from 30.0 to 45.0, the clear
// carries 45.0.
constexpr Expect cleared(int level, float threshold) { return {true, false, level, threshold}; }

// The arguments of one check() call and what must come of it. Level and threshold are given anew
// at each step, so a scenario can change them while an alarm stands.
struct Step {
  float value;
  // Zero or below turns checking off: 99.0 against 30.0 reports nothing, and an alarm already
  // standing is cleared. Another positive level during an alarm reports a raise again, even at
  // 298.0 against 300.0 with a hysteresis of 5.
  int level;
  float threshold;
  Expect expect;
  // Counts toward a raise while no alarm stands and toward a clear while one does. Steps that
  // leave it out still assert that the count is 0.
  int pending = 0;  // the count toward the next change after the check
};

// The steps share one tracker, so each depends on the state left by those before it; inserting or
// reordering steps changes what the later ones must expect.
struct Scenario {
  const char* name;
  AlarmRule rule;
  // Two maps: standing alarms by key, as {level, threshold}, then unfinished counts by key. {}
  // starts with neither.
  AlarmState restored;
  std::vector<Step> steps;
};

constexpr AlarmRule kDefaults{};
// The members are hysteresis, checks to raise, checks to clear. The margin applies only to
// clearing: with 5.0 and a threshold of 300.0, an alarm holds at 295.5 and clears at 295.0.
constexpr AlarmRule hysteresis(float h) { return {h, 1, 1}; }
constexpr AlarmRule after(int raise, int clear) { return {0.0f, raise, clear}; }

// To trace a row, take ReadmesWorkedExample with {10.0f, 1, 2} and threshold 300: 315 raises at
// once, 296 is still over 290 and holds, 288 counts 1, 302 resets the count, 290 counts 1 because
// the limit itself is included, and 285 is the second in a row and clears.
const Scenario kScenarios[] = {
    // The defaults: what a threshold did before these options existed.
    {"RaisesOnceClearsAtTheThreshold",
     kDefaults,
     {},
     {{25.0f, 1, 30.0f, kNothing},
      {30.5f, 1, 30.0f, raised(1, 30.0f)},
      {40.0f, 1, 30.0f, kNothing},
      {30.0f, 1, 30.0f, cleared(1, 30.0f)},
      {29.0f, 1, 30.0f, kNothing},
      {31.0f, 1, 30.0f, raised(1, 30.0f)}}},
    {"LevelZeroOrBelowIsNeverChecked",
     kDefaults,
     {},
     {{99.0f, 0, 30.0f, kNothing}, {99.0f, -2, 30.0f, kNothing}}},
    {"LosingTheLevelClearsARunningAlarm",
     kDefaults,
     {},
     {{50.0f, 2, 30.0f, raised(2, 30.0f)},
      {50.0f, 0, 30.0f, cleared(2, 30.0f)},
      {50.0f, 2, 30.0f, raised(2, 30.0f)},
      {50.0f, 0, 0.0f, cleared(2, 30.0f)}}},
    {"LevelChangeWhileInAlarmRaisesAtTheNewLevel",
     kDefaults,
     {},
     {{40.0f, 1, 30.0f, raised(1, 30.0f)},
      {40.0f, 3, 30.0f, raised(3, 30.0f)},
      {41.0f, 3, 30.0f, kNothing},
      {20.0f, 3, 30.0f, cleared(3, 30.0f)},
      {20.0f, 2, 30.0f, kNothing}}},
    {"ThresholdRaisedAboveTheValueClears",
     kDefaults,
     {},
     {{40.0f, 1, 30.0f, raised(1, 30.0f)},
      {40.0f, 1, 35.0f, kNothing},
      {40.0f, 1, 45.0f, cleared(1, 45.0f)}}},
    // The threshold itself is not above it: a value equal to it raises nothing, the next float
    // up raises.
    {"AValueAtTheThresholdIsNotAbove",
     kDefaults,
     {},
     {{30.0f, 1, 30.0f, kNothing},
      {30.0f, 1, 30.0f, kNothing},
      {std::nextafter(30.0f, 31.0f), 1, 30.0f, raised(1, 30.0f)}}},
    {"NotANumberIsNotAbove",
     kDefaults,
     {},
     {{40.0f, 1, 30.0f, raised(1, 30.0f)}, {kNaN, 1, 30.0f, cleared(1, 30.0f)}}},

    // Hysteresis: a value hovering at the threshold raises once.
    {"HysteresisHoldsAValueHoveringAtTheThreshold",
     hysteresis(5.0f),
     {},
     {{299.0f, 2, 300.0f, kNothing},
      {301.0f, 2, 300.0f, raised(2, 300.0f)},
      {299.0f, 2, 300.0f, kNothing},
      {301.0f, 2, 300.0f, kNothing},
      {295.5f, 2, 300.0f, kNothing},
      {295.0f, 2, 300.0f, cleared(2, 300.0f)},
      {299.0f, 2, 300.0f, kNothing},
      {301.0f, 2, 300.0f, raised(2, 300.0f)}}},
    {"HysteresisDoesNotDelayTheRaise",
     hysteresis(5.0f),
     {},
     {{296.0f, 2, 300.0f, kNothing},
      {300.0f, 2, 300.0f, kNothing},
      {300.5f, 2, 300.0f, raised(2, 300.0f)}}},
    {"HysteresisStillClearsWhenTheLevelGoes",
     hysteresis(5.0f),
     {},
     {{301.0f, 2, 300.0f, raised(2, 300.0f)}, {298.0f, 0, 300.0f, cleared(2, 300.0f)}}},
    {"LevelChangeInsideTheHysteresisRaisesAtTheNewLevel",
     hysteresis(5.0f),
     {},
     {{301.0f, 2, 300.0f, raised(2, 300.0f)}, {298.0f, 3, 300.0f, raised(3, 300.0f)}}},

    // Raise and clear counts: consecutive checks, and any break starts the count again.
    {"RaiseAfterThreeIgnoresAShorterSpike",
     after(3, 1),
     {},
     {{320.0f, 1, 300.0f, kNothing, 1},
      {320.0f, 1, 300.0f, kNothing, 2},
      {250.0f, 1, 300.0f, kNothing, 0},
      {320.0f, 1, 300.0f, kNothing, 1},
      {320.0f, 1, 300.0f, kNothing, 2},
      {320.0f, 1, 300.0f, raised(1, 300.0f), 0},
      {320.0f, 1, 300.0f, kNothing, 0},
      {250.0f, 1, 300.0f, cleared(1, 300.0f), 0}}},
    {"ClearAfterTwoIgnoresOneDip",
     after(1, 2),
     {},
     {{320.0f, 1, 300.0f, raised(1, 300.0f), 0},
      {250.0f, 1, 300.0f, kNothing, 1},
      {320.0f, 1, 300.0f, kNothing, 0},
      {250.0f, 1, 300.0f, kNothing, 1},
      {250.0f, 1, 300.0f, cleared(1, 300.0f), 0},
      {250.0f, 1, 300.0f, kNothing, 0}}},
    {"RaiseAfterTwoRaisesAtTheSecondCheckAndAValueAtTheThresholdBreaksTheCount",
     after(2, 1),
     {},
     {{301.0f, 1, 300.0f, kNothing, 1},
      {300.0f, 1, 300.0f, kNothing, 0},
      {301.0f, 1, 300.0f, kNothing, 1},
      {301.0f, 1, 300.0f, raised(1, 300.0f), 0}}},
    {"NotANumberNeverCountsTowardARaise",
     after(2, 1),
     {},
     {{320.0f, 1, 300.0f, kNothing, 1},
      {kNaN, 1, 300.0f, kNothing, 0},
      {320.0f, 1, 300.0f, kNothing, 1},
      {320.0f, 1, 300.0f, raised(1, 300.0f), 0}}},
    {"LosingTheLevelDropsTheCount",
     after(2, 1),
     {},
     {{320.0f, 1, 300.0f, kNothing, 1},
      {320.0f, 0, 300.0f, kNothing, 0},
      {320.0f, 1, 300.0f, kNothing, 1}}},
    {"ClearCountAndHysteresisTogether",
     {5.0f, 1, 2},
     {},
     {{301.0f, 1, 300.0f, raised(1, 300.0f), 0},
      {296.0f, 1, 300.0f, kNothing, 0},
      {295.0f, 1, 300.0f, kNothing, 1},
      {297.0f, 1, 300.0f, kNothing, 0},
      {290.0f, 1, 300.0f, kNothing, 1},
      {290.0f, 1, 300.0f, cleared(1, 300.0f), 0}}},

    {"ReadmesWorkedExample",
     {10.0f, 1, 2},
     {},
     {{295.0f, 2, 300.0f, kNothing, 0},
      {315.0f, 2, 300.0f, raised(2, 300.0f), 0},
      {296.0f, 2, 300.0f, kNothing, 0},
      {288.0f, 2, 300.0f, kNothing, 1},
      {302.0f, 2, 300.0f, kNothing, 0},
      {290.0f, 2, 300.0f, kNothing, 1},
      {285.0f, 2, 300.0f, cleared(2, 300.0f), 0}}},

    // A restored state: standing alarms are not told again, counts go on where they were.
    {"RestoredAlarmStillAboveTellsNothing",
     kDefaults,
     {{{kKey, {1, 30.0f}}}, {}},
     {{45.0f, 1, 30.0f, kNothing}, {10.0f, 1, 30.0f, cleared(1, 30.0f)}}},
    {"RestoredAlarmWhoseLevelWasRemovedIsCleared",
     kDefaults,
     {{{kKey, {2, 30.0f}}}, {}},
     {{45.0f, 0, 0.0f, cleared(2, 30.0f)}}},
    {"RestoredAlarmAtAnotherLevelIsRaisedAnew",
     kDefaults,
     {{{kKey, {1, 30.0f}}}, {}},
     {{45.0f, 2, 30.0f, raised(2, 30.0f)}}},
    {"RestoredRaiseCountGoesOn",
     after(3, 1),
     {{}, {{kKey, 2}}},
     {{320.0f, 1, 300.0f, raised(1, 300.0f), 0}}},
    {"RestoredClearCountGoesOn",
     after(1, 3),
     {{{kKey, {1, 300.0f}}}, {{kKey, 2}}},
     {{250.0f, 1, 300.0f, cleared(1, 300.0f), 0}}},
    {"RestoredCountBrokenByTheFirstCheck",
     after(3, 1),
     {{}, {{kKey, 2}}},
     {{250.0f, 1, 300.0f, kNothing, 0}, {320.0f, 1, 300.0f, kNothing, 1}}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Scenario; without it a failure would print the parameter as raw bytes.
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class AlarmScenario : public testing::TestWithParam<Scenario> {};

TEST_P(AlarmScenario, ReportsOnlyTheChanges) {
  const Scenario& scenario = GetParam();
  // The rule is registered for kKey alone, the one key these scenarios check.
  AlarmTracker tracker({{kKey, scenario.rule}});
  tracker.restore(scenario.restored);
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    const Step& step = scenario.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ", value " + std::to_string(step.value));
    const std::optional<AlarmChange> change =
        tracker.check(kKey, kDescription, step.value, step.level, step.threshold);
    // Fatal, because later steps build on this state and the code below dereferences the optional.
    ASSERT_EQ(change.has_value(), step.expect.change);
    // Checked before the quiet steps are skipped, since most counting happens on steps that report
    // nothing.
    EXPECT_EQ(tracker.pending(kKey), step.pending);
    // pending() gives 0 for a key that has no entry, so only looking in the map itself shows that
    // no zero was stored.
    EXPECT_EQ(tracker.state().pending.count(kKey), step.pending == 0 ? 0u : 1u)
        << "a count of 0 is left out of the state the history keeps";
    const auto& active = tracker.state().active;
    const auto standing = active.find(kKey);
    if (!change) continue;
    EXPECT_EQ(change->key, kKey);
    EXPECT_EQ(change->description, kDescription);
    // NaN is unequal to itself, so EXPECT_EQ would fail even when the value was passed on
    // correctly.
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
      // Fatal, since the next two lines dereference the iterator.
      ASSERT_NE(standing, active.end());
      EXPECT_EQ(standing->second.level, step.expect.level);
      EXPECT_EQ(standing->second.threshold, step.expect.threshold);
    } else {
      EXPECT_EQ(standing, active.end());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AlarmTracker, AlarmScenario, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& param) {
                           // Becomes part of the test name, so scenario names must be unique and
                           // use only letters, digits and underscores.
                           return std::string(param.param.name);
                         });

TEST(AlarmTracker, KeysAreTrackedApartWithTheirOwnRules) {
  // value_1 gets no rule here and so follows the defaults, raising at its first check above the
  // threshold.
  AlarmTracker tracker({{"value_2", after(2, 1)}});
  ASSERT_TRUE(tracker.check("value_1", kDescription, 40.0f, 1, 30.0f));
  // The second key is below its own threshold, though above the first key's.
  EXPECT_FALSE(tracker.check("value_2", kDescription, 40.0f, 2, 50.0f));
  EXPECT_FALSE(tracker.check("value_2", kDescription, 60.0f, 2, 50.0f)) << "it needs two checks";
  // The count of 1 now held for value_2 must not show up under value_1.
  EXPECT_EQ(tracker.pending("value_1"), 0);
  const auto second = tracker.check("value_2", kDescription, 60.0f, 2, 50.0f);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->level, 2);
  const auto cleared_first = tracker.check("value_1", kDescription, 10.0f, 1, 30.0f);
  ASSERT_TRUE(cleared_first);
  EXPECT_EQ(cleared_first->key, "value_1");
  EXPECT_FALSE(cleared_first->raised);
  EXPECT_FALSE(tracker.active("value_1"));
  EXPECT_TRUE(tracker.active("value_2"));
}

TEST(AlarmTracker, RestoreReplacesTheState) {
  AlarmTracker tracker({{"value_2", after(3, 1)}});
  ASSERT_TRUE(tracker.check(kKey, kDescription, 40.0f, 1, 30.0f));
  // Leaves a count of 1 out of 3, so that restore() has both a standing alarm and an unfinished
  // count to drop.
  ASSERT_FALSE(tracker.check("value_2", kDescription, 40.0f, 1, 30.0f));
  // The new state names only a third key, so whatever remained for the first two would have
  // survived from before.
  tracker.restore({{{"value_3", {1, 5.0f}}}, {}});
  EXPECT_FALSE(tracker.active(kKey));
  EXPECT_EQ(tracker.pending("value_2"), 0);
  // value_1 is no longer known to be in alarm, so being above raises it again.
  EXPECT_TRUE(tracker.check(kKey, kDescription, 40.0f, 1, 30.0f));
}

}  // namespace
