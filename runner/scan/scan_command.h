// `smdhost scan`: a bus scan from the command line, with its progress on standard error and
// what it found on standard output.
#pragma once

#include <string>
#include <vector>

// The arguments after "scan"; the exit status: 0 units found, 1 none, 2 the scan cannot start
// (its arguments, its port), 3 the port failed during the scan, 128 plus the signal's number
// when SIGINT or SIGTERM stopped it. What was found is printed in every case; a reader of
// standard output that goes away stops the scan, with exit status 0 and nothing more said.
int run_scan_command(const std::vector<std::string>& args);
