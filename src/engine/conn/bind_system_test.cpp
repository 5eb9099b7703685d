// The Linux bind against real sockets in network namespaces made by the test: one namespace for
// the bind with two local addresses, one for a client across a veth pair.
#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "engine/conn/linux_bind.h"
#include "testing/netns/netns.h"

namespace engine::conn {
namespace {

using testing::netns::Netns;

// Counts the directory's entries, which include "." and ".." and the descriptor opendir itself
// holds. The total is therefore too high by a constant, and only the difference between two calls
// means anything.
int OpenFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Gives each test a fresh pair of namespaces. A socket belongs for life to the namespace it was
// created in, so only opening sockets and looking up interface names has to go through RunIn;
// later sends, receives and closes work from the test's own thread.
class BindSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = Netns::Create("bind");
    auto b = Netns::Create("client");
    ASSERT_TRUE(a && b);
    host_.emplace(std::move(*a));
    client_ns_.emplace(std::move(*b));
    ASSERT_TRUE(testing::netns::AddVethPair(*host_, "va", *client_ns_, "vb"));
    ASSERT_TRUE(testing::netns::AddAddress(*host_, "va", "10.7.0.1/24"));
    ASSERT_TRUE(testing::netns::AddAddress(*host_, "va", "10.7.0.2/24"));
    ASSERT_TRUE(testing::netns::AddAddress(*client_ns_, "vb", "10.7.0.3/24"));
  }

  // Two results are nested here: the outer one says whether the namespace could be entered, the
  // inner one is what Open returned. On failure the test is marked failed and gets an empty
  // OpenResult, so callers assert on fns before indexing it.
  OpenResult OpenIn(LinuxSocketBind& bind, uint16_t port = 0) {
    auto r = host_->RunIn([&] { return bind.Open(port); });
    EXPECT_TRUE(r);
    EXPECT_TRUE(*r) << r->error().Text();
    return r && *r ? **r : OpenResult{};
  }

  // A UDP socket of the client namespace on an ephemeral port.
  base::UniqueFd Client() {
    auto fd = client_ns_->RunIn([] {
      base::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in sa{};
      // Port 0 with an explicit bind makes the kernel assign the port now, so LocalPort gives a
      // usable number before the client has sent anything.
      sa.sin_family = AF_INET;
      (void)::bind(s.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      return s;
    });
    return fd ? std::move(*fd) : base::UniqueFd();
  }

  static void SendTo(int fd, const char* addr, uint16_t port, std::string_view text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, addr, &to.sin_addr);
    // A fatal assertion in a helper leaves only the helper; the calling test runs on and then
    // fails where it waits for the datagram.
    ASSERT_EQ(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(text.size()));
  }

  // The text and source address of the next datagram; empty when none comes within 5 s (a
  // failure guard, not a synchronisation).
  static std::pair<std::string, std::string> RecvFrom(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return {};
    // Enough for the short texts these tests send; a datagram above 256 bytes would be cut to fit.
    char buf[256];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    return {std::string(buf, n > 0 ? n : 0), text};
  }

  static uint16_t LocalPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }

  // Optional because the namespaces come into being only in SetUp, where a failure can be reported
  // as a failed test.
  std::optional<Netns> host_;
  std::optional<Netns> client_ns_;
};

TEST_F(BindSystemTest, OpenGivesOneReceiverPerFamilyOnOnePort) {
  LinuxSocketBind bind;
  OpenResult r = OpenIn(bind);
  ASSERT_EQ(r.fns.size(), 2u);
  EXPECT_EQ(r.fns[0].PrettyName(), "v4");
  EXPECT_EQ(r.fns[1].PrettyName(), "v6");
  EXPECT_NE(r.port, 0);

  // The second Open must be refused before it touches anything, even though it asks for any free
  // port and could have got one.
  auto again = host_->RunIn([&] { return bind.Open(0); });
  ASSERT_TRUE(again);
  ASSERT_FALSE(*again);
  EXPECT_TRUE(base::Is(again->error(), ErrBindAlreadyOpen));
}

