// smdhost run as root on a history in a folder another user owns: refused with one line that says
// how to run it as that user, before anything is made there; run that way, it keeps the history as
// that user's, and root still touches none of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "runner_support.h"
#include "tests/support/child_process.h"

namespace fs = std::filesystem;

namespace {

using runner_test::TempDir;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HistoryAsRoot : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs only as root: the refusal is root's alone";
    dir_.open_to_others();
    folder_ = dir_.path() / "smd";
    fs::create_directory(folder_);
    ASSERT_EQ(::chown(folder_.c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), 0750), 0);
    config_ = dir_.write("c.json", R"({"lines": {"sim": {"port": "sim", "timeout_ms": 200}},
      "devices": [{"type": "tq580", "line": "sim", "slave": 1, "data_id": 12,
                   "poll_interval_ms": 10}]})");
    history_ = (folder_ / "history.sqlite").string();
  }

  test_support::Result smdhost(std::vector<std::string> args, bool as_nobody = false) const {
    std::vector<std::string> argv{SMDHOST_PROGRAM, "--config", config_, "--history", history_};
    argv.insert(argv.end(), args.begin(), args.end());
    if (as_nobody) argv.insert(argv.begin(), {RUNUSER_PROGRAM, "-u", "nobody", "--"});
    return test_support::run(argv);
  }

  std::string refusal() const {
    return "smdhost: " + history_ + ": cannot open the history: its folder " + folder_.string() +
           " belongs to the user nobody, and smdhost runs as root, which makes and writes no "
           "file there; run smdhost as that user: runuser -u nobody -- smdhost ...\n";
  }

  TempDir dir_;
  fs::path folder_;
  std::string config_;
  std::string history_;
};

TEST_F(HistoryAsRoot, IsRefusedInAnotherUsersFolderBeforeAnythingIsMadeThere) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--cycles", "1"}, std::vector<std::string>{"--check"}}) {
    const test_support::Result r = smdhost(args);
    EXPECT_TRUE(r.exited(2)) << args[0] << ": " << r.how() << r.err;
    EXPECT_EQ(r.err, refusal()) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(names_in(folder_), std::set<std::string>{}) << args[0];
  }
}

TEST_F(HistoryAsRoot, RunAsTheFoldersOwnerTheHistoryIsTheirsAndRootLeavesItAlone) {
  const test_support::Result made = smdhost({"--cycles", "2"}, true);
  ASSERT_TRUE(made.exited(0)) << made.how() << made.err;
  EXPECT_EQ(made.err, "");
  ASSERT_EQ(names_in(folder_), std::set<std::string>{"history.sqlite"});
  struct stat st {};
  ASSERT_EQ(::stat(history_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNogroup);

  const std::string before = bytes_of(history_);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--cycles", "1"}, std::vector<std::string>{"--check"}}) {
    const test_support::Result r = smdhost(args);
    EXPECT_TRUE(r.exited(2)) << args[0] << ": " << r.how() << r.err;
    EXPECT_EQ(r.err, refusal()) << args[0];
  }
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"history.sqlite"});
  EXPECT_EQ(bytes_of(history_), before);

  const test_support::Result again = smdhost({"--check"}, true);
  EXPECT_TRUE(again.exited(0)) << again.how() << again.err;
}

}  // namespace
