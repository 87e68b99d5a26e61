// The status board's reading of events: a failed poll counts by the kind of its fault, an error
// The status board's reading of events: a failed poll counts by the kind of its fault, an error
// that is no poll's (the history's, the simulator's script's) counts as none, an offline device's
// probe counts as a poll, a device's link is what its device link events say, whatever its polls
// did in between, a line's schedule is kept beside its port's state, and every kind of change to
// a device reaches the status asked for since an earlier cursor, and nothing else does.
#include "runner/web/status_board.h"

#include <gtest/gtest.h>

#include <optional>

#include "runner/web/web_api.h"
#include "tests/web/web_support.h"

namespace {

// The board needs a sink to pass events on to; these tests look only at the board's own state, so
// whatever arrives here is dropped.
class Discard : public EventSink {
 public:
  void on_event(const Event&) override {}
};

Config one_device() {
  return parse_config(R"({"lines": {"l": {"port": "/dev/null"}},
      "devices": [{"type": "tq580", "line": "l", "slave": 1, "data_id": 12}]})",
                      "board.json");
}

// Has to agree with the device in one_device(): same type, data id, line and slave. The leading 0
// is its place in the list; the second device further down has 1.
const DeviceRef kDevice{0, "tq580", 12, "l", 1};

LineEvent line_open() {
  LineEvent e;
  e.line = "l";
  e.state = LineState::open;
  return e;
}

// One failed poll of kDevice after a single try. A test with another device overwrites the device
// afterwards.
ErrorEvent failed_poll(Fault cause) {
  ErrorEvent e;
  e.device = kDevice;
  e.cause = std::move(cause);
  e.tries = 1;
  return e;
}

// The cause is a timeout for either link, also for a return to online.
DeviceLinkEvent link_event(DeviceLink link) {
  DeviceLinkEvent e;
  e.device = kDevice;
  e.link = link;
  e.cause = Fault::of(Fault::Kind::timeout);
  return e;
}

// Starts from an empty snapshot on each call, so nothing from an earlier one can be mistaken for
// the board's present state.
StatusSnapshot snapshot(const StatusBoard& board) {
  StatusSnapshot s;
  board.snapshot_into(s);
  return s;
}

TEST(StatusBoard, CountsAFailedPollByItsFaultAndNoErrorThatIsNoPolls) {
  using Kind = Fault::Kind;
  struct Case {
    Fault cause;
    // The result the fault has to be counted under, or none when the error belongs to no poll.
    std::optional<PollResult> result;
  };
  // Several kinds share a result: too_many_data counts as bad_data, and all three exception kinds
  // as exception. The history and simulator faults carry the texts "timeout" and "bad CRC" on
  // purpose here: a board that went by the text and not by the kind would count them as polls.
  const Case cases[] = {
      {Fault::of(Kind::timeout), PollResult::timeout},
      {Fault::of(Kind::bad_crc), PollResult::bad_crc},
      {Fault::of(Kind::short_frame), PollResult::short_frame},
      {Fault::of(Kind::bad_data), PollResult::bad_data},
      {Fault::of(Kind::too_many_data), PollResult::bad_data},
      {Fault::of(Kind::wrong_slave), PollResult::wrong_slave},
      {Fault{Kind::exception, 2, {}}, PollResult::exception},
      {Fault::of(Kind::bad_exception_code), PollResult::exception},
      {Fault::of(Kind::unknown_exception_code), PollResult::exception},
      {Fault::of(Kind::device_failed, "boom"), PollResult::device_failed},
      {Fault::system_error(5), PollResult::other},
      {Fault::of(Kind::history, "timeout"), std::nullopt},
      {Fault::of(Kind::simulator, "bad CRC"), std::nullopt},
  };
  const Config config = one_device();
  for (const Case& c : cases) {
    SCOPED_TRACE(fault_text(c.cause));
    Discard next;
    // A new board for each case, so that every count starts at 0 and the expected values are just
    // 0 or 1.
    StatusBoard board(config, next);
    board.on_event(line_open());
    board.on_event(failed_poll(c.cause));
    const StatusSnapshot s = snapshot(board);
    const DeviceStatus& d = s.devices.at(0);
    EXPECT_EQ(s.errors, 1U) << "every error event is counted as one";
    EXPECT_EQ(d.polls, c.result ? 1U : 0U);
    EXPECT_EQ(s.lines.at(0).errors, c.result ? 1U : 0U);
    // Looks at all results, not just the expected one, so a fault counted twice under different
    // names is caught. For too_many_data, bad_data must be 1 and the rest 0; for a history fault
    // all must be 0.
    for (std::size_t r = 0; r < kPollResults; ++r) {
      const bool counted = c.result && static_cast<std::size_t>(*c.result) == r;
      EXPECT_EQ(d.results[r], counted ? 1U : 0U) << poll_result_name(static_cast<PollResult>(r));
    }
    EXPECT_EQ(d.last_error.has_value(), c.result.has_value());
  }
}

