// smdhost vacuum: the subcommand that shrinks a history file once, while no smdhost runs on it.
#pragma once

// argv[0] is "vacuum"; the exit status: 0 done, 2 refused (with one line on standard error).
int run_vacuum_command(int argc, char** argv);
