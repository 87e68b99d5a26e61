// Replays one fuzz target's body over every input in its seed corpus and its regressions folder:
// one test per input, named after its file, failing when the body aborts or throws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;

struct Input {
  fs::path path;
  std::string name;  // the folder and the file, as a test name
};

void PrintTo(const Input& input, std::ostream* out) { *out << input.path; }

std::vector<std::string> input_dirs() {
  std::vector<std::string> dirs;
  std::stringstream list(FUZZ_INPUT_DIRS);
  for (std::string dir; std::getline(list, dir, ':');) dirs.push_back(dir);
  return dirs;
}

// "corpus_" or "regressions_", then the file's name.
std::string test_name(const fs::path& path) {
  std::string name =
      path.parent_path().parent_path().filename().string() + "_" + path.filename().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// Every regular file but dot files (a folder's placeholder), in a stable order.
std::vector<Input> inputs() {
  std::vector<Input> found;
  for (const std::string& dir : input_dirs()) {
    if (!fs::is_directory(dir)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path().filename().string().front() == '.') continue;
      found.push_back(Input{entry.path(), test_name(entry.path())});
    }
  }
  std::sort(found.begin(), found.end(),
            [](const Input& a, const Input& b) { return a.path < b.path; });
  return found;
}

bool read_bytes(const fs::path& path, std::vector<std::uint8_t>& bytes) {
  std::ifstream file(path, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad() && file.is_open();
}

class Replay : public ::testing::TestWithParam<Input> {};

TEST_P(Replay, InputIsSurvived) {
  const fs::path& path = GetParam().path;
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(read_bytes(path, bytes)) << "cannot read " << path;
  // The body aborts on a broken rule; an exception escaping it is a finding too.
  EXPECT_NO_THROW(fuzz_one(bytes.data(), bytes.size())) << path;
}

INSTANTIATE_TEST_SUITE_P(FUZZ_TARGET, Replay, ::testing::ValuesIn(inputs()),
                         [](const ::testing::TestParamInfo<Input>& input) { return input.param.name; });

// Without seeds the replay above would pass having run nothing.
TEST(SeedCorpus, HasInputs) {
  const fs::path corpus = input_dirs().front();
  ASSERT_TRUE(fs::is_directory(corpus)) << corpus;
  EXPECT_NE(fs::directory_iterator(corpus), fs::directory_iterator()) << corpus << " is empty";
}

}  // namespace
