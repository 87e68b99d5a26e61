// smdhost export: the options read strictly, each bad one named, and the history written to
// standard output by the exporter; a reader that goes away ends it quietly.
#include "runner/export_command.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "runner/history/history_export.h"
#include "runner/output/safe_text.h"
#include "runner/web/rfc3339.h"

namespace {

constexpr int kFailed = 1;
constexpr int kUsageError = 2;

const char kUsage[] =
    "usage: smdhost export --history FILE [--data-id N] [--from TIME] [--to TIME]\n"
    "                      [--format csv|jsonl] [--rollups]\n"
    "\n"
    "  --history FILE   the history to read (read-only; an smdhost may be writing it)\n"
    "  --data-id N      only this device's records (default: every device the file describes)\n"
    "  --from TIME      from this RFC 3339 time on, included (default: the first record)\n"
    "  --to TIME        up to this RFC 3339 time, included (default: the last record)\n"
    "  --format FORMAT  csv (default) or jsonl\n"
    "  --rollups        the hourly rollups (count, min, max, mean) instead of the records\n"
    "  --help           this text\n";

// Thrown from parse and its lambdas and caught only in export_main, which adds the program prefix.
// It does not derive from std::exception, so a handler for that would miss it.
struct UsageError {
  std::string message;
};

// Cuts at 64 bytes so that a huge argument cannot flood the message; a 70-byte value shows its
// first 64 and then "..." inside the closing quote.
std::string quoted(const std::string& value) {
  return "\"" + value.substr(0, 64) + (value.size() > 64 ? "...\"" : "\"");
}

// Digits only: a sign, a space or an empty text gives nullopt. Ten characters at most keep n far
// from 64-bit overflow, while "4294967296", also ten digits, is left for the range check after the
// loop.
std::optional<std::uint32_t> parse_data_id(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > 4294967295ULL) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// Rounds toward minus infinity, where C++ division truncates toward zero: for -1500 and 1000 the
// quotient is -1, the remainder is nonzero and the signs differ, so the result is -2. b must not
// be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

ExportRequest parse(int argc, char** argv) {
  ExportRequest request;
  bool history = false, format = false, from = false, to = false, data_id = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> value;
    // Only the first '=' splits, so --history=a=b names the file "a=b".
    if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    // An inline value wins, even an empty one; otherwise the next argument is used, and advancing
    // i keeps the loop from reading it again as an option.
    const auto take = [&](bool& seen) {
      if (seen) throw UsageError{arg + ": given more than once"};
      seen = true;
      if (value) return *value;
      if (i + 1 >= argc) throw UsageError{arg + ": missing its value"};
      return std::string(argv[++i]);
    };
    const auto time = [&](bool& seen) {
      const std::string text = take(seen);
      const auto ms = parse_rfc3339_ms(text);
      if (!ms) throw UsageError{arg + ": expected an RFC 3339 time, got " + quoted(text)};
      return *ms;
    };
    if (arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--history") {
      request.history = take(history);
      if (request.history.empty()) throw UsageError{"--history: an empty file name"};
    } else if (arg == "--data-id") {
      const std::string text = take(data_id);
      request.data_id = parse_data_id(text);
      if (!request.data_id) {
        throw UsageError{"--data-id: expected an integer 0-4294967295, got " + quoted(text)};
      }
    } else if (arg == "--from") {
      // Negating before and after the floor gives a ceiling: 1500 ms becomes -2 and then 2,
      // because second 1 starts before the asked time.
      request.from_s = -floor_div(-time(from), 1000);  // the first whole second in
    } else if (arg == "--to") {
      // Rounded down, so 1500 ms ends at second 1, the last whole second not after it.
      request.to_s = floor_div(time(to), 1000);
    } else if (arg == "--format") {
      const std::string text = take(format);
      if (text != "csv" && text != "jsonl") {
        throw UsageError{"--format: expected csv or jsonl, got " + quoted(text)};
      }
      request.jsonl = text == "jsonl";
    } else if (arg == "--rollups" && !value) {
      // The request's own flag doubles as the seen mark, as there is no value to take.
      if (request.rollups) throw UsageError{"--rollups: given more than once"};
      request.rollups = true;
    } else {
      // Quotes argv[i] rather than arg, which has already lost its "=value" part.
      throw UsageError{"unknown option " + quoted(argv[i])};
    }
  }
  // Checked after the loop, so the options may come in any order.
  if (!history) throw UsageError{"--history: missing; the history file to export"};
  if (request.from_s && request.to_s && *request.from_s > *request.to_s) {
    throw UsageError{"--from is after --to"};
  }
  return request;
}

}  // namespace

int export_main(int argc, char** argv) {
  ExportRequest request;
  try {
    // All options are parsed before the export starts, so a bad one leaves standard output without
    // partial data.
    request = parse(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << safe_text("smdhost: export: " + e.message) << "\n"
              << "Try 'smdhost export --help'." << std::endl;
    return kUsageError;
  }
  try {
    export_history(request, std::cout);
  } catch (const ExportError& e) {
    // a reader that went away (smdhost export ... | head) is no fault
    if (errno == EPIPE) return 0;
    std::cerr << safe_text(std::string("smdhost: export: ") + e.what()) << std::endl;
    return kFailed;
  }
  return 0;
}
