// A history that smdhost, run as root, would make or write in a folder another user owns: refused,
// with how to run smdhost as that user instead.
#pragma once

#include <string>

// Why smdhost must not open the history at path: empty unless it runs as root and the folder
// the path is in belongs to another user.
std::string refusal_as_root(const std::string& path);
