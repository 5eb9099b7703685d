// bench_engine_soak [--seconds N] [--window S] [--engine PATH]
//
// Soaks the two-engine tunnel of the end-to-end tests: a ping runs through the tunnel from A to
// B for N seconds (600 by default) while the routing namespace floods B's port with malformed
// datagrams: random bytes, truncated handshake messages, unknown types, oversize datagrams,
// transport messages for unknown indices, cookie replies for unknown senders, and handshake
// initiations and responses that carry a valid MAC1 (so B does the expensive part of the
// handshake before it fails). Every S seconds (10) it prints the ping's replies in the window,
// the datagrams sent and both engines' resident memory. At the end it prints a verdict: no crash
// (both engines still run), no stall (every window had replies), and resident memory flat after
// the first minute: at most 4 MiB or 10% above the first minute's most, and no steady rise
// after it (the least-squares slope of the windows after the first minute must stay under
// 1 MiB per nine minutes, the default run's span after its first minute: a slow leak stays
// inside the first bound for a long time but shows in the slope, in a short run too). Run it from the build directory (or with SF_BINARY_DIR set) so that it
// finds engine_host; --engine runs another engine_host build instead.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "engine/device/constants.h"
#include "engine/device/cookie.h"
#include "engine/device/noise_protocol.h"
#include "testing/enginehost/tunnel.h"

