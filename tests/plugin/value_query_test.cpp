// Value queries on a tq580 device: never a value, always an out_of_range that says why, from
// whether data is ready and how old it is.
#include <climits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "tests/plugin/test_device.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::second_clock;
using boost::posix_time::seconds;

const std::pair<unsigned int, std::string> kQueries[] = {
    {0, ""}, {1, "value_1"}, {5, "x"}, {UINT_MAX, "数据"}};

// The message Get_Value fails with, or a note that it returned or threw something else.
std::string failure_of(const VDeviceInterface& device, unsigned int index, const std::string& name) {
  try {
    const float value = device.Get_Value(index, name);
    return "returned " + format_float(value);
  } catch (const std::out_of_range& e) {
    return e.what();
  } catch (...) {
    return "threw something other than out_of_range";
  }
}

// The message for data of the given age. The age is measured against the clock, which may tick
// between setting last_update_ and the query; a query that straddled a tick is asked again.
std::string failure_at_age(TestTQ580& device, long age_seconds, unsigned int index,
                           const std::string& name) {
  for (;;) {
    const ptime now = second_clock::local_time();
    device.last_update_ = now - seconds(age_seconds);
    std::string message = failure_of(device, index, name);
    if (second_clock::local_time() == now) return message;
  }
}

TEST(ValueQuery, BeforeAnyDataItIsNotReadyWhateverTheAgeOrIndex) {
  TestTQ580 device;
  for (const auto& [index, name] : kQueries) {
    EXPECT_EQ(failure_of(device, index, name), "数据未就绪");
  }
  // Readiness is decided first: an old time stamp does not turn it into a timeout.
  device.last_update_ = second_clock::local_time() - seconds(3600);
  EXPECT_EQ(failure_of(device, 1, "value_1"), "数据未就绪");
}

TEST(ValueQuery, ReadyDataTimesOutAfterSixtySeconds) {
  const struct {
    long age;
    const char* message;
  } cases[] = {
      {0, "错误的索引号"}, {1, "错误的索引号"},  {60, "错误的索引号"},
      {61, "数据已超时"},  {3600, "数据已超时"}, {-5, "错误的索引号"},  // clock set back
  };
  TestTQ580 device;
  device.data_ready_ = true;
  for (const auto& c : cases) {
    for (const auto& [index, name] : kQueries) {
      SCOPED_TRACE("age " + std::to_string(c.age) + ", index " + std::to_string(index));
      EXPECT_EQ(failure_at_age(device, c.age, index, name), c.message);
    }
  }
}

TEST(ValueQuery, JustAfterACompletedCycleTheIndexIsWrong) {
  TestTQ580 device;
  CoutCapture out;
  device.poll(sample_words());
  const auto record = device.record();
  const auto last_update = device.last_update_;
  const VDeviceInterface& host_view = device;
  EXPECT_EQ(failure_of(host_view, 1, "value_1"), "错误的索引号");
  EXPECT_EQ(device.record(), record);
  EXPECT_EQ(device.last_update_, last_update);
  EXPECT_TRUE(device.data_ready_);
}

}  // namespace
