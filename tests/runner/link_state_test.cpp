// A device's link state on a clock the test moves: offline after enough failed polls in a row and
// once only, online at the first good poll with the time it was down, probes an offline device
// once a probe period, and a lost line takes it offline at once and is probed as soon as it is
// back.
#include "runner/device/link_state.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

namespace {

using std::chrono::milliseconds;
using Clock = LinkState::Clock;

const Clock::time_point t0 = Clock::now();

Clock::time_point at(int ms) { return t0 + milliseconds(ms); }

const Fault kTimeout = Fault::of(Fault::Kind::timeout);
const Fault kBadCrc = Fault::of(Fault::Kind::bad_crc);
const Fault kShortFrame = Fault::of(Fault::Kind::short_frame);
const Fault kNoFile = Fault::system_error(ENOENT);
const Fault kIoError = Fault::system_error(EIO);

TEST(LinkState, OfflineAfterFailuresInARowThenOnlineWithTheTimeDown) {
  LinkState link(3, milliseconds(1000));
  EXPECT_FALSE(link.failed(at(0), kTimeout));
  EXPECT_FALSE(link.succeeded(at(100))) << "a good poll between failures ends the count";
  EXPECT_FALSE(link.failed(at(200), kTimeout));
  EXPECT_FALSE(link.failed(at(300), kBadCrc));
  EXPECT_FALSE(link.offline());
  const auto offline = link.failed(at(400), kShortFrame);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->link, DeviceLink::offline);
  EXPECT_EQ(fault_text(offline->cause), "short frame") << "the last cause";
  EXPECT_TRUE(std::regex_match(offline->since,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
      << offline->since;
  EXPECT_TRUE(link.offline());
  EXPECT_FALSE(link.failed(at(1500), kTimeout)) << "offline once, not at every failure";

  const auto online = link.succeeded(at(2700));
  ASSERT_TRUE(online);
  EXPECT_EQ(online->link, DeviceLink::online);
  EXPECT_EQ(online->down_ms, 2500) << "from the first failure in a row, at 200";
  EXPECT_FALSE(link.offline());
  EXPECT_FALSE(link.succeeded(at(2800)));
}

TEST(LinkState, OfflineDeviceIsPolledOnceAProbePeriod) {
  LinkState link(1, milliseconds(1000));
  EXPECT_TRUE(link.polls(at(0)));
  ASSERT_TRUE(link.failed(at(0), kTimeout));
  EXPECT_FALSE(link.polls(at(100)));
  EXPECT_FALSE(link.polls(at(999)));
  EXPECT_TRUE(link.polls(at(1000)));
  // the probe fails at 1100, when its timeout is over: the next one a period after that
  EXPECT_FALSE(link.failed(at(1100), kTimeout));
  EXPECT_FALSE(link.polls(at(2000)));
  EXPECT_TRUE(link.polls(at(2100)));
  ASSERT_TRUE(link.succeeded(at(2150)));
  EXPECT_TRUE(link.polls(at(2160))) << "online again: every poll";
}

TEST(LinkState, LostLineTakesTheDeviceOfflineAtOnceAndItIsProbedWhenTheLineIsBack) {
  LinkState link(3, milliseconds(10000));
  const auto lost = link.line_lost(at(0), kNoFile);
  ASSERT_TRUE(lost);
  EXPECT_EQ(fault_text(lost->cause), "No such file or directory");
  EXPECT_FALSE(link.line_lost(at(50), kIoError)) << "offline already";
  EXPECT_FALSE(link.polls(at(100)));
  link.line_recovered();
  EXPECT_TRUE(link.polls(at(100))) << "the first poll after the line is back is made";
  EXPECT_FALSE(link.failed(at(200), kTimeout)) << "still offline: no second event";
  EXPECT_FALSE(link.polls(at(300))) << "and probed at its period again";
  const auto online = link.succeeded(at(10300));
  ASSERT_TRUE(online);
  EXPECT_EQ(online->down_ms, 10300);
}

}  // namespace
