// Datagrams arriving at a configured engine device: one peer with allowed IPs 10.0.0.2/32 and
// fd00::2/128 and a session both sides completed. The device runs no tasks; each datagram goes
// through the receive task's sorting and then, on this thread, through the handshake worker's
// step or the decryption and the peer's receive checks. The time is a hand-driven clock.
//
// The first byte picks what the rest becomes:
//   0  the datagram as it is;
//   1  a handshake message of the type the next byte picks, with valid MACs from the peer, so
//      that its fields are read past the MAC check;
//   2  a transport message sealed with the peer's session: an 8-byte counter, then the
//      plaintext, so that the packet checks behind the decryption are reached.
// Oracles: a packet handed on to the TUN device is an IP packet from the peer's allowed IPs; it
// is exactly the plaintext that was sealed, cut to the length its IP header states (the sender
// pads to 16 bytes); and nothing but a sealed plaintext reaches the TUN device.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "engine/conn/linux_bind.h"
#include "engine/device/device.h"
#include "engine/device/test_access.h"
#include "fuzz/check.h"
#include "testing/fakeclock/fake_clock.h"

namespace {

using namespace engine::device;

NoisePrivateKey KeyFrom(uint8_t seed) {
  Bytes32 b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  NoisePrivateKey k(b);
  k.Clamp();
  return k;
}

struct Harness {
  Harness() {
    a.SetPrivateKey(KeyFrom(1));
    b.SetPrivateKey(KeyFrom(2));
    b_at_a = a.NewPeer(b.PublicKey()).value();
    a_at_b = b.NewPeer(a.PublicKey()).value();
    const uint8_t v4[4] = {10, 0, 0, 2};
    const uint8_t v6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    FUZZ_CHECK(a.AllowedIps().Insert(v4, 32, b_at_a).has_value(), "allowed IPv4");
    FUZZ_CHECK(a.AllowedIps().Insert(v6, 128, b_at_a).has_value(), "allowed IPv6");
    endpoint = engine::conn::ParseLinuxEndpoint("192.0.2.1:51820").value();
    // B initiates, A answers: B sends with its current keypair, A holds the other half as next.
    auto init = b.CreateMessageInitiation(*a_at_b);
    FUZZ_CHECK(init.has_value(), "initiation");
    std::vector<uint8_t> wire(MessageInitiationSize);
    init->Marshal(std::span<uint8_t, MessageInitiationSize>(wire.data(), wire.size()));
    TestAccess::CookieGeneratorOf(*a_at_b).AddMacs(wire);
    MessageInitiation msg;
    FUZZ_CHECK(MessageInitiation::Unmarshal(wire, msg), "unmarshal");
    auto responder = a.ConsumeMessageInitiation(msg);
    FUZZ_CHECK(responder == b_at_a, "consumed");
    auto resp = a.CreateMessageResponse(*responder);
    FUZZ_CHECK(resp.has_value() && responder->BeginSymmetricSession().has_value(), "response");
    FUZZ_CHECK(b.ConsumeMessageResponse(*resp) == a_at_b, "response consumed");
    FUZZ_CHECK(a_at_b->BeginSymmetricSession().has_value(), "session");
    session = TestAccess::KeypairsOf(*a_at_b).Current();
    FUZZ_CHECK(session != nullptr, "session keypair");
    receiving = TestAccess::KeypairsOf(*b_at_a).Next();
    FUZZ_CHECK(receiving != nullptr && receiving->local_index == session->remote_index, "receiving keypair");
  }

  // One datagram through A's receive path; what A would write to its TUN device.
  std::optional<std::vector<uint8_t>> Receive(std::span<const uint8_t> datagram) {
    if (datagram.size() > MaxMessageSize) return std::nullopt;
    MessageBuffer* buffer = a.GetMessageBuffer();
    if (!datagram.empty()) std::memcpy(buffer->bytes.data(), datagram.data(), datagram.size());
    std::shared_ptr<engine::conn::Endpoint> ep = endpoint->Clone();
    MessageBuffer* sorted = buffer;
    TestAccess::HandleDatagram(a, sorted, datagram.size(), ep);
    FUZZ_CHECK(sorted == buffer, "a device without tasks keeps no datagram");
    while (TestAccess::HandleQueuedHandshake(a)) {}
    auto written = TestAccess::ReceiveTransport(a, buffer, datagram.size(), endpoint->Clone());
    a.PutMessageBuffer(buffer);
    return written;
  }

