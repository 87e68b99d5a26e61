// The allocation counter sees every allocation, the plug-in's included, and a tq580 poll cycle
// makes none of its own.
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench/alloc_counter.h"
#include "bench/harness.h"

namespace {

// Checks the counter first and then uses it as a measuring tool. The early tests bracket known
// allocations with start and stop and compare the result with the exact number expected, and one
// test shows that allocations made while a plug-in device is created are seen. Only on that
// footing does a count of zero for the poll cycle and the cache restore mean anything. Each count
// is taken before the assertions on it run, so that the test framework's own allocations stay out.
struct alignas(64) Wide {
  unsigned char bytes[64];
};

// The callable must allocate exactly once and free what it got, since the test expects a count of
// 1 for each entry.
struct Form {
  const char* name;
  std::function<void()> allocate_and_free;
};

// volatile sinks keep the compiler from eliding a new/delete pair.
void* volatile sink;

TEST(AllocCounter, CountsEachFormOfNewOnce) {
  // Built before counting starts, so storage for the vector and the callables is not counted.
  // Wide's 64-byte alignment exceeds what plain new guarantees on common platforms, which makes
  // the compiler pick the aligned operators; 100 characters are too many for a string's internal
  // buffer and force one heap block.
  const std::vector<Form> forms = {
      {"new", [] { delete static_cast<int*>(sink = new int(1)); }},
      {"new[]", [] { delete[] static_cast<int*>(sink = new int[3]); }},
      {"nothrow new", [] { delete static_cast<int*>(sink = new (std::nothrow) int(1)); }},
      {"nothrow new[]", [] { delete[] static_cast<int*>(sink = new (std::nothrow) int[3]); }},
      {"aligned new", [] { delete static_cast<Wide*>(sink = new Wide); }},
      {"aligned new[]", [] { delete[] static_cast<Wide*>(sink = new Wide[2]); }},
      {"aligned nothrow new", [] { delete static_cast<Wide*>(sink = new (std::nothrow) Wide); }},
      {"aligned nothrow new[]",
       [] { delete[] static_cast<Wide*>(sink = new (std::nothrow) Wide[2]); }},
      {"a long std::string", [] { std::string s(100, 'x'); sink = &s[0]; }},
  };
  for (const Form& form : forms) {
    alloc_counter::start(form.name);
    form.allocate_and_free();
    EXPECT_EQ(alloc_counter::stop(), 1u) << form.name;
  }
}

TEST(AllocCounter, AlignedFormsHonourTheAlignment) {
  Wide* one = new Wide;
  Wide* many = new Wide[3];
  Wide* quiet = new (std::nothrow) Wide;
  for (const void* p : {static_cast<void*>(one), static_cast<void*>(many),
                        static_cast<void*>(quiet)}) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(Wide), 0u);
  }
  delete one;
  delete[] many;
  delete quiet;
}

TEST(AllocCounter, CountsOnlyWhileStarted) {
  alloc_counter::start("started");
  delete static_cast<int*>(sink = new int(1));
  EXPECT_EQ(alloc_counter::stop(), 1u);
  delete static_cast<int*>(sink = new int(2));
  // The second new must leave the count at 1: stop does not clear it, it only reads it again.
  EXPECT_EQ(alloc_counter::stop(), 1u) << "an allocation after stop was counted";
  alloc_counter::start("restarted");
  EXPECT_EQ(alloc_counter::stop(), 0u) << "start did not begin from zero";
}

// Counting must reach into the loaded module, or a zero for the poll cycle proves nothing.
TEST(AllocCounter, SeesThePluginsOwnAllocations) {
  const bench::Plugin& plugin = bench::Plugin::instance();
  ASSERT_EQ(plugin.error(), "");
  alloc_counter::start("create");
  auto device = plugin.create();
  // Stopped before the null check, so only the creation lies between start and stop.
  const auto counted = alloc_counter::stop();
  ASSERT_NE(device, nullptr);
  EXPECT_GE(counted, 1u) << "the device made by tq580.so's provider was not counted";
}

class PollCycleAllocations : public ::testing::TestWithParam<const char*> {};

TEST_P(PollCycleAllocations, MakeNone) {
  bench::Tq580Device fixture(GetParam());
  ASSERT_EQ(fixture.error, "");
  SPModbus& device = *fixture.device;
  const auto words = bench::sample_words();
  // Builds a cached record of zero bytes with the sample words copied in from offset 4; the first
  // four bytes stay zero.
  std::string cached(bench::kRecordSize, '\0');
  std::memcpy(&cached[4], words.data(), sizeof words);

  // Set up ahead of the warm-up cycle, so neither the muting itself nor output from the cycles
  // disturbs the measured stretch.
  bench::MutedStdout muted;
  ASSERT_EQ(muted.error(), "");
  ASSERT_EQ(bench::poll_cycle(device, words.data()), 0);  // first-use set-up is not per cycle

  alloc_counter::start("poll cycles");
  int results = 0;
  // OR keeps a non-zero result from any of the three cycles, so one check afterwards covers them
  // all without an assertion inside the counted loop.
  for (int i = 0; i < 3; ++i) results |= bench::poll_cycle(device, words.data());
  const auto polled = alloc_counter::stop();
  alloc_counter::start("cache restore");
  const int restored = device.LoadFromCache(cached);
  const auto restoring = alloc_counter::stop();

  EXPECT_EQ(results, 0);
  EXPECT_EQ(restored, 1);
  EXPECT_EQ(polled, 0u) << "allocations in 3 poll cycles";
  EXPECT_EQ(restoring, 0u) << "allocations in a restore from the cache";
  EXPECT_TRUE(device.data_ready_);
}

// One channel, the default 13, and all 49 words of the register block.
INSTANTIATE_TEST_SUITE_P(ChannelCounts, PollCycleAllocations, ::testing::Values("0", "4", "16"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           // Turns the parameter into a readable test name, for example number_16.
                           return std::string("number_") + param.param;
                         });

}  // namespace