namespace {

using namespace std::chrono_literals;

// Resident memory of a process in KiB; 0 when it is gone.
long RssKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// One malformed datagram of kind k.
std::vector<uint8_t> Malformed(int k, std::mt19937_64& rng, engine::device::CookieGenerator& macs) {
  using namespace engine::device;
  auto random_bytes = [&](size_t n) {
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  switch (k) {
    case 0:  // random bytes of a random length, sometimes empty
      return random_bytes(rng() % 1500);
    case 1: {  // a handshake type with a length one off its own
      static const size_t sizes[] = {MessageInitiationSize, MessageResponseSize, MessageCookieReplySize};
      int t = static_cast<int>(rng() % 3);
      auto b = random_bytes(sizes[t] + (rng() % 2 ? 1 : -1) * static_cast<int>(1 + rng() % 16));
      Put32(b, 0, static_cast<uint32_t>(t + 1));
      return b;
    }
    case 2: {  // an unknown type, or a known one with reserved bytes set
      auto b = random_bytes(MessageInitiationSize);
      Put32(b, 0, rng() % 2 ? static_cast<uint32_t>(5 + rng() % 250) : static_cast<uint32_t>(1 | (rng() << 8)));
      return b;
    }
    case 3: {  // oversize: a transport message far above the MTU
      auto b = random_bytes(8000 + rng() % 57000);
      Put32(b, 0, MessageTransportType);
      return b;
    }
    case 4: {  // transport message for an unknown index
      auto b = random_bytes(MessageTransportSize + rng() % 1400);
      Put32(b, 0, MessageTransportType);
      return b;
    }
    case 5: {  // cookie reply for an unknown sender
      auto b = random_bytes(MessageCookieReplySize);
      Put32(b, 0, MessageCookieReplyType);
      return b;
    }
    case 6: {  // initiation with a valid MAC1
      auto b = random_bytes(MessageInitiationSize);
      Put32(b, 0, MessageInitiationType);
      macs.AddMacs(b);
      return b;
    }
    default: {  // response with a valid MAC1
      auto b = random_bytes(MessageResponseSize);
      Put32(b, 0, MessageResponseType);
      macs.AddMacs(b);
      return b;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 600;
  int window = 10;
  testing::enginehost::TunnelOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--window") window = std::max(2, std::atoi(argv[i + 1]));
    if (a == "--engine") options.engine_host = argv[i + 1];
  }
  signal(SIGPIPE, SIG_IGN);

  auto tunnel = testing::enginehost::Tunnel::Create(options);
  if (!tunnel) {
    std::fprintf(stderr, "tunnel: %s\n", tunnel.error().Text().c_str());
    return 1;
  }
  if (auto r = (*tunnel)->Configure(); !r) {
    std::fprintf(stderr, "configure: %s\n", r.error().Text().c_str());
    return 1;
  }
  auto& t = **tunnel;
  bool up = false;
  for (int i = 0; i < 10 && !up; ++i) {
    auto p = t.a().ExecCommand({"ping", "-c", "1", "-W", "2", "-q", "10.200.0.2"});
    up = p && p->status == 0;
  }
  if (!up) {
    std::fprintf(stderr, "the tunnel did not come up\n");
    return 1;
  }

  engine::device::NoisePublicKey pk_b;
  if (!pk_b.FromHex(t.public_b_hex())) return 1;
  // The flood comes from the routing namespace: an address of its own, so B's per-address
  // handshake limit charges the flood and not A.
  auto sock = t.r().RunIn([] { return base::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); });
  if (!sock || !sock->IsValid()) {
    std::fprintf(stderr, "flood socket could not be made\n");
    return 1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(51820);
  inet_pton(AF_INET, "10.0.2.2", &to.sin_addr);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> flood_sent{0};
  std::thread flood([&] {
    std::mt19937_64 rng(20261217);
    engine::device::CookieGenerator macs;
    macs.Init(pk_b);
    while (!stop.load()) {
      // Bursts of 64 with a short pause: some 30,000 datagrams a second at most.
      for (int i = 0; i < 64; ++i) {
        auto b = Malformed(static_cast<int>(rng() % 8), rng, macs);
        if (::sendto(sock->Get(), b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) {
          flood_sent.fetch_add(1, std::memory_order_relaxed);
        }
      }
      std::this_thread::sleep_for(2ms);
    }
  });

  const pid_t pid_a = t.engine_a().pid(), pid_b = t.engine_b()->pid();
  const int windows = std::max(1, seconds / window);
  const int first_minute = std::max(1, 60 / window);
  const int count = window * 5;  // one ping every 0.2 s
  long peak_first_a = 0, peak_first_b = 0, peak_after_a = 0, peak_after_b = 0;
  std::vector<double> after_a, after_b;  // resident memory of each window after the first minute
  int stalls = 0, total_sent = 0, total_received = 0;
  bool crashed = false;
  std::printf("window  replies  flood datagrams  RSS A KiB  RSS B KiB\n");
  std::fflush(stdout);
  for (int w = 0; w < windows; ++w) {
    auto p = t.a().ExecCommand({"ping", "-q", "-c", std::to_string(count), "-i", "0.2", "-W", "1", "10.200.0.2"});
    int received = 0;
    if (p) {
      size_t at = p->out.find(" received");
      if (at != std::string::npos) {
        size_t start = p->out.rfind(' ', at - 1);
        received = std::atoi(p->out.c_str() + start + 1);
      }
    }
    total_sent += count;
    total_received += received;
    if (received == 0) ++stalls;
    long rss_a = RssKiB(pid_a), rss_b = RssKiB(pid_b);
    if (!Alive(pid_a) || !Alive(pid_b)) crashed = true;
    if (w < first_minute) {
      peak_first_a = std::max(peak_first_a, rss_a);
      peak_first_b = std::max(peak_first_b, rss_b);
    } else {
      peak_after_a = std::max(peak_after_a, rss_a);
      peak_after_b = std::max(peak_after_b, rss_b);
      after_a.push_back(static_cast<double>(rss_a));
      after_b.push_back(static_cast<double>(rss_b));
    }
    std::printf("%6d  %3d/%-3d  %15llu  %9ld  %9ld\n", w + 1, received, count,
                static_cast<unsigned long long>(flood_sent.load()), rss_a, rss_b);
    std::fflush(stdout);
    if (crashed) break;
  }
  stop.store(true);
  flood.join();

  auto flat = [](long first, long after) { return after == 0 || after <= std::max(first + 4096, first * 11 / 10); };
  // Least-squares slope in KiB a minute; 0 with fewer than three windows.
  auto slope = [&](const std::vector<double>& rss) {
    const size_t n = rss.size();
    if (n < 3) return 0.0;
    double mean_x = (static_cast<double>(n) - 1) / 2, mean_y = 0;
    for (double y : rss) mean_y += y / static_cast<double>(n);
    double sxy = 0, sxx = 0;
    for (size_t i = 0; i < n; ++i) {
      sxy += (static_cast<double>(i) - mean_x) * (rss[i] - mean_y);
      sxx += (static_cast<double>(i) - mean_x) * (static_cast<double>(i) - mean_x);
    }
    return sxy / sxx * 60.0 / window;
  };
  constexpr double kMaxSlope = 1024.0 / 9;  // KiB a minute
  const double slope_a = slope(after_a), slope_b = slope(after_b);
  auto steady = [&](double s) { return s < kMaxSlope; };
  bool memory_flat =
      flat(peak_first_a, peak_after_a) && flat(peak_first_b, peak_after_b) && steady(slope_a) && steady(slope_b);
  std::printf("%s",
              fmt::format("ping: {} of {} replies ({:.2f}% lost); windows without a reply: {}\n"
                          "flood: {} malformed datagrams\n"
                          "resident memory, first minute's most -> most after it: A {} -> {} KiB, B {} -> {} KiB\n"
                          "resident memory after the first minute, slope: A {:.0f}, B {:.0f} KiB a minute "
                          "(at most {:.0f})\n"
                          "verdict: {}, {}, {}\n",
                          total_received, total_sent, 100.0 * (total_sent - total_received) / total_sent, stalls,
                          flood_sent.load(), peak_first_a, peak_after_a, peak_first_b, peak_after_b, slope_a, slope_b,
                          kMaxSlope, crashed ? "CRASHED" : "no crash", stalls ? "STALLED" : "no stall",
                          memory_flat ? "memory flat" : "MEMORY GREW")
                  .c_str());
  return crashed || stalls || !memory_flat ? 1 : 0;
}