TEST_F(BindSystemTest, RepliesLeaveFromTheAddressThePeerWroteTo) {
  struct Case {
    const char* name;
    bool clear_src;
    const char* reply_from;
  };
  const Case cases[] = {
      {"sticky", false, "10.7.0.2"}, {"cleared", true, "10.7.0.1"},  // the kernel's choice: the primary address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxSocketBind bind;
    OpenResult r = OpenIn(bind);
    ASSERT_FALSE(r.fns.empty());
    base::UniqueFd client = Client();
    SendTo(client.Get(), "10.7.0.2", r.port, "ping");

    uint8_t buf[1500];
    // Starts out null, so the receiver has to create the endpoint itself.
    std::shared_ptr<Endpoint> ep;
    auto n = r.fns[0](buf, ep);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "ping");
    auto& lep = static_cast<LinuxSocketEndpoint&>(*ep);
    EXPECT_EQ(ep->SrcToString(), "10.7.0.2");
    EXPECT_EQ(ep->DstToString(), fmt::format("10.7.0.3:{}", LocalPort(client.Get())));
    // Interface indexes are numbered per namespace, so the name has to be looked up inside the one
    // the bind lives in.
    auto ifindex = host_->RunIn([] { return if_nametoindex("va"); });
    EXPECT_EQ(lep.Src4().ifindex, static_cast<int32_t>(*ifindex));

    if (c.clear_src) ep->ClearSrc();
    ASSERT_TRUE(bind.Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("pong"), 4), *ep));
    auto [text, from] = RecvFrom(client.Get());
    EXPECT_EQ(text, "pong");
    EXPECT_EQ(from, c.reply_from);
  }
}

// Batches go out whole and in order, whether they fit one segmented send (equal sizes, a
// shorter last), break into several, or mix sizes; and a burst comes in through the batch
// receiver with each sender named.
TEST_F(BindSystemTest, BatchesArriveWholeAndInOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  // Against the sender's limits of 64 datagrams and 65,000 bytes per segmented send: 20 x 1200 and
  // 10 x 1452 + 200 fit in one, while 100 x 1000 needs two, of 64 and 36. The mixed list splits
  // into 100 alone, then 1452, 1452, 60, then 1452, 1.
  std::vector<size_t> equal(20, 1200), shorter_last(10, 1452), many(100, 1000), mixed{100, 1452, 1452, 60, 1452, 1};
  shorter_last.push_back(200);
  const Case cases[] = {
      {"one", {32}}, {"equal", equal}, {"shorter last", shorter_last}, {"beyond one send", many}, {"mixed", mixed},
  };
  LinuxSocketBind bind;
  OpenResult r = OpenIn(bind);
  ASSERT_FALSE(r.fns.empty());
  ASSERT_TRUE(r.fns[0].batch);
  base::UniqueFd client = Client();
  int size = 1 << 20;
  // The client reads only after a whole batch was sent, so up to 100 datagrams must fit in its
  // queue. The forced option passes the system limit and needs network administration rights.
  ASSERT_EQ(setsockopt(client.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size), 0);
  auto ep = bind.ParseEndpoint(fmt::format("10.7.0.3:{}", LocalPort(client.Get())));
  ASSERT_TRUE(ep);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> data;
    std::vector<std::span<const uint8_t>> bufs;
    // Each datagram is filled with its index plus one, so a swapped, merged or wrongly cut
    // datagram shows up even among equal sizes.
    for (size_t i = 0; i < c.sizes.size(); ++i) data.emplace_back(c.sizes[i], static_cast<uint8_t>(i + 1));
    // Done in a second loop because data must have stopped growing before spans into its vectors
    // are taken.
    for (const auto& d : data) bufs.emplace_back(d);
    size_t sent = 0;
    auto r2 = bind.SendBatch(bufs, **ep, sent);
    ASSERT_TRUE(r2) << r2.error().Text();
    EXPECT_EQ(sent, bufs.size());
    for (size_t i = 0; i < data.size(); ++i) {
      pollfd p{client.Get(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1) << "datagram " << i;
      // Larger than any UDP datagram, so a send that was not cut into segments would be seen at
      // its full length and not truncated to the expected one.
      std::vector<uint8_t> got(65536);
      ssize_t n = ::recv(client.Get(), got.data(), got.size(), 0);
      ASSERT_GE(n, 0);
      got.resize(static_cast<size_t>(n));
      EXPECT_EQ(got, data[i]) << "datagram " << i;
    }
  }

  constexpr size_t kBurst = 10;
  // Lengths run from 1 to 10 with the letters a to j, so both the size and the content identify a
  // datagram.
  for (size_t i = 0; i < kBurst; ++i) SendTo(client.Get(), "10.7.0.2", r.port, std::string(i + 1, 'a' + i));
  std::vector<std::string> got;
  // Four slots for ten datagrams force at least three calls, which also run the receiver with
  // endpoints left over from the call before.
  std::array<std::array<uint8_t, 256>, 4> store{};
  std::array<std::span<uint8_t>, 4> bufs{};
  for (size_t i = 0; i < bufs.size(); ++i) bufs[i] = store[i];
  std::array<size_t, 4> sizes{};
  std::array<size_t, 4> segments{};
  std::array<std::shared_ptr<Endpoint>, 4> eps{};
  // A call may return fewer datagrams than there are slots, so the loop goes by what has arrived;
  // the cap ends it should calls keep succeeding without completing the burst.
  for (int calls = 0; got.size() < kBurst && calls < 100; ++calls) {
    auto n = r.fns[0].batch(bufs, sizes, segments, eps);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_GE(*n, 1u);
    ASSERT_LE(*n, bufs.size());
    for (size_t i = 0; i < *n; ++i) {
      EXPECT_EQ(segments[i], 0u);  // datagrams of different sizes are never coalesced
      got.emplace_back(reinterpret_cast<char*>(store[i].data()), sizes[i]);
      EXPECT_EQ(eps[i]->DstToString(), fmt::format("10.7.0.3:{}", LocalPort(client.Get())));
      EXPECT_EQ(eps[i]->SrcToString(), "10.7.0.2");
    }
  }
  ASSERT_EQ(got.size(), kBurst);
  for (size_t i = 0; i < kBurst; ++i) EXPECT_EQ(got[i], std::string(i + 1, 'a' + i));
}

