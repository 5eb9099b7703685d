// The data path between two devices joined in memory: a TUN stand-in per device that the test
// writes packets into and reads packets from, and a bind stand-in that carries datagrams
// between the devices, records their sizes and can hold some back. Time is a hand-driven clock.
#include "engine/device/datapath.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "engine/conn/linux_bind.h"
#include "engine/device/device.h"
#include "engine/device/test_access.h"
#include "engine/rwcancel/rwcancel.h"
#include "testing/fakeclock/fake_clock.h"

namespace engine::device {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

TEST(Padding, PaddedSizes) {
  struct Case {
    size_t size;
    int32_t mtu;
    size_t padded;
  };
  const std::vector<Case> cases = {
      {1400, 1420, 1408}, {1400, 1405, 1405}, {1400, 0, 1408},    {0, 1420, 0},       {1, 1420, 16},
      {16, 1420, 16},     {1420, 1420, 1420}, {1421, 1420, 1436}, {1408, 1410, 1408}, {1409, 1410, 1410},
  };
  for (const auto& c : cases) EXPECT_EQ(PaddedSize(c.size, c.mtu), c.padded) << c.size << " at MTU " << c.mtu;
}

class PipeTun final : public tun::Device {
 public:
  base::Result<void> Close() override {
    in.Close();
    events.Close();
    return {};
  }
  base::Channel<tun::Event> Events() override { return events; }
  int File() override { return -1; }
  base::Result<void> Flush() override { return {}; }
  base::Result<int> MTU() override { return 1420; }
  base::Result<std::string> Name() override { return std::string("pipe0"); }
  base::Result<size_t> Read(std::span<uint8_t> buf, size_t offset) override {
    auto p = in.Recv();
    if (!p) return base::Fail(rwcancel::ErrClosed);
    std::copy(p->begin(), p->end(), buf.begin() + static_cast<long>(offset));
    return p->size();
  }
  base::Result<size_t> Write(std::span<uint8_t> buf, size_t offset) override {
    (void)out.TrySend(Bytes(buf.begin() + static_cast<long>(offset), buf.end()));
    return buf.size() - offset + 4;
  }

  base::Channel<Bytes> in{1024};   // packets the device reads
  base::Channel<Bytes> out{1024};  // packets the device wrote
  base::Channel<tun::Event> events{5};
};

struct Wire;

class PipeBind final : public conn::Bind {
 public:
  PipeBind(Wire& wire, std::string addr) : wire_(wire), addr_(std::move(addr)) {}
  base::Result<void> Close() override {
    std::lock_guard lk(mu_);
    if (inbox_) inbox_->Close();
    inbox_.reset();
    return {};
  }
  base::Result<conn::OpenResult> Open(uint16_t port) override;
  base::Result<std::shared_ptr<conn::Endpoint>> ParseEndpoint(std::string_view s) override {
    return conn::ParseLinuxEndpoint(s);
  }
  base::Result<void> Send(std::span<const uint8_t> buf, conn::Endpoint& ep) override;
  base::Result<void> SetMark(uint32_t) override { return {}; }

  void Deliver(Bytes b, std::string from) {
    std::lock_guard lk(mu_);
    if (inbox_) (void)inbox_->TrySend({std::move(b), std::move(from)});
  }

  // Sizes of everything this bind sent, in order.
  base::Channel<size_t> sent{4096};

 private:
  struct Datagram {
    Bytes bytes;
    std::string from;
  };
  Wire& wire_;
  std::string addr_;
  std::mutex send_mu_;
  std::mutex mu_;
  std::optional<base::Channel<Datagram>> inbox_;
};

// Carries datagrams between binds by their address text.
struct Wire {
  std::mutex mu;
  std::map<std::string, PipeBind*> binds;
  // When set and true for a datagram, it is held back instead of delivered.
  std::function<bool(const Bytes&)> hold;
  std::vector<std::pair<Bytes, std::string>> held;
  bool drop_all = false;

