// Whether a line's port path can never be a serial line (a directory, a regular file, a device
// that is no terminal), so that smdhost refuses it at start instead of retrying it for ever.
#pragma once

#include <string>

// Why the path can never be a serial line ("is a directory"); empty when it may be one, which
// includes a path that does not exist yet (an adapter that is not plugged in).
std::string why_not_a_serial_port(const std::string& path);
