// Rewriting a history file that no smdhost holds, with incremental vacuum on, so that a file made
// before it shrinks once and from then on gives back the pages that removed records leave.
#pragma once

#include <cstdint>
#include <string>

// The file's size with its write-ahead log, before and after.
struct VacuumedSizes {
  std::int64_t before = 0;
  std::int64_t after = 0;
};

// Takes the history's lock, vets the file read-only as smdhost does, then rewrites it. Throws
// HistoryError naming the file: no such file, in use by a smdhost (with its pid), no history,
// or what SQLite refused (a full disk: the rewrite needs room for a copy of the file).
VacuumedSizes vacuum_history(const std::string& path);
