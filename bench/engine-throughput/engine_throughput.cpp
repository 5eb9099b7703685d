// bench_engine_throughput [--seconds N] [--parallel P ...] [--workers W ...] [--runs R] [--engine PATH ...]
//
// Builds the two-engine tunnel of the end-to-end tests, the same three-namespace topology with
// a plain TUN forwarder without crypto in place of the engines (tun_forwarder: the limit the
// engine's TUN format allows here), and a plain veth pair. Runs an iperf3 TCP transfer over
// each, R times in turn, and prints the median rate of each, the tunnel's share of the other
// two, and for the tunnel and the forwarder the CPU time, system calls and context switches
// per packet and side: what both processes spent, over twice the packets that entered the
// tunnel, since each packet is handled on both sides (counted with perf stat over the middle of
// the transfer). Run it from the build directory (or with SF_BINARY_DIR set) so that it finds
// engine_host and tun_forwarder. --engine PATH runs that engine_host program in the tunnel in
// place of the built one; given more than once, each engine gets a tunnel of its own and they
// take turns in every run (to compare an older build against the same forwarder and veth
// figures), and each engine's anonymous memory before the transfers and after them. --workers W sets the engines' crypto workers of each kind; given once per engine,
// each its own (one engine and several counts: a tunnel per count). --parallel P runs P TCP
// streams; given more than once, a row per count (1 and 4 when none is given). Needs root,
// iperf3, ping and perf.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/enginehost/tunnel.h"

namespace {

using namespace std::chrono_literals;
using testing::enginehost::Process;
using testing::netns::Netns;

// A number of one of the sums at the end of iperf3's JSON report.
std::optional<double> SumField(const std::string& json, const char* sum, const char* field) {
  size_t at = json.find(fmt::format("\"{}\"", sum));
  if (at == std::string::npos) return std::nullopt;
  at = json.find(fmt::format("\"{}\"", field), at);
  if (at == std::string::npos) return std::nullopt;
  at = json.find(':', at);
  return std::strtod(json.c_str() + at + 1, nullptr);
}

// The value of one event in perf stat's CSV output (value,unit,event,...).
std::optional<double> PerfField(const std::string& csv, const char* event) {
  size_t at = csv.find(event);
  if (at == std::string::npos) return std::nullopt;
  size_t line = csv.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  return std::strtod(csv.c_str() + line, nullptr);
}

struct Figure {
  double bits_per_second = 0;
  double retransmits = 0;
  // Per packet and side (one process's share of a packet); 0 when not measured.
  double cpu_us = 0;
  double syscalls = 0;
  double switches = 0;
};

// Packets the kernel handed to the TUN interface's reader so far, counted as they go on the
// wire: a segment of up to 64 KB read at once (with offloads) counts as the MTU-sized packets
// it is split into.
std::optional<double> TunPackets(Netns& ns, const std::string& tun) {
  auto packets = ns.Exec({"cat", "/sys/class/net/" + tun + "/statistics/tx_packets"});
  auto bytes = ns.Exec({"cat", "/sys/class/net/" + tun + "/statistics/tx_bytes"});
  if (!packets || !bytes) return std::nullopt;
  constexpr double kMTU = 1420;
  return std::max(std::strtod(packets->c_str(), nullptr), std::strtod(bytes->c_str(), nullptr) / kMTU);
}

// A process's anonymous resident memory in KiB; 0 when unknown.
double RssAnonKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("RssAnon:")) return std::strtod(line.c_str() + 8, nullptr);
  }
  return 0;
}

struct Measured {
  Netns* a;  // the sending side
  Netns* b;
  std::string tun;               // the TUN interface's name on both sides
  std::vector<pid_t> processes;  // whose work is counted
};

