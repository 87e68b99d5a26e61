// The peer section: collectd's modbus plug-in (Debian's collectd-core) reading the same 49 words
// from the same simulated unit as smdhost, each sampled from /proc while it polls. collectd reads
// at most 4 registers a transaction and frames 8N1 only; the pty ignores framing, so it is
// answered here where a real 8E1 line would not answer it.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/e2e_support.h"
#include "sim/tq580_simulator.h"

namespace e2e {

namespace {

constexpr const char* kCollectd = "/usr/sbin/collectd";
constexpr const char* kCollectdPlugins = "/usr/lib/collectd";
constexpr int kFirstRegister = 0x4010;
constexpr int kWords = 49;
// collectd's largest register type (Uint64) spans 4 registers, so 49 words take 13 reads.
constexpr int kWordsPerRead = 4;
constexpr long kLeadPolls = 5;
constexpr long kPolls = 200;

struct Peer {
  std::string name;
  long transactions_per_poll = 1;
  std::string note;
  double polls_per_s = 0;
  double cpu_us_per_poll = 0;
  std::map<std::string, double> cpu_us_by_thread;
};

// Reads every word once per interval, as fast as the line lets it (a read that takes longer
// than the interval is followed by the next at once), and keeps what it reads nowhere: the
// built-in target "stop" ends each value's way before any write plug-in.
std::string collectd_config(const TempDir& dir, const std::string& port, int baud) {
  std::string data;
  std::string collect;
  int block = 0;
  for (int word = 0; word < kWords; word += kWordsPerRead, ++block) {
    const bool wide = word + kWordsPerRead <= kWords;
    const std::string name = "w" + std::to_string(word);
    data += "  <Data \"" + name + "\">\n    RegisterBase " + std::to_string(kFirstRegister + word) +
            "\n    RegisterType " + (wide ? "Uint64" : "Uint16") +
            "\n    RegisterCmd ReadHolding\n    Type gauge\n    Instance \"" + name +
            "\"\n  </Data>\n";
    collect += "      Collect \"" + name + "\"\n";
  }
  return "Hostname \"bench\"\nFQDNLookup false\nBaseDir \"" + dir.file("") + "\"\nPIDFile \"" +
         dir.file("collectd.pid") + "\"\nPluginDir \"" + kCollectdPlugins +
         "\"\nTypesDB \"/usr/share/collectd/types.db\"\nInterval 1\nReadThreads 1\n"
         "LoadPlugin logfile\n<Plugin logfile>\n  LogLevel err\n  File \"" +
         dir.file("collectd.log") +
         "\"\n</Plugin>\nPostCacheChain \"PostCache\"\n<Chain \"PostCache\">\n  Target \"stop\"\n"
         "</Chain>\nLoadPlugin modbus\n<Plugin modbus>\n" +
         data + "  <Host \"tq580\">\n    Device \"" + port + "\"\n    Baudrate " +
         std::to_string(baud) + "\n    Interval 0.001\n    <Slave 1>\n      Instance \"unit\"\n" +
         collect + "    </Slave>\n  </Host>\n</Plugin>\n";
}

// Samples the program between its poll kLeadPolls and kLeadPolls + kPolls, as the simulator
// counts its requests; then lets it end or ends it.
void sample_peer(Tq580Simulator& sim, Peer& peer, const std::vector<std::string>& args,
                 const std::string& log, bool ends_by_itself) {
  const std::uint64_t base = sim.requests(1);
  RunningChild child(args, log);
  const auto at_poll = [&](long n) {
    const auto request = base + static_cast<std::uint64_t>(n * peer.transactions_per_poll);
    if (!sim.wait_for_requests(1, request, std::chrono::seconds(30))) {
      throw std::runtime_error("`" + command_text(args) + "` made no request " +
                               std::to_string(request - base) + " within 30 s (see " + log + ")");
    }
    return sample(child.pid(), "");
  };
  const Sample first = at_poll(kLeadPolls);
  const Sample last = at_poll(kLeadPolls + kPolls);
  if (ends_by_itself) {
    child.wait();
  } else {
    child.terminate();
  }
  peer.polls_per_s =
      static_cast<double>(kPolls) / std::chrono::duration<double>(last.at - first.at).count();
  peer.cpu_us_per_poll = (last.cpu_s - first.cpu_s) * 1e6 / kPolls;
  for (const auto& [thread, cpu_s] : last.cpu_by_thread) {
    const auto before = first.cpu_by_thread.find(thread);
    const double from = before == first.cpu_by_thread.end() ? 0 : before->second;
    peer.cpu_us_by_thread[thread] = (cpu_s - from) * 1e6 / kPolls;
  }
}

}  // namespace

void peer_section(const Options& options, const TempDir& dir, Targets&) {
  constexpr int kBaud = 4800;
  SimOptions sim_options;
  sim_options.baud = kBaud;
  sim_options.bits_per_char = 11;
  sim_options.link_path = dir.file("pty-peer");
  Tq580Simulator sim(sim_options);
  sim.add_unit(1);
  sim.start();
  const std::string port = sim.device_path();
  const std::string config = dir.write("one-peer.json", one_unit_config(port, kBaud));
  const std::string polls = std::to_string(kLeadPolls + kPolls + 1);

  std::vector<Peer> rows;
  rows.push_back({"smdhost, text", 1, "8E1, one read of 49 registers", 0, 0, {}});
  sample_peer(sim, rows.back(), {options.smdhost, "--config", config, "--cycles", polls},
              dir.file("peer-smdhost.err"), true);
  rows.push_back({"plain libmodbus loop", 1, "8E1, one read of 49 registers", 0, 0, {}});
  sample_peer(sim, rows.back(),
              {PLAIN_LOOP_PROGRAM, port, std::to_string(kBaud), "E", "1", "1", polls},
              dir.file("peer-loop.err"), true);
  const bool have_collectd =
      access(kCollectd, X_OK) == 0 &&
      access((std::string(kCollectdPlugins) + "/modbus.so").c_str(), R_OK) == 0;
  if (have_collectd) {
    rows.push_back({"collectd, modbus plug-in",
                    (kWords + kWordsPerRead - 1) / kWordsPerRead,
                    "8N1 only (answered because a pty ignores framing); reads of at most 4 "
                    "registers",
                    0,
                    0,
                    {}});
    const std::string conf = dir.write("collectd.conf", collectd_config(dir, port, kBaud));
    sample_peer(sim, rows.back(), {kCollectd, "-f", "-C", conf}, dir.file("collectd.err"), false);
  }
  sim.stop();

  std::printf("\nPeer: the same 49 words from the same unpaced simulator at %d baud, %ld polls\n",
              kBaud, kPolls);
  std::printf("  %-26s %13s %9s %12s %10s  %s\n", "program", "transactions", "polls/s",
              "CPU us/poll", "x smdhost", "what it can do");
  for (const Peer& p : rows) {
    std::printf("  %-26s %13ld %9.2f %12.1f %10.3f  %s\n", p.name.c_str(), p.transactions_per_poll,
                p.polls_per_s, p.cpu_us_per_poll, p.cpu_us_per_poll / rows[0].cpu_us_per_poll,
                p.note.c_str());
  }
  std::printf("  smdhost's CPU a poll by thread:");
  for (const auto& [thread, us] : rows[0].cpu_us_by_thread) {
    std::printf(" %s %.1f us (%.0f%%)", thread.c_str(), us, 100 * us / rows[0].cpu_us_per_poll);
  }
  std::printf("\n");
  if (!have_collectd) {
    std::printf("  %-26s  not installed (%s, %s/modbus.so: Debian's collectd-core)\n",
                "collectd, modbus plug-in", kCollectd, kCollectdPlugins);
  }
  std::printf(
      "  notes: transactions a poll of all 49 words; CPU is every thread's time on a CPU\n"
      "  (schedstat) between the poll %ld and the poll %ld as the simulator counts requests.\n"
      "  collectd reads with a 1 ms interval, which is shorter than its reads take, so it reads\n"
      "  back to back; it is stopped with SIGTERM by its pid. smdhost and the loop keep the\n"
      "  3.5-character silence before each request; collectd keeps none.\n",
      kLeadPolls, kLeadPolls + kPolls);
}

}  // namespace e2e