  void Route(Bytes b, const std::string& from, const std::string& to) {
    PipeBind* dst = nullptr;
    {
      std::lock_guard lk(mu);
      if (drop_all) return;
      if (hold && hold(b)) {
        held.emplace_back(std::move(b), from);
        return;
      }
      auto it = binds.find(to);
      if (it == binds.end()) return;
      dst = it->second;
    }
    dst->Deliver(std::move(b), from);
  }
};

base::Result<conn::OpenResult> PipeBind::Open(uint16_t port) {
  base::Channel<Datagram> inbox(4096);
  {
    std::lock_guard lk(mu_);
    inbox_ = inbox;
  }
  conn::OpenResult r;
  r.port = port ? port : 51820;
  r.fns.push_back({"v4", [inbox](std::span<uint8_t> buf, std::shared_ptr<conn::Endpoint>& ep) -> base::Result<size_t> {
                     auto d = inbox.Recv();
                     if (!d) return base::Fail(conn::ErrNetClosed);
                     auto parsed = conn::ParseLinuxEndpoint(d->from);
                     if (!parsed) return base::Fail(parsed.error());
                     ep = *parsed;
                     std::copy(d->bytes.begin(), d->bytes.end(), buf.begin());
                     return d->bytes.size();
                   }});
  return r;
}

base::Result<void> PipeBind::Send(std::span<const uint8_t> buf, conn::Endpoint& ep) {
  // Sizes are recorded after routing, so a test that sees the size sees the datagram; the lock
  // keeps them in sending order when an answer makes another task send before this one records.
  std::lock_guard lk(send_mu_);
  wire_.Route(Bytes(buf.begin(), buf.end()), addr_, ep.DstToString());
  (void)sent.TrySend(buf.size());
  return {};
}

// An IPv4 packet of size bytes from src to dst (last octets of 10.200.0.x) whose payload
// starts with tag.
Bytes Packet(uint8_t src, uint8_t dst, size_t size, uint8_t tag, size_t total_length = 0) {
  Bytes p(size, 0);
  size_t tl = total_length ? total_length : size;
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(tl >> 8);
  p[3] = static_cast<uint8_t>(tl);
  p[8] = 64;
  p[9] = 17;
  uint8_t s[4] = {10, 200, 0, src}, d[4] = {10, 200, 0, dst};
  std::copy(s, s + 4, p.begin() + 12);
  std::copy(d, d + 4, p.begin() + 16);
  if (size > 20) p[20] = tag;
  return p;
}

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

struct Node {
  Node(Wire& wire, fakeclock::FakeClock& clock, std::string addr, RandomSource random = RandomBytes)
      : wire_(wire), addr_(addr), tun(std::make_shared<PipeTun>()), bind(std::make_shared<PipeBind>(wire, addr)) {
    {
      std::lock_guard lk(wire.mu);
      wire.binds[addr] = bind.get();
    }
    auto sk = NewPrivateKey();
    key = *sk;
    Logger log{.verbose = [this](std::string_view l) { Record(l); },
               .error = [this](std::string_view l) { Record(l); }};
    dev = NewDevice(tun, bind, log, Device::Options{.clock = &clock, .random = std::move(random), .workers = 2});
  }
  ~Node() {
    {
      std::lock_guard lk(wire_.mu);
      wire_.binds.erase(addr_);
    }
    dev->Close();
    while (dev->GetPeerConnectionStateChannel().Recv()) {}
  }
  void Record(std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
    cv.notify_all();
  }
  // Waits until a line holding text was logged (at least count times).
  bool WaitLogged(std::string_view text, base::Duration timeout = 5s, size_t count = 1) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] {
      return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                               [&](auto& l) { return l.find(text) != std::string::npos; })) >= count;
    });
  }
  bool Logged(std::string_view text) {
    std::lock_guard lk(mu);
    return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.find(text) != std::string::npos; });
  }
  std::optional<ConnectionState> NextState() {
    auto s = dev->GetPeerConnectionStateChannel().RecvFor(5s);
    if (!s) return std::nullopt;
    return s->State;
  }
  std::string PeerName(const Node& other) const { return dev->LookupPeer(other.key.PublicKey())->String(); }

  Wire& wire_;
  std::string addr_;
  std::shared_ptr<PipeTun> tun;
  std::shared_ptr<PipeBind> bind;
  NoisePrivateKey key;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::unique_ptr<Device> dev;  // last: made once the rest is ready, closed first
};