std::optional<Figure> Iperf(Netns& server_ns, Netns& client_ns, const std::string& server_addr, int seconds,
                            int parallel, const std::optional<Measured>& measured) {
  auto server = Process::Start(
      {"ip", "netns", "exec", server_ns.name(), "iperf3", "-s", "-1", "-B", server_addr, "--forceflush"});
  if (!server || !(*server)->WaitFor("Server listening", 10s)) return std::nullopt;
  base::Result<testing::netns::CommandResult> client = base::Fail(base::NewError("not run"));
  std::thread run([&] {
    client = client_ns.ExecCommand(
        {"iperf3", "-c", server_addr, "-t", std::to_string(seconds), "-P", std::to_string(parallel), "-J"});
  });
  Figure f;
  if (measured && seconds >= 3) {
    // The middle of the transfer: past the start, done before the end.
    std::this_thread::sleep_for(1s);
    std::string pids;
    for (pid_t p : measured->processes) pids += (pids.empty() ? "" : ",") + std::to_string(p);
    auto p0a = TunPackets(*measured->a, measured->tun);
    auto p0b = TunPackets(*measured->b, measured->tun);
    auto perf = testing::netns::RunCommand({"perf", "stat", "-x", ",", "-e",
                                            "task-clock,raw_syscalls:sys_enter,context-switches", "-p", pids, "--",
                                            "sleep", std::to_string(seconds - 2)});
    auto p1a = TunPackets(*measured->a, measured->tun);
    auto p1b = TunPackets(*measured->b, measured->tun);
    if (perf && perf->status == 0 && p0a && p0b && p1a && p1b && *p1a + *p1b > *p0a + *p0b) {
      // Each packet is handled twice, once by the side that reads it from its TUN and once by
      // the side that writes it to its own.
      double packets = 2 * (*p1a + *p1b - *p0a - *p0b);
      f.cpu_us = PerfField(perf->err, "task-clock").value_or(0) * 1000 / packets;  // msec
      f.syscalls = PerfField(perf->err, "raw_syscalls:sys_enter").value_or(0) / packets;
      f.switches = PerfField(perf->err, "context-switches").value_or(0) / packets;
    } else {
      std::fprintf(stderr, "perf stat failed: %s\n", perf ? perf->err.c_str() : perf.error().Text().c_str());
    }
  }
  run.join();
  if (!client || client->status != 0) {
    if (client) std::fprintf(stderr, "iperf3: %s%s\n", client->out.c_str(), client->err.c_str());
    return std::nullopt;
  }
  auto bps = SumField(client->out, "sum_received", "bits_per_second");
  if (!bps) return std::nullopt;
  f.bits_per_second = *bps;
  f.retransmits = SumField(client->out, "sum_sent", "retransmits").value_or(0);
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Figure MedianOf(const std::vector<Figure>& runs) {
  auto of = [&](double Figure::*field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*field);
    return Median(v);
  };
  return Figure{of(&Figure::bits_per_second), of(&Figure::retransmits), of(&Figure::cpu_us), of(&Figure::syscalls),
                of(&Figure::switches)};
}

std::string Line(const char* name, const Figure& f) {
  std::string s =
      fmt::format("{:<30} {:8.2f} Gbit/s ({:5.0f} TCP retransmits)", name, f.bits_per_second / 1e9, f.retransmits);
  if (f.cpu_us > 0) {
    s += fmt::format("  {:6.2f} us CPU, {:5.2f} syscalls, {:5.2f} context switches per packet and side", f.cpu_us,
                     f.syscalls, f.switches);
  }
  return s + "\n";
}

