// bench_engine_throughput [--seconds N] [--parallel P] [--workers W]
//
// Builds the two-engine tunnel of the end-to-end tests and a plain veth pair, runs an iperf3
// TCP transfer over each and prints both rates and the tunnel's share of the plain one. Run it
// from the build directory (or with SF_BINARY_DIR set) so that it finds engine_host.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "testing/enginehost/tunnel.h"

namespace {

using namespace std::chrono_literals;
using testing::enginehost::Process;

// A number of one of the sums at the end of iperf3's JSON report.
std::optional<double> SumField(const std::string& json, const char* sum, const char* field) {
  size_t at = json.find(fmt::format("\"{}\"", sum));
  if (at == std::string::npos) return std::nullopt;
  at = json.find(fmt::format("\"{}\"", field), at);
  if (at == std::string::npos) return std::nullopt;
  at = json.find(':', at);
  return std::strtod(json.c_str() + at + 1, nullptr);
}

struct Rate {
  double bits_per_second = 0;
  double retransmits = 0;
};

std::optional<Rate> Iperf(testing::netns::Netns& server_ns, testing::netns::Netns& client_ns,
                            const std::string& server_addr, int seconds, int parallel) {
  auto server = Process::Start({"ip", "netns", "exec", server_ns.name(), "iperf3", "-s", "-1", "-B", server_addr,
                                "--forceflush"});
  if (!server || !(*server)->WaitFor("Server listening", 10s)) return std::nullopt;
  auto client = client_ns.ExecCommand({"iperf3", "-c", server_addr, "-t", std::to_string(seconds), "-P",
                                       std::to_string(parallel), "-J"});
  if (!client || client->status != 0) {
    if (client) std::fprintf(stderr, "iperf3: %s%s\n", client->out.c_str(), client->err.c_str());
    return std::nullopt;
  }
  auto bps = SumField(client->out, "sum_received", "bits_per_second");
  if (!bps) return std::nullopt;
  return Rate{*bps, SumField(client->out, "sum_sent", "retransmits").value_or(0)};
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5;
  int parallel = 1;
  int workers = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--parallel") parallel = std::atoi(argv[i + 1]);
    if (a == "--workers") workers = std::atoi(argv[i + 1]);
  }

  auto tunnel = testing::enginehost::Tunnel::Create({.workers = workers});
  if (!tunnel) {
    std::fprintf(stderr, "tunnel: %s\n", tunnel.error().Text().c_str());
    return 1;
  }
  if (auto r = (*tunnel)->Configure(); !r) {
    std::fprintf(stderr, "configure: %s\n", r.error().Text().c_str());
    return 1;
  }
  // The handshake happens on the first packets.
  for (int i = 0; i < 5; ++i) {
    auto p = (*tunnel)->a().ExecCommand({"ping", "-c", "1", "-W", "2", "-q", "10.200.0.2"});
    if (p && p->status == 0) break;
  }

  auto p1 = testing::netns::Netns::Create("veth");
  auto p2 = testing::netns::Netns::Create("veth");
  if (!p1 || !p2 || !testing::netns::AddVethPair(*p1, "v1", *p2, "v2") ||
      !testing::netns::AddAddress(*p1, "v1", "10.9.0.1/24") || !testing::netns::AddAddress(*p2, "v2", "10.9.0.2/24")) {
    std::fprintf(stderr, "veth pair could not be made\n");
    return 1;
  }

  auto through_tunnel = Iperf((*tunnel)->b(), (*tunnel)->a(), "10.200.0.2", seconds, parallel);
  auto through_veth = Iperf(*p2, *p1, "10.9.0.2", seconds, parallel);
  if (!through_tunnel || !through_veth) {
    std::fprintf(stderr, "iperf3 failed\n");
    return 1;
  }
  std::printf("%s", fmt::format("tunnel (engine, ChaCha20-Poly1305): {:8.2f} Gbit/s ({} TCP retransmits)\n"
                                "plain veth pair:                    {:8.2f} Gbit/s ({} TCP retransmits)\n"
                                "tunnel / veth:                      {:8.3f}\n",
                                through_tunnel->bits_per_second / 1e9, through_tunnel->retransmits,
                                through_veth->bits_per_second / 1e9, through_veth->retransmits,
                                through_tunnel->bits_per_second / through_veth->bits_per_second)
                        .c_str());
  return 0;
}