// A burst that one sender sent as a single segmented send may arrive as one buffer: the batch
// receiver says how it splits, the one-datagram receiver hands the datagrams out one by one,
// and either way every datagram arrives once, whole and in order.
TEST_F(BindSystemTest, CoalescedBurstsArriveAsTheirDatagrams) {
  LinuxSocketBind bind;
  OpenResult r = OpenIn(bind);
  ASSERT_FALSE(r.fns.empty());
  base::UniqueFd client = Client();
  std::vector<std::string> sent;
  for (int i = 0; i < 10; ++i) sent.emplace_back(1000, static_cast<char>('a' + i));
  sent.emplace_back(300, 'z');  // a shorter last one
  // Sends the 10 x 1000 + 300 = 10,300 bytes in one call with a segment size of 1000, which the
  // kernel treats as eleven datagrams, the last one short.
  auto send_burst = [&] {
    std::string burst;
    for (const auto& d : sent) burst += d;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(r.port);
    inet_pton(AF_INET, "10.7.0.2", &to.sin_addr);
    iovec iov{burst.data(), burst.size()};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = 103;  // UDP_SEGMENT
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = 1000;
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    ASSERT_EQ(::sendmsg(client.Get(), &msg, 0), static_cast<ssize_t>(burst.size()));
  };

  struct Way {
    const char* name;
    bool batch;
  };
  // Both ways read the same socket, so each must take its whole burst before the next starts; the
  // comparison with sent also catches datagrams that strayed from one round into the other.
  for (const Way& way : {Way{"batch", true}, Way{"one at a time", false}}) {
    SCOPED_TRACE(way.name);
    send_burst();
    std::vector<std::string> got;
    // Both receivers need room for the entire burst in one buffer, the one-datagram receiver too,
    // since it reads the burst whole before splitting it.
    std::vector<uint8_t> store(65535);
    std::array<std::span<uint8_t>, 1> bufs{store};
    std::array<size_t, 1> sizes{};
    std::array<size_t, 1> segments{};
    std::array<std::shared_ptr<Endpoint>, 1> eps{};
    bool coalesced = false;
    for (int calls = 0; got.size() < sent.size() && calls < 100; ++calls) {
      if (way.batch) {
        auto n = r.fns[0].batch(bufs, sizes, segments, eps);
        ASSERT_TRUE(n && *n == 1);
      } else {
        auto n = r.fns[0](store, eps[0]);
        ASSERT_TRUE(n);
        sizes[0] = *n;
        segments[0] = 0;
      }
      EXPECT_EQ(eps[0]->DstToString(), fmt::format("10.7.0.3:{}", LocalPort(client.Get())));
      // A single datagram is its own step, so the loop below runs once. For a burst of 10,300
      // bytes with segments of 1000 it runs eleven times, and the minimum cuts the last piece to
      // 300.
      const size_t step = segments[0] ? segments[0] : sizes[0];
      coalesced = coalesced || segments[0] != 0;
      for (size_t at = 0; at < sizes[0]; at += step) {
        got.emplace_back(reinterpret_cast<char*>(store.data()) + at, std::min(step, sizes[0] - at));
      }
    }
    EXPECT_EQ(got, sent);
    // The batch round also has to see at least one coalesced buffer; otherwise the splitting would
    // go untested while the datagrams still compared equal.
    EXPECT_EQ(coalesced, way.batch);  // the one-datagram receiver never hands out a burst
  }
}