TEST(StatusBoard, ADevicesLinkIsWhatItsLinkEventsSay) {
  const Config config = one_device();
  Discard next;
  StatusBoard board(config, next);
  board.on_event(line_open());
  // No link event has come yet: a device counts as online until one says otherwise.
  EXPECT_EQ(snapshot(board).devices.at(0).link, DeviceLink::online);
  board.on_event(failed_poll(Fault::of(Fault::Kind::timeout)));
  board.on_event(failed_poll(Fault::of(Fault::Kind::timeout)));
  EXPECT_EQ(snapshot(board).devices.at(0).link, DeviceLink::online)
      << "failed polls before the link state gives up leave the device online";
  board.on_event(link_event(DeviceLink::offline));
  const StatusSnapshot offline = snapshot(board);
  EXPECT_EQ(offline.devices.at(0).link, DeviceLink::offline);
  // Stops the test here if there is no error, since the next line reads through the optional.
  ASSERT_TRUE(offline.devices.at(0).last_error.has_value());
  EXPECT_EQ(fault_text(*offline.devices.at(0).last_error), "timeout");
  board.on_event(link_event(DeviceLink::online));
  EXPECT_EQ(snapshot(board).devices.at(0).link, DeviceLink::online);
}

// Each change is made to the second device on a fresh board, then the status is asked for since a
// cursor taken before it. The reply must hold that device alone, and a request with the newer
// cursor must hold none.
TEST(StatusBoard, EveryKindOfChangeReachesTheStatusSinceACursorAndNoOtherDevice) {
  const Config config = parse_config(R"({"lines": {"l": {"port": "/dev/null"}},
      "devices": [{"type": "tq580", "line": "l", "slave": 1, "data_id": 12},
                  {"type": "tq580", "line": "l", "slave": 2, "data_id": 13}],
      "http": {"listen": "127.0.0.1:0"}})",
                                     "board.json");
  // Has to agree with the second device of the configuration above: place 1, data id 13, slave 2.
  const DeviceRef other{1, "tq580", 13, "l", 2};
  RecordEvent record;
  record.device = other;
  record.channels = {{"value_1", 250.0f}};
  AlarmEvent alarm;
  alarm.device = other;
  alarm.key = "value_1";
  alarm.raised = true;
  ErrorEvent error = failed_poll(Fault::of(Fault::Kind::timeout));
  error.device = other;
  DeviceLinkEvent link = link_event(DeviceLink::offline);
  link.device = other;
  // The functions refer to the events above and do not copy them, so those must live as long as
  // this list. Restored alarms go in through a call that takes the data id, not through an event.
  // A new kind of change to a device belongs in this list.
  const std::vector<std::pair<std::string, std::function<void(StatusBoard&)>>> changes = {
      {"record", [&](StatusBoard& b) { b.on_event(record); }},
      {"alarm", [&](StatusBoard& b) { b.on_event(alarm); }},
      {"failed poll", [&](StatusBoard& b) { b.on_event(error); }},
      {"link", [&](StatusBoard& b) { b.on_event(link); }},
      {"restored alarm",
       [&](StatusBoard& b) {
         b.restore_alarms(13, {{"value_2", {}}});
       }},
  };
  const std::map<std::string, std::string> framing{{"l", "8E1 at 4800 baud"}};
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    Discard next;
    StatusBoard board(config, next);
    board.on_event(line_open());
    // Takes a new snapshot on every call, so a reply shows the board as it is at that moment.
    // Without "since" it asks for the whole status.
    const auto reply = [&](const std::multimap<std::string, std::string>& params) {
      const ApiReply r = status_reply(board, snapshot(board), framing, false, "run", params);
      EXPECT_EQ(r.status, 200) << r.body;
      return web_test::parse_json(r.body);
    };
    const Json::Value before = reply({});
    ASSERT_EQ(before["devices"].size(), 2U);
    const std::string cursor = before["cursor"].asString();
    board.on_event(line_open());  // a line's event changes no device
    // Shows that the cursor is up to date before the change, so the device found afterwards can
    // only come from the change.
    EXPECT_EQ(reply({{"since", cursor}})["devices"].size(), 0U);
    change(board);
    const Json::Value after = reply({{"since", cursor}});
    // Not a full status: a reply that fell back to sending everything would make the cursor
    // useless.
    EXPECT_FALSE(after["full"].asBool());
    ASSERT_EQ(after["devices"].size(), 1U);
    EXPECT_EQ(after["devices"][0]["data_id"], 13);
    // The reply's own cursor already covers the change, so the same change is not told a second
    // time.
    EXPECT_EQ(reply({{"since", after["cursor"].asString()}})["devices"].size(), 0U);
  }
}