class DataPath : public ::testing::Test {
 protected:
  void Connect(Node& n, Node& other, uint8_t other_ip, const std::string& other_addr) {
    ASSERT_TRUE(n.dev->IpcSet(
        "private_key=" + Hex(n.key.bytes) + "\nlisten_port=51820\npublic_key=" + Hex(other.key.PublicKey().bytes) +
        "\nendpoint=" + other_addr + "\nallowed_ip=10.200.0." + std::to_string(other_ip) + "/32\n\n"));
    ASSERT_TRUE(n.dev->Up());
  }
  void SetUp() override {
    Connect(a_, b_, 2, "10.0.0.2:51820");
    Connect(b_, a_, 1, "10.0.0.1:51820");
  }
  // Sizes sent by a bind until its channel has nothing more within a short wait.
  static std::vector<size_t> SentSizes(PipeBind& b, size_t n) {
    std::vector<size_t> out;
    while (out.size() < n) {
      auto s = b.sent.RecvFor(5s);
      if (!s) break;
      out.push_back(*s);
    }
    return out;
  }
  // A's first packet to B, with the handshake it starts.
  void Handshake() {
    (void)a_.tun->in.Send(Packet(1, 2, 100, 0));
    ASSERT_TRUE(b_.tun->out.RecvFor(5s));
    ASSERT_EQ(a_.NextState(), ConnectionState::Connecting);
    ASSERT_EQ(a_.NextState(), ConnectionState::Connected);
  }

  fakeclock::FakeClock clock_;
  Wire wire_;
  Node a_{wire_, clock_, "10.0.0.1:51820"};
  Node b_{wire_, clock_, "10.0.0.2:51820"};
};

TEST_F(DataPath, HandshakeThenDataWithItsWireSizes) {
  (void)a_.tun->in.Send(Packet(1, 2, 1400, 7));
  auto got = b_.tun->out.RecvFor(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Packet(1, 2, 1400, 7));
  EXPECT_EQ(a_.NextState(), ConnectionState::Connecting);
  EXPECT_EQ(a_.NextState(), ConnectionState::Connected);
  // Initiation, then the staged packet padded to 1408 at MTU 1420 (it goes instead of a
  // keepalive); the responder sends its response.
  EXPECT_EQ(SentSizes(*a_.bind, 2), (std::vector<size_t>{148, 16 + 1408 + 16}));
  EXPECT_EQ(SentSizes(*b_.bind, 1), (std::vector<size_t>{92}));

  // Data came in and nothing went back: after 10 s the receiver sends a keepalive.
  clock_.Advance(10s);
  EXPECT_EQ(SentSizes(*b_.bind, 1), (std::vector<size_t>{32}));

  // The sender counts a batch's bytes once the bind has taken it, which may be just after the
  // fake bind reported the send: the count is awaited, bounded by a failure guard.
  auto dump = a_.dev->IpcGet();
  const auto guard = std::chrono::steady_clock::now() + 5s;
  while (dump && dump->find("tx_bytes=1588\n") == std::string::npos && std::chrono::steady_clock::now() < guard) {
    std::this_thread::yield();
    dump = a_.dev->IpcGet();
  }
  ASSERT_TRUE(dump);
  EXPECT_NE(dump->find("tx_bytes=1588\n"), std::string::npos) << *dump;  // 148 + 1440
  EXPECT_NE(dump->find(fmt::format("last_handshake_time_sec={}\n", clock_.Now().Unix() - 10)), std::string::npos);
}

TEST_F(DataPath, StagedQueueKeepsTheNewest128InOrder) {
  auto peer = a_.dev->LookupPeer(b_.key.PublicKey());
  for (int i = 0; i < 129; ++i) {
    QueueOutboundElement* elem = a_.dev->NewOutboundElement();
    Bytes p = Packet(1, 2, 40, static_cast<uint8_t>(i));
    std::copy(p.begin(), p.end(), elem->buffer->bytes.begin() + MessageTransportHeaderSize);
    elem->packet = std::span<uint8_t>(elem->buffer->bytes.data() + MessageTransportHeaderSize, p.size());
    peer->StagePacket(elem);
  }
  EXPECT_EQ(TestAccess::StagedPackets(*peer), 128u);
  // No keypair yet: this starts the handshake, whose completion sends what is staged.
  peer->SendStagedPackets();
  std::vector<uint8_t> tags;
  while (tags.size() < 128) {
    auto p = b_.tun->out.RecvFor(5s);
    if (!p) break;
    tags.push_back((*p)[20]);
  }
  ASSERT_EQ(tags.size(), 128u);
  for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(tags[i], static_cast<uint8_t>(i + 1));
}

TEST_F(DataPath, HandshakeMessagesOnlyAtTheirSize) {
  for (size_t size : {147, 148, 149}) {
    Bytes m(size, 0);
    m[0] = MessageInitiationType;
    b_.bind->Deliver(m, "10.0.0.9:1");
  }
  // Only the 148-byte one reaches a handshake worker, which finds its mac1 wrong.
  Bytes unknown(40, 0);
  unknown[0] = 9;
  b_.bind->Deliver(unknown, "10.0.0.9:1");
  EXPECT_TRUE(b_.WaitLogged("Received message with unknown type"));
  EXPECT_TRUE(b_.WaitLogged("Received packet with invalid mac1"));
  Handshake();
  std::lock_guard lk(b_.mu);
  EXPECT_EQ(std::count(b_.lines.begin(), b_.lines.end(), "Received packet with invalid mac1"), 1);
}