// The kernel refuses an IPv6 source address that is no longer local with EINVAL. (A vanished
// IPv4 source gives ENETUNREACH instead and is left to the callers that clear sources.)
TEST_F(BindSystemTest, VanishedSourceIsDroppedAndTheSendRetried) {
  for (auto [ns, link, addr] : {std::tuple{&*host_, "va", "fd07::1/64"}, std::tuple{&*host_, "va", "fd07::2/64"},
                                std::tuple{&*client_ns_, "vb", "fd07::3/64"}}) {
    // Without nodad a new IPv6 address stays tentative while duplicate detection runs and cannot
    // be used as a source straight away.
    ASSERT_TRUE(ns->Exec({"ip", "-6", "addr", "add", addr, "dev", link, "nodad"}));
  }
  LinuxSocketBind bind;
  OpenResult r = OpenIn(bind);
  ASSERT_EQ(r.fns.size(), 2u);
  auto client = client_ns_->RunIn([] {
    base::UniqueFd s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    (void)::bind(s.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return s;
  });
  ASSERT_TRUE(client && client->IsValid());
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(r.port);
  inet_pton(AF_INET6, "fd07::2", &to.sin6_addr);
  ASSERT_EQ(::sendto(client->Get(), "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);

  uint8_t buf[1500];
  std::shared_ptr<Endpoint> ep;
  // The second function is the IPv6 one; the received datagram makes fd07::2 the endpoint's sticky
  // source.
  ASSERT_TRUE(r.fns[1](buf, ep));
  ASSERT_EQ(ep->SrcToString(), "fd07::2");

  // Leaves fd07::1 as the only address of that subnet on the host, so the kernel's choice after
  // the retry is predictable.
  ASSERT_TRUE(host_->Exec({"ip", "-6", "addr", "del", "fd07::2/64", "dev", "va"}));
  auto sent = bind.Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("pong"), 4), *ep);
  ASSERT_TRUE(sent) << sent.error().Text();
  // The source is cleared in the endpoint itself, not just for the one send, so later sends do not
  // run into the same refusal.
  EXPECT_EQ(ep->SrcToString(), "::");

  pollfd p{client->Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char text[8];
  sockaddr_in6 from{};
  socklen_t len = sizeof from;
  ASSERT_EQ(::recvfrom(client->Get(), text, sizeof text, 0, reinterpret_cast<sockaddr*>(&from), &len), 4);
  char from_text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &from.sin6_addr, from_text, sizeof from_text);
  EXPECT_STREQ(from_text, "fd07::1");
}

TEST_F(BindSystemTest, FixedPortInUseFailsAndLeavesNothingOpen) {
  // Holds the port for IPv4 only. Open binds IPv6 first and succeeds there, then fails on IPv4, so
  // the descriptor count below checks that the IPv6 socket already made is closed again.
  auto holder = host_->RunIn([] {
    base::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    (void)::bind(s.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return s;
  });
  ASSERT_TRUE(holder && holder->IsValid());
  uint16_t taken = LocalPort(holder->Get());

  LinuxSocketBind bind;
  int before = OpenFds();
  // With a fixed port there is no second try on another one; the address-in-use error comes
  // straight back with its errno intact.
  auto r = host_->RunIn([&] { return bind.Open(taken); });
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(base::ErrnoOf(r->error()), EADDRINUSE);
  EXPECT_EQ(OpenFds(), before);
  // Nothing is held: the bind opens on any port afterwards.
  OpenResult ok = OpenIn(bind);
  EXPECT_NE(ok.port, taken);
}

TEST_F(BindSystemTest, CloseWakesReceiversAndEndsEveryOperation) {
  LinuxSocketBind bind;
  OpenResult r = OpenIn(bind);
  ASSERT_EQ(r.fns.size(), 2u);
  ASSERT_TRUE(bind.SetMark(51820));

  // Sized before the threads start and written by each at its own index, so no lock is needed; the
  // joins come before the reads.
  std::vector<base::Error> ends(r.fns.size());
  std::vector<std::thread> receivers;
  for (size_t i = 0; i < r.fns.size(); ++i) {
    receivers.emplace_back([&, i] {
      uint8_t buf[64];
      std::shared_ptr<Endpoint> ep;
      // A shut-down socket reads empty until the bind marks it closed.
      for (int tries = 0; tries < 1000000; ++tries) {
        auto n = r.fns[i](buf, ep);
        if (!n) {
          ends[i] = n.error();
          return;
        }
      }
    });
  }
  // Works whether a receiver is already blocked or has not begun: the first is woken by the
  // shutdown, the second finds no socket.
  ASSERT_TRUE(bind.Close());
  for (auto& t : receivers) t.join();
  for (const auto& e : ends) EXPECT_TRUE(base::Is(e, ErrNetClosed)) << e.Text();

  // Parsing needs no socket, so it succeeds on a closed bind.
  auto ep = bind.ParseEndpoint("10.7.0.3:9");
  ASSERT_TRUE(ep);
  // Even an empty datagram reports the closed bind, because the socket is checked before anything
  // is sent.
  auto sent = bind.Send(std::span<const uint8_t>(), **ep);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(base::Is(sent.error(), ErrNetClosed));
  // Closing again and setting a mark with nothing open both succeed, so callers need not track
  // whether the bind is open.
  EXPECT_TRUE(bind.Close());
  EXPECT_TRUE(bind.SetMark(1));
}

}  // namespace
}  // namespace engine::conn