// An offline device's probe is a poll of its result, but no error event; a line's schedule leaves
// its port's state as it is.
TEST(StatusBoard, CountsAProbeAsAPollAndKeepsTheLinesPortStateThroughItsSchedule) {
  const Config config = one_device();
  Discard next;
  StatusBoard board(config, next);
  board.on_event(line_open());
  // The device goes offline first, because a probe is the poll of an offline device. The count of
  // 0 errors below also shows that a link event is not counted as an error.
  board.on_event(link_event(DeviceLink::offline));
  ProbeEvent probe;
  probe.device = kDevice;
  probe.cause = Fault::of(Fault::Kind::timeout);
  // 1,500,000 microseconds, which the line's late_s gives as 1.5 seconds. That value is exact in
  // binary, so it can be compared for equality.
  probe.late = std::chrono::microseconds(1500000);
  board.on_event(probe);
  // Being behind comes as a line state like open does, but the board has to keep it as a flag of
  // its own: state must still be open afterwards, or a late line would look like one whose port is
  // not open.
  LineEvent behind = line_open();
  behind.state = LineState::behind;
  board.on_event(behind);
  StatusSnapshot s = snapshot(board);
  EXPECT_EQ(s.errors, 0U);
  EXPECT_EQ(s.devices.at(0).polls, 1U);
  EXPECT_EQ(s.devices.at(0).results[static_cast<std::size_t>(PollResult::timeout)], 1U);
  EXPECT_EQ(s.lines.at(0).polls, 1U);
  EXPECT_EQ(s.lines.at(0).late_s, 1.5);
  EXPECT_TRUE(s.lines.at(0).behind);
  EXPECT_EQ(s.lines.at(0).state, LineState::open);
  // The same event with the opposite state has to clear the flag and again leave the port's state
  // alone.
  behind.state = LineState::caught_up;
  board.on_event(behind);
  s = snapshot(board);
  EXPECT_FALSE(s.lines.at(0).behind);
  EXPECT_EQ(s.lines.at(0).state, LineState::open);
}

}  // namespace
