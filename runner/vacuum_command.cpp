// smdhost vacuum --history FILE: its options, and what it tells on standard output and error.
#include "runner/vacuum_command.h"

#include <iostream>
#include <optional>
#include <string>

#include "runner/history/history.h"
#include "runner/history/history_vacuum.h"
#include "runner/output/safe_text.h"

namespace {

// The exit status for a bad command line and for a failed vacuum alike.
constexpr int kRefused = 2;

const char kUsage[] =
    "usage: smdhost vacuum --history FILE\n"
    "\n"
    "Rewrites the history FILE with incremental vacuum on, so that it shrinks to what it holds\n"
    "and from then on gives back the room of the records that retention removes. The smdhost\n"
    "that uses FILE must be stopped first; the rewrite needs free room for a copy of the file.\n";

// Returns the status so that a caller can report and leave in one statement.
int refuse(const std::string& message) {
  std::cerr << safe_text("smdhost: vacuum: " + message) << "\n"
            << "Try 'smdhost vacuum --help'." << std::endl;
  return kRefused;
}

}  // namespace

int run_vacuum_command(int argc, char** argv) {
  std::optional<std::string> history;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inline_value;
    const auto eq = arg.find('=');
    // Splits at the first '=' only: "--history=a=b.db" gives the value "a=b.db". An argument
    // without the leading dashes stays whole for the error message.
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg != "--history") return refuse("unknown argument \"" + arg + "\"");
    if (history) return refuse("--history is given twice");
    // Checked before argv[++i] below, which would otherwise step past the last argument.
    if (!inline_value && i + 1 >= argc) return refuse("--history needs a value");
    // The separate form consumes the next argument, so the loop does not parse it as an option.
    history = inline_value ? *inline_value : argv[++i];
    // Catches both "--history=" and an empty separate argument.
    if (history->empty()) return refuse("--history: expected a file name, got an empty one");
  }
  // The file is not touched until the whole command line has been accepted.
  if (!history) return refuse("--history FILE is required");
  try {
    const VacuumedSizes sizes = vacuum_history(*history);
    std::cout << safe_text("smdhost: " + *history + ": vacuumed: " + std::to_string(sizes.before) +
                           " bytes before, " + std::to_string(sizes.after) + " after")
              << std::endl;
  } catch (const HistoryError& e) {
    // Does not go through refuse(): the command line was fine, so the hint about --help would
    // mislead.
    std::cerr << safe_text(std::string("smdhost: ") + e.what()) << std::endl;
    return kRefused;
  }
  return 0;
}
