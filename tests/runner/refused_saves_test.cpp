// Saves the history refuses while several lines poll and commit together: a full disk (a small
// tmpfs filled up), and the file replaced by one that is no history. Every refused record is an
// error event right behind it, the records before and after are saved in the order they were
// reported, and polling goes on throughout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runner/config/config.h"
#include "runner/runner.h"
#include "runner_support.h"
#include "tests/support/history_peek.h"

namespace {

using runner_test::Recorder;
using runner_test::TempDir;
using runner_test::tq580_plugin;
using runner_test::is;

constexpr int kLines = 3;
constexpr int kUnitsPerLine = 2;

std::string config_text() {
  std::string lines, devices;
  for (int l = 1; l <= kLines; ++l) {
    lines += (l > 1 ? "," : "") + std::string(R"("l)") + std::to_string(l) +
             R"(": {"port": "sim", "baud": 115200})";
    for (int u = 1; u <= kUnitsPerLine; ++u) {
      devices += std::string(devices.empty() ? "" : ",") + R"({"type": "tq580", "line": "l)" +
                 std::to_string(l) + R"(", "slave": )" + std::to_string(u) + R"(, "data_id": )" +
                 std::to_string(10 * l + u) + R"(, "poll_interval_ms": 2})";
    }
  }
  return R"({"lines": {)" + lines + R"(}, "devices": [)" + devices + "]}";
}

// Each data id's saved records (hex), oldest first, appended to into.
void read_saved(const std::string& db, std::map<std::uint32_t, std::vector<std::string>>& into) {
  test_support::HistoryPeek peek(db);
  EXPECT_EQ(peek.text("PRAGMA integrity_check"), "ok") << db;
  for (const auto& row : peek.rows("SELECT data_id, lower(hex(record)) FROM records ORDER BY id")) {
    into[static_cast<std::uint32_t>(std::stoul(row[0]))].push_back(row[1]);
  }
  EXPECT_EQ(peek.error(), "");
}

// A history error about a record that was not saved (a notice that the file was reopened is
// about one that was).
bool is_refusal(const Event& e) {
  const std::string reopened = "; reopened";
  const auto* error = std::get_if<ErrorEvent>(&e);
  if (error == nullptr || error->cause.kind != Fault::Kind::history) return false;
  const std::string& said = error->cause.detail;
  return !(said.size() > reopened.size() &&
           said.compare(said.size() - reopened.size(), reopened.size(), reopened) == 0);
}

// How saves are refused for a while and then taken again.
class Refusal {
 public:
  virtual ~Refusal() = default;
  // Where the history lives; empty when this kind of refusal cannot be made here (why()).
  virtual std::string history() = 0;
  virtual std::string why() const { return {}; }
  virtual void refuse() = 0;
  virtual void allow() = 0;
  // Every file the records went into, in the order they did.
  virtual std::vector<std::string> files() const = 0;
};

