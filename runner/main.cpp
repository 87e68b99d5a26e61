// smdhost: loads device plug-ins, polls the Modbus RTU lines of a configuration and reports
// records, alarms and errors until it has run its cycles or is told to stop.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runner/config/config.h"
#include "runner/device/device_output.h"
#include "runner/output/events.h"
#include "runner/history/history.h"
#include "runner/web/http_server.h"
#include "runner/output/output_queue.h"
#include "runner/device/plugins.h"
#include "runner/export_command.h"
#include "runner/runner.h"
#include "runner/scan/scan_command.h"
#include "runner/output/safe_text.h"
#include "runner/service_notify.h"
#include "runner/output/start_error.h"
#include "runner/web/status_board.h"
#include "runner/output/stdout_batch.h"
#include "runner/vacuum_command.h"

#ifndef SMDHOST_VERSION
#define SMDHOST_VERSION "unknown"
#endif

namespace {

constexpr int kUsageError = 2;

const char kUsage[] =
    "usage: smdhost --config FILE [--plugin PATH]... [--plugin-dir DIR] [--cycles N] [--json]\n"
    "               [--history FILE]\n"
    "       smdhost --check --config FILE [--plugin PATH]... [--plugin-dir DIR] [--history FILE]\n"
    "       smdhost scan --port PORT [--baud LIST] [--parity LIST] [--slaves RANGE] ...\n"
    "       smdhost export --history FILE [--data-id N] [--from TIME] [--to TIME]\n"
    "                      [--format csv|jsonl] [--rollups]   (smdhost export --help)\n"
    "       smdhost vacuum --history FILE\n"
    "\n"
    "  --config FILE    the lines and devices to poll (JSON)\n"
    "  --plugin PATH    a device plug-in to load; repeatable\n"
    "  --plugin-dir DIR load every *.so of DIR (default, without --plugin: the installation's\n"
    "                   plug-in directory, or smdhost's own folder in a build tree)\n"
    "  --check          set everything up, open no port, say whether the configuration is good\n"
    "  --cycles N       stop after N poll cycles of every device (default: until SIGINT/SIGTERM)\n"
    "  --json           one JSON object a line instead of readable lines\n"
    "  --history FILE   the SQLite history (default: the configuration's \"history\", if any)\n"
    "  --help           this text\n"
    "  --version        the version\n";

struct Options {
  std::string config;
  std::vector<std::string> plugins;
  std::optional<std::string> plugin_dir;
  bool check = false;
  std::optional<long> cycles;
  bool json = false;
  std::optional<std::string> history;
};

[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << safe_text("smdhost: " + message) << "\n"
            << "Try 'smdhost --help'." << std::endl;
  std::exit(kUsageError);
}

Options parse_args(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inline_value;
    const auto eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--version") {
      std::cout << "smdhost " << SMDHOST_VERSION << std::endl;
      std::exit(0);
    } else if (arg == "--config") {
      options.config = value();
    } else if (arg == "--plugin") {
      options.plugins.push_back(value());
    } else if (arg == "--plugin-dir") {
      options.plugin_dir = value();
    } else if (arg == "--check") {
      if (inline_value) usage_error("--check takes no value");
      options.check = true;
    } else if (arg == "--history") {
      options.history = value();
      if (options.history->empty()) {
        usage_error("--history: expected a file name, got an empty one");
      }
    } else if (arg == "--json") {
      if (inline_value) usage_error("--json takes no value");
      options.json = true;
    } else if (arg == "--cycles") {
      const std::string text = value();
      char* end = nullptr;
      errno = 0;
      const long n = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || errno != 0 || n < 1) {
        usage_error("--cycles: expected a whole number of at least 1, got \"" + text + "\"");
      }
      options.cycles = n;
    } else {
      usage_error("unknown argument \"" + arg + "\"");
    }
  }
  if (options.config.empty()) usage_error("--config FILE is required");
  return options;
}

// A descriptor of 0, 1 and 2 that was closed when smdhost started is opened on /dev/null, so
// that the first file smdhost opens (a serial port) never takes its place: what is written to
// standard output must never reach a bus.
void open_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // the lowest free descriptor, which is fd: the ones below it are open by now
    const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null < 0) {
      const std::string message =
          std::string("smdhost: cannot open /dev/null: ") + std::strerror(errno) + "\n";
      // standard error only when it is open already; else there is nowhere safe to say so
      if (fcntl(STDERR_FILENO, F_GETFD) != -1) {
        [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, message.data(), message.size());
      }
      _exit(kUsageError);
    }
  }
}

// SIGINT and SIGTERM go to one thread: the first stops the runner, which cuts off the
// transactions under way; a second one ends the program at once. SIGHUP is only reported:
// nothing reloads yet.
std::mutex g_runner_mutex;
Runner* g_runner = nullptr;
bool g_stop_asked = false;

// Stops the runner, or the one about to be made: on a signal, or when the reader of standard
// output has gone.
void stop_runner() {
  const std::lock_guard<std::mutex> lock(g_runner_mutex);
  g_stop_asked = true;
  if (g_runner != nullptr) g_runner->stop();
}