// A handshake message is copied into the handshake queue and its receive buffer stays with the
// receive task: a flood of them (which can keep the queue full) adds no message buffer to the
// pool, so the memory the pool holds does not grow with each burst that fills the queue.
TEST_F(DataPath, HandshakeMessagesLeaveTheirBufferWithTheReceiver) {
  struct Case {
    uint32_t type;
    size_t size;
  };
  const std::vector<Case> cases = {
      {MessageInitiationType, MessageInitiationSize},
      {MessageResponseType, MessageResponseSize},
      {MessageCookieReplyType, MessageCookieReplySize},
  };
  // B's receive task and TUN reader each hold their buffer once they have handled something.
  Bytes unknown(40, 0);
  unknown[0] = 9;
  b_.bind->Deliver(unknown, "10.0.0.9:1");
  ASSERT_TRUE(b_.WaitLogged("Received message with unknown type"));
  (void)b_.tun->in.Send(Bytes(40, 0));
  ASSERT_TRUE(b_.WaitLogged("Received packet with unknown IP version"));
  auto ep = b_.bind->ParseEndpoint("10.0.0.9:1");
  ASSERT_TRUE(ep);
  MessageBuffer* buffer = b_.dev->GetMessageBuffer();
  MessageBuffer* const mine = buffer;
  const uint64_t made = TestAccess::MessageBuffersMade(*b_.dev);
  for (int round = 0; round < 2 * static_cast<int>(QueueHandshakeSize); ++round) {
    const Case& c = cases[static_cast<size_t>(round) % cases.size()];
    std::fill_n(buffer->bytes.begin(), c.size, static_cast<uint8_t>(round));
    base::StoreLE32(buffer->bytes.data(), c.type);
    std::shared_ptr<conn::Endpoint> from = *ep;
    TestAccess::HandleDatagram(*b_.dev, buffer, c.size, from);
    ASSERT_EQ(buffer, mine) << "type " << c.type;
  }
  EXPECT_EQ(TestAccess::MessageBuffersMade(*b_.dev), made);
  // The copies reached the workers whole: each initiation and response was read far enough to
  // find its mac1 wrong (some may have been dropped while the queue was full).
  EXPECT_TRUE(b_.WaitLogged("Received packet with invalid mac1"));
  b_.dev->PutMessageBuffer(buffer);
}

TEST_F(DataPath, ReceiveChecks) {
  Handshake();
  const std::string a_at_b = b_.PeerName(a_);
  struct Case {
    std::string name;
    Bytes sent;
    std::optional<Bytes> arrives;  // none: dropped
    std::string log;
  };
  Bytes padded = Packet(1, 2, 120, 3, 100);
  const std::vector<Case> cases = {
      {"trailing bytes are cut to the total length", padded, Bytes(padded.begin(), padded.begin() + 100), ""},
      {"total length beyond the packet", Packet(1, 2, 120, 4, 200), std::nullopt, ""},
      {"source of no allowed prefix of the peer", Packet(99, 2, 60, 5), std::nullopt,
       "IPv4 packet with disallowed source address from " + a_at_b},
  };
  for (const auto& c : cases) {
    (void)a_.tun->in.Send(c.sent);
    // A marker packet behind it shows that it was handled.
    (void)a_.tun->in.Send(Packet(1, 2, 30, 0xEE));
    auto first = b_.tun->out.RecvFor(5s);
    ASSERT_TRUE(first) << c.name;
    if (c.arrives) {
      EXPECT_EQ(*first, *c.arrives) << c.name;
      first = b_.tun->out.RecvFor(5s);
      ASSERT_TRUE(first);
    }
    EXPECT_EQ((*first)[20], 0xEE) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(b_.Logged(c.log)) << c.name;
    }
  }
}