// A small tmpfs, filled up to its last byte and then emptied again.
class FullDisk : public Refusal {
 public:
  ~FullDisk() override {
    if (mounted_) umount2(mount_.c_str(), MNT_DETACH);
  }
  std::string history() override {
    mount_ = dir_.file("disk");
    if (mkdir(mount_.c_str(), 0700) != 0) return {};
    if (mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=4m") != 0) {
      why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      return {};
    }
    mounted_ = true;
    return mount_ + "/h.sqlite";
  }
  std::string why() const override { return why_; }
  void refuse() override {
    const int fd = ::open((mount_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::vector<char> block(64 * 1024, 'x');
    for (std::size_t size = block.size(); size > 0; size /= 16) {
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  void allow() override { ASSERT_EQ(::unlink((mount_ + "/filler").c_str()), 0); }
  std::vector<std::string> files() const override { return {mount_ + "/h.sqlite"}; }

 private:
  TempDir dir_;
  std::string mount_;
  std::string why_;
  bool mounted_ = false;
};

// The history renamed away and a file that is no history put at its path; then that file goes
// and the next look makes a new history there.
class NoHistoryInItsPlace : public Refusal {
 public:
  std::string history() override { return path_; }
  void refuse() override {
    ASSERT_EQ(std::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
    dir_.write("h.sqlite", "this is no database, and long enough to be read as one\n");
  }
  void allow() override { ASSERT_EQ(::unlink(path_.c_str()), 0); }
  std::vector<std::string> files() const override { return {path_ + ".1", path_}; }

 private:
  TempDir dir_;
  std::string path_ = dir_.file("h.sqlite");
};

class RefusedSaves : public ::testing::TestWithParam<const char*> {};

TEST_P(RefusedSaves, AreEachAnErrorEventAndTheRecordsAroundThemAreSavedInOrder) {
  std::unique_ptr<Refusal> refusal;
  if (std::string(GetParam()) == "full_disk") {
    refusal = std::make_unique<FullDisk>();
  } else {
    refusal = std::make_unique<NoHistoryInItsPlace>();
  }
  const std::string history = refusal->history();
  if (history.empty()) GTEST_SKIP() << refusal->why();

  constexpr std::size_t kRecordsBefore = 40;
  constexpr std::size_t kRefusals = 8;
  constexpr std::size_t kRecordsAfter = 40;
  const Config config = parse_config(config_text(), "refused.json");
  Recorder recorder;
  RunnerOptions options;
  options.history_path = history;
  Runner runner(config, tq580_plugin(), recorder, options);

  // what the script saw, in phases: records, refusals, records after the last refusal
  std::size_t records = 0, refusals = 0, after = 0;
  int phase = 0;
  std::mutex mutex;
  std::condition_variable done;
  bool stopped = false;
  recorder.script = [&](const Event& e) {
    if (is<RecordEvent>(e)) ++records;
    if (is_refusal(e)) {
      ++refusals;
      after = 0;
    } else if (is<RecordEvent>(e) && phase == 2) {
      ++after;
    }
    if (phase == 0 && records >= kRecordsBefore) {
      refusal->refuse();
      phase = 1;
    } else if (phase == 1 && refusals >= kRefusals) {
      refusal->allow();
      phase = 2;
    } else if (phase == 2 && after >= kRecordsAfter) {
      runner.stop();
      const std::lock_guard<std::mutex> lock(mutex);
      stopped = true;
      done.notify_all();
    }
  };
  std::thread bound([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!done.wait_for(lock, std::chrono::seconds(30), [&] { return stopped; })) runner.stop();
  });
  runner.run();
  {
    const std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    done.notify_all();
  }
  bound.join();
  ASSERT_EQ(phase, 2) << "stuck with " << records << " records and " << refusals
                      << " refusals; polling stopped?";
  ASSERT_GE(after, kRecordsAfter) << "the saves never came back";

  // What each device reported, less what was refused right behind it, is what was saved.
  std::map<std::uint32_t, std::vector<std::string>> expected;
  std::map<std::uint32_t, std::size_t> refused_of;
  for (const Event& event : recorder.events) {
    if (const auto* record = std::get_if<RecordEvent>(&event)) {
      expected[record->device.data_id].push_back(record->record_hex);
    }
    if (is_refusal(event)) {
      const ErrorEvent& e = std::get<ErrorEvent>(event);
      const std::uint32_t data_id = e.device.data_id;
      const std::string cause = fault_text(e.cause);
      ASSERT_FALSE(expected[data_id].empty()) << "a refusal with no record before it";
      const std::string save = "cannot save a record of data id ";
      if (cause.find(save) != std::string::npos) {
        EXPECT_NE(cause.find(save + std::to_string(data_id) + ":"), std::string::npos) << cause;
      }
      expected[data_id].pop_back();
      ++refused_of[data_id];
    }
  }
  std::map<std::uint32_t, std::vector<std::string>> saved;
  for (const std::string& file : refusal->files()) read_saved(file, saved);
  EXPECT_EQ(saved.size(), static_cast<std::size_t>(kLines * kUnitsPerLine));
  for (const auto& [id, records_of] : expected) {
    EXPECT_EQ(saved[id], records_of) << "data id " << id << ", " << refused_of[id] << " refused";
  }
}

INSTANTIATE_TEST_SUITE_P(Histories, RefusedSaves,
                         ::testing::Values("full_disk", "no_history_in_its_place"),
                         [](const auto& param_info) { return std::string(param_info.param); });

}  // namespace