void watch_signals(sigset_t set) {
  int count = 0;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      static const char kIgnored[] =
          "smdhost: SIGHUP ignored: reloading is not supported; restart smdhost to apply changes\n";
      [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, kIgnored, sizeof kIgnored - 1);
      continue;
    }
    if (++count >= 2) _exit(128 + sig);
    notify_stopping();
    stop_runner();
  }
}

// Points the watcher at the runner for as long as the runner lives.
class SignalTarget {
 public:
  explicit SignalTarget(Runner& runner) {
    const std::lock_guard<std::mutex> lock(g_runner_mutex);
    g_runner = &runner;
    if (g_stop_asked) runner.stop();
  }
  ~SignalTarget() {
    const std::lock_guard<std::mutex> lock(g_runner_mutex);
    g_runner = nullptr;
  }
  SignalTarget(const SignalTarget&) = delete;
  SignalTarget& operator=(const SignalTarget&) = delete;
};

}  // namespace

int main(int argc, char** argv) {
  open_closed_standard_descriptors();
  // A reader of standard output that goes away makes the write fail with EPIPE, which stops
  // smdhost as a signal does, instead of killing it.
  signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string(argv[1]) == "scan") {
    return run_scan_command(std::vector<std::string>(argv + 2, argv + argc));
  }
  if (argc > 1 && std::strcmp(argv[1], "export") == 0) return export_main(argc - 1, argv + 1);
  if (argc > 1 && std::strcmp(argv[1], "vacuum") == 0) {
    return run_vacuum_command(argc - 1, argv + 1);
  }
  const Options options = parse_args(argc, argv);

  // Blocked before any thread starts, so that only the watcher receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    starting("the signal watcher", [&signals] { std::thread(watch_signals, signals).detach(); });
    const Config config = read_config_file(options.config);
    PluginSet plugins;
    for (const std::string& path : options.plugins) plugins.load(path);
    if (options.plugin_dir || options.plugins.empty()) {
      plugins.load_dir(options.plugin_dir.value_or(default_plugin_dir()));
    }

    RunnerOptions runner_options;
    runner_options.cycles = options.cycles;
    runner_options.check_only = options.check;
    if (options.history) {
      runner_options.history_path = *options.history;
    } else if (!config.history.empty()) {
      runner_options.history_path = resolve_beside(options.config, config.history);
    }

    std::optional<OutputQueue> queue;
    starting("standard output's writer",
             [&queue] { queue.emplace(STDOUT_FILENO, STDERR_FILENO, stop_runner); });
    StdoutBatch output(
        std::cout, [&queue](const std::string& bytes) { queue->push(bytes); }, &stdout);
    runner_options.output = &output;
    std::optional<DeviceOutput> device_output;
    if (options.json) device_output.emplace(output);
    runner_options.device_output = device_output ? &*device_output : nullptr;
    TextSink text(std::cout);
    JsonSink json(device_output ? device_output->events() : std::cout);
    EventSink& out = options.json ? static_cast<EventSink&>(json) : text;
    // With a web server, the board sees every event on its way to the output.
    std::optional<StatusBoard> board;
    if (config.http && !options.check) board.emplace(config, out);
    if (board) {
      runner_options.on_alarms_restored = [&board](std::uint32_t data_id, const auto& alarms) {
        board->restore_alarms(data_id, alarms);
      };
    }
    ServiceNotifier service(config, board ? static_cast<EventSink&>(*board) : out);
    runner_options.on_lines_started = [&service] { service.ready(); };
    Runner runner(config, plugins, service.sink(), runner_options);
    if (options.check) {
      std::cout << "smdhost: " << options.config << ": ok: " << describe_devices(config)
                << std::endl;
      return 0;
    }
    std::optional<WebServer> web;
    if (board) {
      starting("the web server", [&] {
        WebOptions web_options{options.config, runner_options.history_path, {}};
        for (const std::string& line : board->line_names()) {
          web_options.line_framing[line] = runner.line_framing(line);
        }
        web.emplace(*board, web_options);
      });
      std::cerr << "smdhost: status page at " << web->url() << std::endl;
    }
    std::optional<ServiceNotifier::Watchdog> watchdog;
    starting("the service watchdog", [&] { watchdog.emplace(service, runner); });
    const SignalTarget target(runner);
    if (runner.run()) {
      const std::vector<std::string> silent = runner.devices_without_records();
      for (const std::string& line : silent) std::cerr << safe_text("smdhost: " + line) << "\n";
      if (!silent.empty()) {
        std::cout << std::flush;
        return 1;
      }
    }
  } catch (const ConfigError& e) {
    std::cerr << safe_text(e.what()) << std::endl;
    return kUsageError;
  } catch (const PluginError& e) {
    std::cerr << safe_text(e.what()) << std::endl;
    return kUsageError;
  } catch (const HistoryError& e) {
    std::cerr << safe_text(std::string("smdhost: ") + e.what()) << std::endl;
    return kUsageError;
  } catch (const StartError& e) {
    std::cerr << safe_text(e.what()) << std::endl;
    return kUsageError;
  } catch (const std::exception& e) {
    // what set-up threw beyond the errors above: the part is not known, what it lacked may be
    const std::string shortage = shortage_text(e);
    std::cerr << safe_text("smdhost: cannot start: " + (shortage.empty() ? e.what() : shortage))
              << std::endl;
    return kUsageError;
  }
  std::cout << std::flush;
  return 0;
}
