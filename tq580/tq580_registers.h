// The register block a tq580 unit serves and its driver polls: 49 holding registers from 0x4010.
// The driver, its record, the simulator and smdhost's configuration all take it from here.
#pragma once

inline constexpr int kTq580FirstRegister = 0x4010;
inline constexpr int kTq580RegisterCount = 49;
