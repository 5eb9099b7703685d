// Costs of the engine's handshake, routing and replay paths.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "engine/device/device.h"
#include "engine/device/test_access.h"
#include "engine/replay/replay.h"

namespace engine::device {
namespace {

// Times single steps of the handshake, look-ups by address, the replay filter and one transport
// seal. The handshake benchmarks build a Pair, two devices that know each other as peers, with a
// as initiator and b as responder; they run the earlier steps untimed and repeat one. The private
// keys are set before NewPeer because each side registers the public key of the other. TestAccess
// reaches the MAC code and the handshake state, and fixed seeds give the random inputs the same
// sequence in every run.
struct Pair {
  Device a{Device::Options{}};
  Device b{Device::Options{}};
  std::shared_ptr<Peer> b_at_a;
  std::shared_ptr<Peer> a_at_b;
  Pair() {
    a.SetPrivateKey(*NewPrivateKey());
    b.SetPrivateKey(*NewPrivateKey());
    b_at_a = *a.NewPeer(b.PublicKey());
    a_at_b = *b.NewPeer(a.PublicKey());
  }
};

void BM_CreateInitiation(benchmark::State& state) {
  Pair p;
  std::vector<uint8_t> wire(MessageInitiationSize);
  for (auto _ : state) {
    auto msg = p.a.CreateMessageInitiation(*p.b_at_a);
    msg->Marshal(std::span<uint8_t, MessageInitiationSize>(wire.data(), wire.size()));
    // The MACs cover the marshalled bytes, so they come last; Marshal after this would write over
    // the message they were made for.
    TestAccess::CookieGeneratorOf(*p.b_at_a).AddMacs(wire);
    benchmark::DoNotOptimize(wire.data());
  }
}
BENCHMARK(BM_CreateInitiation);

// Consuming the same initiation again runs every check up to the replay decision.
void BM_ConsumeInitiation(benchmark::State& state) {
  Pair p;
  auto msg = *p.a.CreateMessageInitiation(*p.b_at_a);
  std::vector<uint8_t> wire(MessageInitiationSize);
  msg.Marshal(std::span<uint8_t, MessageInitiationSize>(wire.data(), wire.size()));
  TestAccess::CookieGeneratorOf(*p.b_at_a).AddMacs(wire);
  for (auto _ : state) {
    bool mac_ok = TestAccess::CookieCheckerOf(p.b).CheckMAC1(wire);
    MessageInitiation in;
    MessageInitiation::Unmarshal(wire, in);
    benchmark::DoNotOptimize(p.b.ConsumeMessageInitiation(in));
    benchmark::DoNotOptimize(mac_ok);
  }
}
BENCHMARK(BM_ConsumeInitiation);

void BM_CreateResponse(benchmark::State& state) {
  Pair p;
  auto msg = *p.a.CreateMessageInitiation(*p.b_at_a);
  // The message is handed over as a struct, neither marshalled nor given MACs: CheckMAC1 is a
  // separate call on the wire bytes, as BM_ConsumeInitiation shows.
  auto peer = p.b.ConsumeMessageInitiation(msg);
  for (auto _ : state) {
    state.PauseTiming();
    // Puts b's handshake back to where a response is due, so that one consumed initiation serves
    // every round. The reset is kept out of the measured time.
    TestAccess::HandshakeOf(*peer).state = HandshakeState::handshakeInitiationConsumed;
    state.ResumeTiming();
    benchmark::DoNotOptimize(p.b.CreateMessageResponse(*peer));
  }
}
BENCHMARK(BM_CreateResponse);

void BM_ConsumeResponse(benchmark::State& state) {
  Pair p;
  auto msg = *p.a.CreateMessageInitiation(*p.b_at_a);
  auto peer = p.b.ConsumeMessageInitiation(msg);
  auto resp = *p.b.CreateMessageResponse(*peer);
  for (auto _ : state) {
    state.PauseTiming();
    // The same step back on a's side, so that the one response can be consumed again.
    TestAccess::HandshakeOf(*p.b_at_a).state = HandshakeState::handshakeInitiationCreated;
    state.ResumeTiming();
    benchmark::DoNotOptimize(p.a.ConsumeMessageResponse(resp));
  }
}
BENCHMARK(BM_ConsumeResponse);

void BM_MAC1Check(benchmark::State& state) {
  Pair p;
  std::vector<uint8_t> wire(MessageInitiationSize, 7);
  TestAccess::CookieGeneratorOf(*p.b_at_a).AddMacs(wire);
  for (auto _ : state) benchmark::DoNotOptimize(TestAccess::CookieCheckerOf(p.b).CheckMAC1(wire));
}
BENCHMARK(BM_MAC1Check);

// A table like a full-tunnel client's plus many routed /24s, looked up with random addresses.
void BM_AllowedIPsLookup(benchmark::State& state) {
  AllowedIPs table;
  std::vector<std::shared_ptr<Peer>> peers;
  std::mt19937 rng(1);
  for (int i = 0; i < 16; ++i) {
    NoisePublicKey pk;
    pk.bytes.fill(static_cast<uint8_t>(i + 1));
    peers.push_back(std::make_shared<Peer>(nullptr, pk));
  }
  std::vector<uint8_t> any = {0, 0, 0, 0};
  // Prefix length 0 matches every IPv4 address, so a probe outside all the /24s still finds
  // peers[0].
  base::IgnoreError(table.Insert(any, 0, peers[0]), "setup of the measured table");
  for (int64_t i = 0; i < state.range(0); ++i) {
    // Two random bytes give 65536 possible /24s, so draws repeat: 50000 inserts leave about 35000
    // different networks, and about half of the probes fall into one of them.
    std::vector<uint8_t> ip = {10, static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), 0};
    base::IgnoreError(table.Insert(ip, 24, peers[rng() % peers.size()]), "setup of the measured table");
  }
  std::vector<std::array<uint8_t, 4>> probes(1024);
  for (auto& a : probes)
    a = {10, static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
  size_t i = 0;
  for (auto _ : state) {
    // The mask works because 1024 is a power of two: probe 1023 is followed by probe 0. The
    // addresses are drawn beforehand to keep the generator out of the timing.
    benchmark::DoNotOptimize(table.Lookup(probes[i++ & 1023]));
  }
}
BENCHMARK(BM_AllowedIPsLookup)->Arg(1)->Arg(1000)->Arg(50000);

void BM_AllowedIPsLookupIPv6(benchmark::State& state) {
  AllowedIPs table;
  NoisePublicKey pk;
  auto peer = std::make_shared<Peer>(nullptr, pk);
  std::mt19937 rng(2);
  for (int64_t i = 0; i < state.range(0); ++i) {
    std::vector<uint8_t> ip(16, 0);
    ip[0] = 0x20;
    ip[1] = 0x01;
    for (int j = 2; j < 8; ++j) ip[j] = static_cast<uint8_t>(rng());
    base::IgnoreError(table.Insert(ip, 64, peer), "setup of the measured table");
  }
  // The probe starts with 20 20, the networks with 20 01, so they share their first 10 bits and
  // then part. With no default route here, the look-up ends without a match.
  std::vector<uint8_t> probe(16, 0x20);
  for (auto _ : state) benchmark::DoNotOptimize(table.Lookup(probe));
}
BENCHMARK(BM_AllowedIPsLookupIPv6)->Arg(1000);

void BM_ReplayInOrder(benchmark::State& state) {
  replay::Filter f;
  uint64_t c = 0;
  for (auto _ : state) benchmark::DoNotOptimize(f.ValidateCounter(c++, replay::kRejectAfterMessages));
}
BENCHMARK(BM_ReplayInOrder);

// Counters arriving shuffled within a window of 64.
void BM_ReplayReordered(benchmark::State& state) {
  replay::Filter f;
  std::vector<uint64_t> order(4096);
  std::mt19937 rng(3);
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Each block of 64 is shuffled by itself, so a counter is never more than 63 behind the highest
  // one seen.
  for (size_t i = 0; i + 64 <= order.size(); i += 64) std::shuffle(order.begin() + i, order.begin() + i + 64, rng);
  uint64_t base = 0;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.ValidateCounter(base + order[i], replay::kRejectAfterMessages));
    if (++i == order.size()) {
      i = 0;
      // Moves the next pass up by 4096, so the same order is used again without repeating a
      // counter.
      base += order.size();
    }
  }
}
BENCHMARK(BM_ReplayReordered);

void BM_TransportSeal1420(benchmark::State& state) {
  Keypair kp;
  Bytes32 key{};
  kp.send = key;
  std::vector<uint8_t> buf(1420 + 16);
  uint64_t n = 0;
  for (auto _ : state) {
    kp.send.Seal(buf, n++, std::span<const uint8_t>(buf.data(), 1420));
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1420);
}
BENCHMARK(BM_TransportSeal1420);

}  // namespace
}  // namespace engine::device

BENCHMARK_MAIN();
