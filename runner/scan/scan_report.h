// What a scan prints: a line for each unit found and each reply refused, and the lines/devices
// configuration that polls the units found.
#pragma once

#include <string>
#include <vector>

#include "runner/scan/bus_scan.h"

// "found slave 3, 8E1 at 4800 baud: 253 249 262 ... (49 words from 0x4010)".
std::string found_line(const ScanOptions& options, const FoundUnit& unit);
// "slave 9, 8E1 at 4800 baud: a reply not taken: bad CRC".
std::string refused_line(const ScanOptions& options, const RefusedReply& reply);

// The configuration that polls the units found at one framing, a port taking one line: the
// framing most units answer at (the first scanned of those that tie).
struct ScanFragment {
  std::string json;  // an object with "lines" and "devices", a configuration as it stands
  // Units found at another framing only, which the fragment leaves out.
  std::vector<FoundUnit> left_out;
};

// Needs at least one unit found. The line is named after the port's last part.
ScanFragment scan_fragment(const ScanOptions& options, const std::vector<FoundUnit>& found);