// A transport message held back on the wire and delivered once B's keypair is age old; A is
// taken down meanwhile so that it starts no new handshake. True when it reaches B's TUN within
// wait.
bool DeliveredLate(DataPath& t, Wire& wire, fakeclock::FakeClock& clock, Node& a, Node& b, base::Duration age,
                   base::Duration wait) {
  {
    std::lock_guard lk(wire.mu);
    wire.hold = [](const Bytes& m) { return m[0] == MessageTransportType && m.size() > MessageKeepaliveSize; };
  }
  (void)a.tun->in.Send(Packet(1, 2, 60, 9));
  std::pair<Bytes, std::string> late;
  for (;;) {
    if (!a.bind->sent.RecvFor(5s)) return false;
    std::lock_guard lk(wire.mu);
    if (!wire.held.empty()) {
      late = wire.held.front();
      wire.hold = nullptr;
      break;
    }
  }
  if (!a.dev->Down()) return false;
  clock.Advance(age);
  b.bind->Deliver(late.first, late.second);
  // A marker from B's own side shows that the receive task has handled the late message.
  Bytes unknown(40, 0);
  unknown[0] = 9;
  b.bind->Deliver(unknown, "10.0.0.9:1");
  (void)t;
  return b.tun->out.RecvFor(wait).has_value();
}

TEST_F(DataPath, TransportUnderAKeypairOf179sArrives) {
  Handshake();
  EXPECT_TRUE(DeliveredLate(*this, wire_, clock_, a_, b_, 179s, 5s));
}

TEST_F(DataPath, TransportUnderAKeypairOf181sIsDropped) {
  Handshake();
  // A drop shows only as nothing arriving: the wait gives a wrong delivery the time to show.
  EXPECT_FALSE(DeliveredLate(*this, wire_, clock_, a_, b_, 181s, 2s));
  EXPECT_TRUE(b_.WaitLogged("Received message with unknown type"));
}

