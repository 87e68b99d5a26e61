// Reading a file a user names: a regular file up to the bound is read whole; anything else is
// refused at once with the file and the cause, never waited on or read past the bound.
#include "runner/output/bounded_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using test_support::TempDir;
using Cause = FileReadError::Cause;

constexpr std::size_t kLimit = 64;

struct Refused {
  const char* name;
  std::function<std::string(const TempDir&)> make;  // the path to read
  Cause cause;
  const char* message;  // after "PATH: "
};

const Refused kRefused[] = {
    {"Missing", [](const TempDir& d) { return d.file("none"); }, Cause::missing,
     "cannot read: No such file or directory"},
    {"Directory", [](const TempDir& d) { return d.path().string(); }, Cause::not_regular,
     "cannot read: Is a directory"},
    {"FifoWithoutAWriter",
     [](const TempDir& d) {
       const std::string path = d.file("fifo");
       EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
       return path;
     },
     Cause::not_regular, "cannot read: not a regular file"},
    {"LinkToDevZero",
     [](const TempDir& d) {
       std::filesystem::create_symlink("/dev/zero", d.file("zero"));
       return d.file("zero");
     },
     Cause::not_regular, "cannot read: not a regular file"},
    {"OneByteOverTheBound", [](const TempDir& d) { return d.write("big", std::string(65, 'x')); },
     Cause::too_large, "more than 64 bytes"},
    {"ProcFileOverTheBound",  // its size says 0: what is read counts
     [](const TempDir&) { return std::string("/proc/self/maps"); }, Cause::too_large,
     "more than 64 bytes"},
    {"UnderAFile", [](const TempDir& d) { return d.write("plain", "x") + "/inside"; },
     Cause::unreadable, "cannot read: Not a directory"},
};

void PrintTo(const Refused& r, std::ostream* os) { *os << r.name; }

class RefusedFile : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedFile, IsRefusedWithTheFileAndTheCause) {
  const TempDir dir;
  const std::string path = GetParam().make(dir);
  try {
    read_bounded_file(path, kLimit);
    ADD_FAILURE() << "read " << path;
  } catch (const FileReadError& e) {
    EXPECT_EQ(e.cause(), GetParam().cause);
    EXPECT_EQ(e.path(), path);
    EXPECT_EQ(std::string(e.what()), path + ": " + GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedFile, ::testing::ValuesIn(kRefused),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(BoundedFile, ReadsARegularFileUpToTheBoundWhole) {
  const TempDir dir;
  const std::string bytes = std::string("a\0b\r\n", 5) + std::string(kLimit - 5, '\xff');
  EXPECT_EQ(read_bounded_file(dir.write("full", bytes), kLimit), bytes);
  EXPECT_EQ(read_bounded_file(dir.write("empty", ""), kLimit), "");
  EXPECT_EQ(read_bounded_file(dir.write("one", "x"), kLimit), "x");
  // a file that says it has no size is read to its end
  const std::string version = read_bounded_file("/proc/version", 1 << 20);
  EXPECT_EQ(version.rfind("Linux version ", 0), 0U) << version;
}

}  // namespace
