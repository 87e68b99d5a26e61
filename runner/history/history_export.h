// A history's records (or its hourly rollups) written out as CSV or JSON lines, each checked
// channel scaled and named by what the file itself says of it, read-only beside an smdhost that
// writes the file.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

class ExportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ExportRequest {
  std::string history;                       // the file
  std::optional<std::uint32_t> data_id;      // none: every device the file describes
  std::optional<std::int64_t> from_s, to_s;  // Unix seconds, both included
  bool jsonl = false;                        // JSON lines instead of CSV
  bool rollups = false;                      // the hourly rollups instead of the records
};

// Writes what the request asks for to out: a header, then one row a record (one device's in time
// order, every device's in the order saved) or a rollup hour (in hour order). Throws ExportError
// naming the file for a file that is no history, one without channel descriptions, an unknown data
// id, or one that cannot be read.
void export_history(const ExportRequest& request, std::ostream& out);