// Waits for a state that another thread reaches without a signal to wait on; false when it
// takes longer than limit (real time), so a broken test fails instead of hanging.
bool Eventually(const std::function<bool()>& reached, base::Duration limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reached()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Datagrams the kernel coalesced into one buffer are opened where they lie: each arrives or is
// dropped as it would alone, in order, and the buffer lives until the last is written.
TEST_F(DataPath, CoalescedDatagramsArriveInOrderAsAlone) {
  Handshake();
  // Four of one size and a shorter last one, as the kernel coalesces them, taken off the wire.
  constexpr uint8_t kSent = 5;
  auto capture = [&](std::vector<Bytes>& wire) {
    {
      std::lock_guard lk(wire_.mu);
      wire_.held.clear();
      wire_.hold = [](const Bytes& m) { return m[0] == MessageTransportType && m.size() > MessageKeepaliveSize; };
    }
    for (uint8_t tag = 1; tag <= kSent; ++tag) (void)a_.tun->in.Send(Packet(1, 2, tag < kSent ? 1400 : 600, tag));
    return Eventually([&] {
      std::lock_guard lk(wire_.mu);
      if (wire_.held.size() < kSent) return false;
      for (auto& [bytes, from] : wire_.held) wire.push_back(bytes);
      wire_.hold = nullptr;
      return true;
    });
  };
  struct Case {
    std::string name;
    std::vector<size_t> order;  // of the datagrams sent, as the buffer holds them
    size_t corrupt;             // the datagram whose tag is spoilt; none: SIZE_MAX
    std::vector<uint8_t> arrives;
  };
  const std::vector<Case> cases = {
      {"all in order", {0, 1, 2, 3, 4}, SIZE_MAX, {1, 2, 3, 4, 5}},
      {"a replay among them is dropped", {0, 0, 1, 2, 4}, SIZE_MAX, {1, 2, 3, 5}},
      {"one that does not open is dropped alone", {0, 1, 2, 3, 4}, 2, {1, 2, 4, 5}},
  };
  auto ep = b_.bind->ParseEndpoint("10.0.0.1:51820");
  ASSERT_TRUE(ep);
  for (const auto& c : cases) {
    std::vector<Bytes> wire;
    ASSERT_TRUE(capture(wire)) << c.name;
    const size_t segment = wire[0].size();
    MessageBuffer* buffer = b_.dev->GetMessageBuffer();
    size_t size = 0;
    for (size_t k = 0; k < c.order.size(); ++k) {
      const Bytes& d = wire[c.order[k]];
      std::copy(d.begin(), d.end(), buffer->bytes.begin() + static_cast<long>(size));
      if (k == c.corrupt) buffer->bytes[size + d.size() - 1] ^= 1;
      size += d.size();
    }
    std::shared_ptr<conn::Endpoint> from = *ep;
    TestAccess::HandleCoalesced(*b_.dev, buffer, size, segment, from);
    std::vector<uint8_t> got;
    for (size_t k = 0; k < c.arrives.size(); ++k) {
      auto p = b_.tun->out.RecvFor(5s);
      ASSERT_TRUE(p) << c.name;
      got.push_back((*p)[20]);
    }
    EXPECT_EQ(got, c.arrives) << c.name;
    if (buffer) b_.dev->PutMessageBuffer(buffer);
  }
}

TEST_F(DataPath, UnderLoadAHandshakeNeedsACookieFirst) {
  TestAccess::HoldUnderLoadUntil(*b_.dev, clock_.Now().Add(std::chrono::hours(1)));
  auto peer = a_.dev->LookupPeer(b_.key.PublicKey());
  ASSERT_TRUE(peer);
  (void)a_.tun->in.Send(Packet(1, 2, 40, 1));
  // The initiation carries no cookie yet: B answers with a cookie reply instead of a response.
  EXPECT_EQ(SentSizes(*a_.bind, 1), (std::vector<size_t>{148}));
  EXPECT_EQ(SentSizes(*b_.bind, 1), (std::vector<size_t>{64}));
  EXPECT_TRUE(b_.WaitLogged("Sending cookie response for denied handshake message for 10.0.0.1:51820"));
  EXPECT_TRUE(a_.WaitLogged("Receiving cookie response from 10.0.0.2:51820"));
  // A takes the cookie in just after that line. Time moves on only once it holds it: a retry
  // sent before would carry no cookie, and its new MAC1 would no longer open the reply.
  ASSERT_TRUE(Eventually([&] { return TestAccess::CookieGeneratorOf(*peer).HoldsCookie(); }));
  EXPECT_FALSE(a_.Logged("Could not decrypt invalid cookie response"));
  // The retry carries the cookie, which proves the address: B answers it with its response.
  clock_.Advance(5400ms);
  EXPECT_EQ(SentSizes(*a_.bind, 1), (std::vector<size_t>{148}));
  EXPECT_EQ(SentSizes(*b_.bind, 1), (std::vector<size_t>{MessageResponseSize}));
  auto got = b_.tun->out.RecvFor(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[20], 1);
}

TEST_F(DataPath, FreshInitiationsWithin5sSendOne) {
  auto peer = a_.dev->LookupPeer(b_.key.PublicKey());
  wire_.drop_all = true;
  base::IgnoreError(peer->SendHandshakeInitiation(false), "the wire drops it anyway");
  base::IgnoreError(peer->SendHandshakeInitiation(false), "the wire drops it anyway");
  EXPECT_EQ(TestAccess::HandshakeAttempts(*peer), 1u);
  EXPECT_EQ(SentSizes(*a_.bind, 1), (std::vector<size_t>{148}));
  EXPECT_FALSE(a_.bind->sent.RecvFor(200ms));
  // Traffic while the cycle runs starts nothing new.
  for (int i = 0; i < 3; ++i) (void)a_.tun->in.Send(Packet(1, 2, 40, 0));
  clock_.Advance(4s);
  EXPECT_FALSE(a_.bind->sent.RecvFor(200ms));
}

TEST(DataPathMend, InitiationThatCannotBeBuiltStillGivesUp) {
  fakeclock::FakeClock clock;
  Wire wire;
  std::atomic<bool> broken{false};
  RandomSource random = [&](std::span<uint8_t> b) -> base::Result<void> {
    if (broken) return base::Fail(base::NewError("no randomness"));
    return RandomBytes(b);
  };
  Node a(wire, clock, "10.0.0.1:51820", random);
  Node b(wire, clock, "10.0.0.2:51820");
  ASSERT_TRUE(a.dev->IpcSet("private_key=" + Hex(a.key.bytes) + "\nlisten_port=51820\npublic_key=" +
                            Hex(b.key.PublicKey().bytes) + "\nendpoint=10.0.0.2:51820\nallowed_ip=10.200.0.2/32\n\n"));
  ASSERT_TRUE(a.dev->Up());
  broken = true;
  auto peer = a.dev->LookupPeer(b.key.PublicKey());
  EXPECT_FALSE(peer->SendHandshakeInitiation(false));
  ASSERT_TRUE(a.WaitLogged("Failed to create initiation message"));
  // The cycle runs out and reports the timeout; traffic is no longer gated afterwards.
  clock.Advance(30s);
  EXPECT_EQ(a.NextState(), ConnectionState::HandshakeTimeout);
  EXPECT_EQ(TestAccess::HandshakeAttempts(*peer), 0u);
}

}  // namespace
}  // namespace engine::device
