// The line a scan speaks through at one framing: the one place that makes it, through the lines'
// own factory, a serial port or a network peer.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "runner/line/line.h"
#include "runner/line/rtu_line.h"
#include "runner/scan/scan_options.h"

// A read request's bytes on a serial wire: address, function, start, count, CRC.
inline constexpr std::size_t kScanRequestBytes = 8;

// A serial line's settings at the framing, with the scan's timeout. After a failed transaction
// the line keeps only the silence that ends a frame: a late reply to the address before is
// refused by its address, so the scan need not wait it out.
RtuSettings scan_line_settings(const ScanFraming& framing, std::chrono::milliseconds timeout);

// The scan's port at the framing (unused on a network port), not yet open.
std::unique_ptr<Line> make_scan_line(const ScanOptions& options, const ScanFraming& framing);

// What the scan's line is at the framing: "8E1 at 4800 baud", "RTU over TCP to 192.0.2.10:4001".
std::string scan_framing_text(const ScanOptions& options, const ScanFraming& framing);