  fakeclock::FakeClock clock;
  Device a{Device::Options{.clock = &clock}};
  Device b{Device::Options{.clock = &clock}};
  std::shared_ptr<Peer> b_at_a, a_at_b;
  std::shared_ptr<engine::conn::Endpoint> endpoint;
  std::shared_ptr<Keypair> session;
  std::shared_ptr<Keypair> receiving;  // A's half of the session
};

bool FromAllowed(const std::vector<uint8_t>& p) {
  if (p.empty()) return false;
  if (p[0] >> 4 == 4) return p.size() >= 20 && p[12] == 10 && p[13] == 0 && p[14] == 0 && p[15] == 2;
  if (p[0] >> 4 == 6) return p.size() >= 40 && p[8] == 0xfd && p[23] == 2;
  return false;
}

// The packet the TUN device must get for a sealed plaintext: the IP packet its header delimits,
// without the padding behind it.
std::vector<uint8_t> IPPacketOf(std::span<const uint8_t> plain) {
  size_t len = plain.size();
  if (!plain.empty() && plain[0] >> 4 == 4 && plain.size() >= 20) len = base::LoadBE16(plain.data() + 2);
  if (!plain.empty() && plain[0] >> 4 == 6 && plain.size() >= 40) len = 40 + size_t{base::LoadBE16(plain.data() + 4)};
  return std::vector<uint8_t>(plain.begin(), plain.begin() + static_cast<ptrdiff_t>(std::min(len, plain.size())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static Harness h;
  std::span<const uint8_t> rest(data + 1, size - 1);
  std::vector<uint8_t> msg;
  std::optional<std::span<const uint8_t>> sealed;
  switch (data[0] % 3) {
    case 0: msg.assign(rest.begin(), rest.end()); break;
    case 1: {
      if (rest.empty()) return 0;
      const bool initiation = rest[0] % 2 == 0;
      msg.assign(initiation ? MessageInitiationSize : MessageResponseSize, 0);
      std::memcpy(msg.data(), rest.data() + 1, std::min(msg.size(), rest.size() - 1));
      base::StoreLE32(msg.data(), initiation ? MessageInitiationType : MessageResponseType);
      TestAccess::CookieGeneratorOf(*h.a_at_b).AddMacs(msg);
      break;
    }
    default: {
      if (rest.size() < 8 || rest.size() - 8 > MaxContentSize) return 0;
      const uint64_t counter = base::LoadLE64(rest.data());
      // Each input is judged alone: a counter an earlier input used (or passed far beyond) would
      // otherwise be refused as a replay, and the packet checks behind it never reached again.
      h.receiving->replay_filter.Reset();
      sealed = rest.subspan(8);
      msg.assign(MessageTransportHeaderSize + sealed->size() + kAEADTagSize, 0);
      base::StoreLE32(msg.data(), MessageTransportType);
      base::StoreLE32(msg.data() + 4, h.session->remote_index);
      base::StoreLE64(msg.data() + 8, counter);
      h.session->send.Seal(std::span(msg).subspan(MessageTransportHeaderSize), counter, *sealed);
      break;
    }
  }
  auto written = h.Receive(msg);
  if (!written) return 0;
  FUZZ_CHECK(sealed.has_value(), "only what the peer's session sealed reaches the TUN device");
  FUZZ_CHECK(FromAllowed(*written), "only packets from the peer's allowed IPs pass");
  const std::vector<uint8_t> want = IPPacketOf(*sealed);
  FUZZ_CHECK(written->size() == want.size(), "the TUN device gets the IP packet's length, not the padded plaintext's");
  FUZZ_CHECK(*written == want, "the TUN device gets the bytes that were sealed");
  return 0;
}
