// smdhost export: its options and messages, and the exit status of an export.
#pragma once

// argv[0] is "export". 0 once written, 1 when the history cannot be exported, 2 for bad options.
int export_main(int argc, char** argv);