// Starts a forwarder in each of the topology's two end namespaces and addresses their TUNs.
base::Result<std::vector<std::unique_ptr<Process>>> StartForwarders(testing::enginehost::Tunnel& t) {
  const std::string program = testing::enginehost::BuiltProgram("bench/engine-throughput/tun_forwarder");
  std::vector<std::unique_ptr<Process>> out;
  for (auto [ns, peer, addr] :
       {std::tuple{&t.a(), "10.0.2.2:51820", "10.200.0.1/24"}, std::tuple{&t.b(), "10.0.1.2:51820", "10.200.0.2/24"}}) {
    auto p = Process::Start({"ip", "netns", "exec", ns->name(), program, "--tun", "fw0", "--mtu", "1420", "--port",
                             "51820", "--peer", peer});
    if (!p) return base::Fail(p.error());
    if (!(*p)->WaitFor("ready", 10s)) return base::Fail(base::NewError("tun_forwarder did not start"));
    out.push_back(std::move(*p));
    if (auto r = ns->Exec({"ip", "addr", "add", addr, "dev", "fw0"}); !r) return base::Fail(r.error());
    if (auto r = ns->Exec({"ip", "link", "set", "fw0", "up"}); !r) return base::Fail(r.error());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  std::vector<int> streams;
  std::vector<int> workers;
  int runs = 1;
  std::vector<std::string> engines;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--parallel") streams.push_back(std::max(1, std::atoi(argv[i + 1])));
    if (a == "--workers") workers.push_back(std::atoi(argv[i + 1]));
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--engine") engines.push_back(argv[i + 1]);
  }
  if (streams.empty()) streams = {1, 4};
  for (const auto& e : engines) {
    if (::access(e.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "--engine %s: not an executable program\n", e.c_str());
      return 2;
    }
  }
  if (engines.empty()) engines.push_back(testing::enginehost::BuiltProgram("testing/enginehost/engine_host"));
  // One --workers for all engines, or one per engine in order (one program given several
  // counts runs once per count); none: each engine's default.
  if (engines.size() == 1 && workers.size() > 1) engines.resize(workers.size(), engines[0]);
  if (workers.size() == 1) workers.resize(engines.size(), workers[0]);
  workers.resize(engines.size(), 0);

  std::vector<std::unique_ptr<testing::enginehost::Tunnel>> tunnels;
  for (size_t k = 0; k < engines.size(); ++k) {
    const std::string& e = engines[k];
    auto tunnel = testing::enginehost::Tunnel::Create({.workers = workers[k], .engine_host = e});
    if (!tunnel) {
      std::fprintf(stderr, "tunnel (%s): %s\n", e.c_str(), tunnel.error().Text().c_str());
      return 1;
    }
    if (auto r = (*tunnel)->Configure(); !r) {
      std::fprintf(stderr, "configure (%s): %s\n", e.c_str(), r.error().Text().c_str());
      return 1;
    }
    // The handshake happens on the first packets.
    for (int i = 0; i < 5; ++i) {
      auto p = (*tunnel)->a().ExecCommand({"ping", "-c", "1", "-W", "2", "-q", "10.200.0.2"});
      if (p && p->status == 0) break;
    }
    tunnels.push_back(std::move(*tunnel));
  }

  auto plain = testing::enginehost::Tunnel::Create({.start_a = false, .start_b = false});
  if (!plain) {
    std::fprintf(stderr, "forwarder topology: %s\n", plain.error().Text().c_str());
    return 1;
  }
  auto forwarders = StartForwarders(**plain);
  if (!forwarders) {
    std::fprintf(stderr, "forwarders: %s\n", forwarders.error().Text().c_str());
    return 1;
  }

  auto p1 = Netns::Create("veth");
  auto p2 = Netns::Create("veth");
  if (!p1 || !p2 || !testing::netns::AddVethPair(*p1, "v1", *p2, "v2") ||
      !testing::netns::AddAddress(*p1, "v1", "10.9.0.1/24") || !testing::netns::AddAddress(*p2, "v2", "10.9.0.2/24")) {
    std::fprintf(stderr, "veth pair could not be made\n");
    return 1;
  }

  std::vector<Measured> measured_engines;
  for (auto& t : tunnels) {
    measured_engines.push_back(Measured{&t->a(), &t->b(), "wg0", {t->engine_a().pid(), t->engine_b()->pid()}});
  }
  Measured plain_fw{&(*plain)->a(), &(*plain)->b(), "fw0", {(*forwarders)[0]->pid(), (*forwarders)[1]->pid()}};
  std::vector<std::pair<double, double>> memory_before;  // per engine: sides A and B, KiB
  for (auto& t : tunnels) memory_before.emplace_back(RssAnonKiB(t->engine_a().pid()), RssAnonKiB(t->engine_b()->pid()));

  // The engines, the forwarder and the veth pair take turns in every run, so that a change in
  // the machine's load falls on all of them alike; each run has a row per stream count.
  std::string out;
  for (int parallel : streams) {
    std::vector<std::vector<Figure>> tunnel_runs(tunnels.size());
    std::vector<Figure> forwarder_runs, veth_runs;
    for (int i = 0; i < runs; ++i) {
      std::string line = fmt::format("{} stream(s), run {}: tunnel", parallel, i + 1);
      for (size_t k = 0; k < tunnels.size(); ++k) {
        auto t = Iperf(tunnels[k]->b(), tunnels[k]->a(), "10.200.0.2", seconds, parallel, measured_engines[k]);
        if (!t) {
          std::fprintf(stderr, "iperf3 through the tunnel of %s failed\n", engines[k].c_str());
          return 1;
        }
        tunnel_runs[k].push_back(*t);
        line += fmt::format(" {:.2f}", t->bits_per_second / 1e9);
      }
      auto f = Iperf((*plain)->b(), (*plain)->a(), "10.200.0.2", seconds, parallel, plain_fw);
      auto v = Iperf(*p2, *p1, "10.9.0.2", seconds, parallel, std::nullopt);
      if (!f || !v) {
        std::fprintf(stderr, "iperf3 failed\n");
        return 1;
      }
      forwarder_runs.push_back(*f);
      veth_runs.push_back(*v);
      if (runs > 1) {
        std::printf("%s", fmt::format("{}, forwarder {:.2f}, veth {:.2f} Gbit/s\n", line, f->bits_per_second / 1e9,
                                      v->bits_per_second / 1e9)
                              .c_str());
        std::fflush(stdout);
      }
    }
    Figure f = MedianOf(forwarder_runs), v = MedianOf(veth_runs);
    out += fmt::format("{} stream(s): medians of {} run(s), {} s each:\n", parallel, runs, seconds);
    for (size_t k = 0; k < tunnels.size(); ++k) {
      Figure t = MedianOf(tunnel_runs[k]);
      out += fmt::format("engine {}: {}{}\n", k + 1, engines[k],
                         workers[k] > 0 ? fmt::format(" ({} workers)", workers[k]) : std::string()) +
             Line("tunnel (engine, ChaCha20-Poly1305):", t) +
             fmt::format("tunnel / veth:      {:8.3f}\ntunnel / forwarder: {:8.3f}\n",
                         t.bits_per_second / v.bits_per_second, t.bits_per_second / f.bits_per_second);
    }
    out += Line("TUN forwarder (no crypto):", f) + Line("plain veth pair:", v);
  }
  // What the engines keep once the traffic has stopped: their pools let go of idle buffers
  // within two seconds.
  std::this_thread::sleep_for(3s);
  for (size_t k = 0; k < tunnels.size(); ++k) {
    out += fmt::format(
        "engine {} anonymous memory, A / B: {:.1f} / {:.1f} MiB before the transfers, "
        "{:.1f} / {:.1f} MiB 3 s after\n",
        k + 1, memory_before[k].first / 1024, memory_before[k].second / 1024,
        RssAnonKiB(tunnels[k]->engine_a().pid()) / 1024, RssAnonKiB(tunnels[k]->engine_b()->pid()) / 1024);
  }
  std::printf("%s", out.c_str());
  return 0;
}
