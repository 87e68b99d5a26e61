// A pseudo-terminal pair in raw mode for a test's simulated line: both ends closed on exec, the
// master side non-blocking for the simulator's thread, the slave side's path for the program.
#pragma once

#include <string>

namespace test_support {

struct RawPty {
  int master = -1;
  int slave_side = -1;
  std::string port;  // the slave side's path
};

// Opens one; throws std::runtime_error naming `who` and the call that failed. The caller closes
// both descriptors.
RawPty open_raw_pty(const char* who);

}  // namespace test_support
