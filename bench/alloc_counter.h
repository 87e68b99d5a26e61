// Counts heap allocations made through any form of operator new while counting is on, so a
// benchmark can report how many a measured loop makes; a diagnostic build also records where.
#pragma once

#include <cstdint>
#include <cstdio>

namespace alloc_counter {

// Starts counting from zero; label names the code under measurement in the recorded traces.
void start(const char* label);
// Stops counting and returns the number of allocations since start.
std::uint64_t stop();

// Whether this build records a backtrace of the first allocations of each label.
bool tracing();
// Prints the recorded backtraces (nothing when the build does not trace).
void print_traces(std::FILE* out);

}  // namespace alloc_counter
