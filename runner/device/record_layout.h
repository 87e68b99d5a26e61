// Where a device type's record keeps its fields: the one table the runner reads records by.
#pragma once

#include <cstddef>
#include <string>

struct RecordLayout {
  std::size_t size;            // the whole record, in bytes
  std::size_t data_id_offset;  // the device's data id, 4 bytes, little-endian
  std::size_t words_offset;    // the register words, 2 bytes each, little-endian
  std::size_t word_count;
  std::size_t stamp_offset;  // the host's 7-byte time stamp (ttime_t)
};

// The layout of the device type's record; null for a type this runner does not know, whose
// records are kept and shown whole but not read.
const RecordLayout* record_layout(const std::string& device_type);
