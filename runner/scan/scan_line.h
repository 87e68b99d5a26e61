// The line a scan speaks through at one framing: the one place that makes it, so that another
// kind of port can take the serial line's place.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "runner/line/rtu_line.h"
#include "runner/scan/scan_options.h"

using ScanLine = RtuLine;

// A read request's bytes on the wire: address, function, start, count, CRC.
inline constexpr std::size_t kScanRequestBytes = 8;

// The line's settings at the framing, with the scan's timeout. After a failed transaction the
// line keeps only the silence that ends a frame: a late reply to the address before is refused
// by its address, so the scan need not wait it out.
RtuSettings scan_line_settings(const ScanFraming& framing, std::chrono::milliseconds timeout);

// The port at the framing, not yet open.
std::unique_ptr<ScanLine> make_scan_line(const std::string& port, const ScanFraming& framing,
                                         std::chrono::milliseconds timeout);
