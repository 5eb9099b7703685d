/*
 * Carries datagrams over one IPv4 and one IPv6 UDP socket on the same port and answers each peer
 * from the local address it wrote to. On receive, FillFrom stores the sender and that local
 * address in an endpoint; on send, TargetOf turns the endpoint back into a socket address and a
 * control message. Receives and sends hold the bind's mu_ shared, Open and Close take it
 * exclusively, so Close first shuts the sockets down to free blocked receivers. Where locks nest,
 * mu_ comes before an endpoint's or a leftover's mutex.
 */
#include "engine/conn/linux_bind.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <shared_mutex>
#include <type_traits>

#include "base/netip.h"
#include "base/unique_fd.h"

namespace engine::conn {

const base::Error ErrNetClosed = base::NewError("use of closed network connection");
const base::Error ErrBindAlreadyOpen = base::NewError("bind is already open");
const base::Error ErrWrongEndpointType = base::NewError("endpoint type does not correspond with bind type");

namespace {

IP16 Mapped(const std::array<uint8_t, 16>& addr4_first) {
  IP16 out{};
  out[10] = out[11] = 0xff;
  std::memcpy(out.data() + 12, addr4_first.data(), 4);
  return out;
}

// Unmapping first makes an IPv4 address print as dotted decimal, so an unset source reads 0.0.0.0.
std::string Text16(const IP16& ip) {
  base::IPAddr a = base::IPAddr::From16(ip);
  return (a.Is4In6() ? a.Unmap() : a).String();
}

}  // namespace

// ---- endpoint ----

LinuxSocketEndpoint::LinuxSocketEndpoint(const LinuxSocketEndpoint& other) {
  // Only the source object needs locking, as nobody else can see the new one yet. The mutex itself
  // is not copied; each endpoint has its own.
  std::lock_guard lk(other.mu_);
  dst_ = other.dst_;
  src_ = other.src_;
  is_v6_ = other.is_v6_;
}

LinuxSocketEndpoint& LinuxSocketEndpoint::operator=(const LinuxSocketEndpoint& other) {
  // Needed before the lock below, which would otherwise take one mutex twice.
  if (this == &other) return *this;
  // Takes both mutexes without a fixed order, so two threads assigning a to b and b to a cannot
  // block each other.
  std::scoped_lock lk(mu_, other.mu_);
  dst_ = other.dst_;
  src_ = other.src_;
  is_v6_ = other.is_v6_;
  return *this;
}

void LinuxSocketEndpoint::ClearSrc() {
  std::lock_guard lk(mu_);
  // An all-zero source is the "none" that TargetOf passes on to the kernel as a free choice.
  src_ = {};
}

void LinuxSocketEndpoint::ClearDst() {
  std::lock_guard lk(mu_);
  dst_ = {};
}

bool LinuxSocketEndpoint::IsV6() const {
  std::lock_guard lk(mu_);
  return is_v6_;
}

// Meaningful for an IPv4 endpoint only; on an IPv6 one these are the first four bytes of the
// longer address.
std::array<uint8_t, 4> LinuxSocketEndpoint::Dst4() const {
  std::lock_guard lk(mu_);
  return {dst_.addr[0], dst_.addr[1], dst_.addr[2], dst_.addr[3]};
}

Ipv4Source LinuxSocketEndpoint::Src4() const {
  std::lock_guard lk(mu_);
  return Ipv4Source{{src_.addr[0], src_.addr[1], src_.addr[2], src_.addr[3]}, src_.ifindex};
}

uint16_t LinuxSocketEndpoint::Port() const {
  std::lock_guard lk(mu_);
  return dst_.port;
}

uint32_t LinuxSocketEndpoint::ZoneID() const {
  std::lock_guard lk(mu_);
  return dst_.zone;
}

IP16 LinuxSocketEndpoint::DstIP() const {
  std::lock_guard lk(mu_);
  return is_v6_ ? dst_.addr : Mapped(dst_.addr);
}

IP16 LinuxSocketEndpoint::SrcIP() const {
  std::lock_guard lk(mu_);
  return is_v6_ ? src_.addr : Mapped(src_.addr);
}

EndpointBytes LinuxSocketEndpoint::DstToBytes() const {
  std::lock_guard lk(mu_);
  EndpointBytes b;
  uint64_t port = dst_.port;
  // The port goes in as eight little-endian bytes: 51820 gives 6c ca followed by six zeros. IPv4
  // adds its address at offset 8; IPv6 puts the zone at 8 and the address at 12. Both ends of a
  // comparison must use this layout, since the bytes feed a MAC.
  for (int i = 0; i < 8; ++i) b.data[i] = static_cast<uint8_t>(port >> (8 * i));
  if (!is_v6_) {
    std::memcpy(b.data.data() + 8, dst_.addr.data(), 4);
    b.size = 12;
  } else {
    for (int i = 0; i < 4; ++i) b.data[8 + i] = static_cast<uint8_t>(dst_.zone >> (8 * i));
    std::memcpy(b.data.data() + 12, dst_.addr.data(), 16);
    b.size = 28;
  }
  return b;
}

std::string LinuxSocketEndpoint::DstToString() const {
  std::lock_guard lk(mu_);
  if (!is_v6_) {
    return fmt::format("{}.{}.{}.{}:{}", dst_.addr[0], dst_.addr[1], dst_.addr[2], dst_.addr[3], dst_.port);
  }
  return fmt::format("[{}]:{}", base::IPAddr::From16(dst_.addr).String(), dst_.port);
}

// Takes no lock here: SrcIP locks and returns a copy, and the formatting works on that.
std::string LinuxSocketEndpoint::SrcToString() const { return Text16(SrcIP()); }

std::shared_ptr<Endpoint> LinuxSocketEndpoint::Clone() const { return std::make_shared<LinuxSocketEndpoint>(*this); }

// Endpoints of another type are unequal. An object compared with itself is answered before
// locking, because both names would mean the same mutex.
bool LinuxSocketEndpoint::Equal(const Endpoint& other) const {
  auto* o = dynamic_cast<const LinuxSocketEndpoint*>(&other);
  if (!o) return false;
  if (o == this) return true;
  std::scoped_lock lk(mu_, o->mu_);
  return is_v6_ == o->is_v6_ && dst_ == o->dst_ && src_ == o->src_;
}

// ---- endpoint parsing ----

namespace {

base::Error AddrError(std::string_view addr, std::string_view why) { return base::Errorf("address {}: {}", addr, why); }

// Both views point into the text that was split and are valid only as long as it is.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits at the last colon; an IPv6 host is written in brackets.
base::Result<HostPort> SplitHostPort(std::string_view hp) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return base::Fail(AddrError(hp, kMissingPort));
  std::string_view host;
  // Where the search for stray brackets starts: past the opening bracket for j and past the
  // closing one for k, or at 0 for a host without brackets.
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return base::Fail(AddrError(hp, "missing ']' in address"));
    if (end + 1 == hp.size()) return base::Fail(AddrError(hp, kMissingPort));
    // The last colon must directly follow the closing bracket. In "[::1]80" the last colon lies
    // inside the brackets and an 8 follows them, so the port is missing; in "[::1]:80:1" a colon
    // follows but is not the last, so there are too many.
    if (end + 1 != i) {
      return base::Fail(AddrError(hp, hp[end + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    // An IPv6 address without brackets ends up here: "::1:80" splits into "::1" and "80", and the
    // colons left in the host give it away.
    if (host.find(':') != std::string_view::npos) return base::Fail(AddrError(hp, kTooManyColons));
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return base::Fail(AddrError(hp, "unexpected '[' in address"));
  if (hp.substr(k).find(']') != std::string_view::npos) return base::Fail(AddrError(hp, "unexpected ']' in address"));
  return HostPort{host, hp.substr(i + 1)};
}

// A decimal port or a UDP service name from the services database.
base::Result<uint16_t> LookupPort(std::string_view addr, std::string_view port) {
  if (port.empty()) return base::Fail(AddrError(addr, "missing port in address"));
  // Only pure digits count as a number. Text such as "-1" is looked up as a service name and fails
  // there as unknown.
  if (port.find_first_not_of("0123456789") == std::string_view::npos) {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // from_chars reports values beyond 32 bits as an error; 65536 parses and is caught by the
    // range test.
    if (ec != std::errc() || p != port.data() + port.size() || v > 65535)
      return base::Fail(AddrError(addr, "invalid port"));
    return static_cast<uint16_t>(v);
  }
  // The C lookup needs a terminated string, which a view does not guarantee.
  std::string name(port);
  servent ent{};
  servent* res = nullptr;
  char buf[1024];
  // An unknown name can come back as success with a null result, so both are tested. The entry's
  // strings live in buf.
  if (getservbyname_r(name.c_str(), "udp", &ent, buf, sizeof buf, &res) != 0 || !res) {
    return base::Fail(base::Errorf("lookup udp/{}: unknown port", port));
  }
  // The services database gives ports in network byte order; "domain" becomes 53.
  return ntohs(static_cast<uint16_t>(res->s_port));
}

}  // namespace

base::Result<uint32_t> ZoneToUint32(std::string_view zone) {
  if (zone.empty()) return 0u;
  std::string name(zone);
  // An interface name wins over a number, so digits are read as an index only when no interface
  // bears that name. A numeric index is not checked for existence.
  if (unsigned idx = if_nametoindex(name.c_str()); idx != 0) return static_cast<uint32_t>(idx);
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), v);
  if (ec != std::errc() || p != zone.data() + zone.size()) {
    return base::Fail(base::Errorf("parsing zone \"{}\": invalid syntax", zone));
  }
  return v;
}

base::Result<std::shared_ptr<Endpoint>> ParseLinuxEndpoint(std::string_view s) {
  auto hp = SplitHostPort(s);
  if (!hp) return base::Fail(hp.error());
  std::string_view host = hp->host;
  std::string_view tested = host;
  if (size_t pct = host.rfind('%');
      pct != std::string_view::npos && pct > 0 && host.find(':') != std::string_view::npos) {
    tested = host.substr(0, pct);
  }
  // Only literal addresses: a name here would make the configuration wait on DNS.
  if (tested.find('%') != std::string_view::npos || !base::ParseAddr(tested)) {
    return base::Fail(base::NewError("Failed to parse IP address: " + std::string(tested)));
  }
  // Parsed again with the zone, which the test above left out.
  auto addr = base::ParseAddr(host);
  if (!addr) return base::Fail(addr.error());
  auto port = LookupPort(s, hp->port);
  if (!port) return base::Fail(port.error());

  // Not shared with anyone until it is returned, so its fields are set without its lock.
  auto ep = std::make_shared<LinuxSocketEndpoint>();
  ep->dst_.port = *port;
  // Mapped addresses become plain IPv4 because the IPv6 socket is restricted to IPv6 and could not
  // reach them.
  if (addr->Is4() || addr->Is4In6()) {
    auto b = addr->Unmap().As4();
    std::memcpy(ep->dst_.addr.data(), b.data(), 4);
    ep->is_v6_ = false;
  } else if (addr->Is6()) {
    auto zone = ZoneToUint32(addr->Zone());
    if (!zone) return base::Fail(zone.error());
    ep->dst_.zone = *zone;
    ep->dst_.addr = addr->As16();
    ep->is_v6_ = true;
  } else {
    return base::Fail(base::NewError("invalid IP address"));
  }
  return std::shared_ptr<Endpoint>(std::move(ep));
}

// ---- bind ----

namespace {

// 8 MiB, requested for each direction of each socket.
constexpr int kSocketBufferSize = 8 << 20;

struct Created {
  base::UniqueFd fd;
  uint16_t port = 0;
};

// Returns a bound socket and the port it got. UniqueFd owns the descriptor throughout, so every
// early return closes it, and errors keep their errno because Open decides by it whether to go on,
// retry or give up.
base::Result<Created> Create(int family, uint16_t port) {
  base::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::ErrnoError(errno, "socket"));
  // Bursts of tunnel traffic overflow the default socket buffers, and every datagram dropped
  // there costs the tunnelled TCP a retransmission. Root may exceed the system limits; otherwise
  // the kernel caps the request. Failure only costs throughput.
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    int size = kSocketBufferSize;
    if (setsockopt(fd.Get(), SOL_SOCKET, force, &size, sizeof size) < 0)
      (void)setsockopt(fd.Get(), SOL_SOCKET, plain, &size, sizeof size);
  }
  int one = 1;
  // A burst of one sender comes in as one buffer (the receive path splits it), so the kernel
  // passes it up the stack once rather than per datagram. Without it every datagram comes alone.
  (void)setsockopt(fd.Get(), IPPROTO_UDP, UDP_GRO, &one, sizeof one);
  if (family == AF_INET) {
    // Unlike the buffer sizes this must succeed: without it the kernel does not say which local
    // address a datagram came to, and replies could leave from another. It is set before the bind
    // so that the first datagram already carries it.
    if (setsockopt(fd.Get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one) < 0) {
      return base::Fail(base::ErrnoError(errno, "setsockopt IP_PKTINFO"));
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
      return base::Fail(base::ErrnoError(errno, "bind"));
  } else {
    if (setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) < 0) {
      return base::Fail(base::ErrnoError(errno, "setsockopt IPV6_RECVPKTINFO"));
    }
    // Must come before the bind. It keeps the IPv6 socket from also claiming the port for IPv4,
    // which the second socket needs.
    if (setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) < 0) {
      return base::Fail(base::ErrnoError(errno, "setsockopt IPV6_V6ONLY"));
    }
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
      return base::Fail(base::ErrnoError(errno, "bind"));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // With port 0 the kernel chose the number, and only the socket can tell which.
  if (getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len) < 0) {
    return base::Fail(base::ErrnoError(errno, "getsockname"));
  }
  uint16_t bound = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return Created{std::move(fd), bound};
}

// The endpoint to fill: the caller's own when nobody else holds it, else a new one.
LinuxSocketEndpoint& Reusable(std::shared_ptr<Endpoint>& ep) {
  // A count of one means the caller's pointer is the sole owner, so nobody can be reading the
  // object or take a new reference to it. A peer that kept the pointer raises the count and gets
  // to keep its endpoint unchanged.
  if (ep && ep.use_count() == 1) {
    if (auto* e = dynamic_cast<LinuxSocketEndpoint*>(ep.get())) return *e;
  }
  auto fresh = std::make_shared<LinuxSocketEndpoint>();
  // Taken before the move; it stays valid because ep then owns the object.
  LinuxSocketEndpoint& ref = *fresh;
  ep = std::move(fresh);
  return ref;
}

}  // namespace

LinuxSocketBind::~LinuxSocketBind() {
  base::IgnoreError(Close(), "nothing to report a close error to in a destructor");
}

// Either opens every family the system supports on one port or leaves the members at -1. The
// returned functions capture this bind, so they must not be called once it is destroyed.
base::Result<OpenResult> LinuxSocketBind::Open(uint16_t port) {
  std::unique_lock lk(mu_);
  if (sock4_ != -1 || sock6_ != -1) return base::Fail(ErrBindAlreadyOpen);
  for (int retries = 0;; ++retries) {
    Created c6, c4;
    uint16_t bound = port;
    // IPv6 goes first and, with port 0, picks the port that IPv4 must then get too. A system
    // without IPv6 is no error; IPv4 then chooses for itself.
    auto r6 = Create(AF_INET6, port);
    if (r6) {
      c6 = std::move(*r6);
      bound = c6.port;
    } else if (base::ErrnoOf(r6.error()) != EAFNOSUPPORT) {
      return base::Fail(r6.error());
    }
    auto r4 = Create(AF_INET, bound);
    if (r4) {
      c4 = std::move(*r4);
      bound = c4.port;
    } else {
      int e = base::ErrnoOf(r4.error());
      // A free IPv6 port may be taken for IPv4; with port 0 another one will do.
      if (e == EADDRINUSE && port == 0 && retries < 100) continue;
      if (e != EAFNOSUPPORT) return base::Fail(r4.error());
    }
    if (!c4.fd && !c6.fd) return base::Fail(base::ErrnoError(EAFNOSUPPORT, "open bind"));
    OpenResult out;
    out.port = bound;
    if (c4.fd) {
      // Ownership passes to the member only now that both families are settled; until here a
      // failure closes whatever was made.
      sock4_ = c4.fd.Release();
      out.fns.push_back({"v4", [this](std::span<uint8_t> b, std::shared_ptr<Endpoint>& ep) { return Receive4(b, ep); },
                         [this](std::span<const std::span<uint8_t>> b, std::span<size_t> s, std::span<size_t> g,
                                std::span<std::shared_ptr<Endpoint>> eps) {
                           return ReceiveBatch<sockaddr_in>(&LinuxSocketBind::sock4_, b, s, g, eps);
                         }});
    }
    // A new opening gives segmentation another chance after a send had switched it off. Relaxed
    // order is enough: the flag guards no other data, and a stale value costs at most an extra
    // attempt.
    segmentation_.store(true, std::memory_order_relaxed);
    if (c6.fd) {
      sock6_ = c6.fd.Release();
      out.fns.push_back({"v6", [this](std::span<uint8_t> b, std::shared_ptr<Endpoint>& ep) { return Receive6(b, ep); },
                         [this](std::span<const std::span<uint8_t>> b, std::span<size_t> s, std::span<size_t> g,
                                std::span<std::shared_ptr<Endpoint>> eps) {
                           return ReceiveBatch<sockaddr_in6>(&LinuxSocketBind::sock6_, b, s, g, eps);
                         }});
    }
    return out;
  }
}

base::Result<void> LinuxSocketBind::Close() {
  {
    // Wake the receive tasks blocked in recvmsg; they hold the lock shared until they return.
    std::shared_lock lk(mu_);
    // The result is ignored: an unconnected UDP socket reports an error from shutdown although its
    // waiting readers are woken.
    if (sock6_ != -1) ::shutdown(sock6_, SHUT_RDWR);
    if (sock4_ != -1) ::shutdown(sock4_, SHUT_RDWR);
  }
  // Granted only once each receive and send has returned, so no thread still uses a descriptor
  // number that closing would free for reuse. The members are tested again because another Close
  // may have run between the two locks.
  std::unique_lock lk(mu_);
  // What the closed sockets received is not handed out by the next ones.
  for (Leftover* left : {&left4_, &left6_}) {
    std::lock_guard llk(left->mu);
    left->bytes.clear();
    left->at = 0;
    left->ep.reset();
  }
  base::Error err6, err4;
  if (sock6_ != -1) {
    // The member is reset even when close fails, as Linux has released the number anyway and a
    // second close could hit an unrelated file. Both sockets are closed before either error is
    // returned.
    if (::close(sock6_) < 0) err6 = base::ErrnoError(errno, "close");
    sock6_ = -1;
  }
  if (sock4_ != -1) {
    if (::close(sock4_) < 0) err4 = base::ErrnoError(errno, "close");
    sock4_ = -1;
  }
  if (err6) return base::Fail(err6);
  if (err4) return base::Fail(err4);
  return {};
}

// The mark is applied to the sockets and not remembered, so it has to be set again after a new
// Open. With no socket open it succeeds without doing anything.
base::Result<void> LinuxSocketBind::SetMark(uint32_t mark) {
  std::shared_lock lk(mu_);
  for (int fd : {sock6_, sock4_}) {
    if (fd == -1) continue;
    if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0) {
      return base::Fail(base::ErrnoError(errno, "setsockopt SO_MARK"));
    }
  }
  return {};
}

base::Result<std::shared_ptr<Endpoint>> LinuxSocketBind::ParseEndpoint(std::string_view s) {
  return ParseLinuxEndpoint(s);
}

// The caller holds the endpoint's lock. Everything is reset first because the object may still
// describe the previous datagram's sender.
void LinuxSocketBind::FillFrom(LinuxSocketEndpoint& e, const sockaddr_in& from, msghdr& msg) {
  e.is_v6_ = false;
  e.dst_ = {};
  e.src_ = {};
  if (from.sin_family == AF_INET) {
    e.dst_.port = ntohs(from.sin_port);
    std::memcpy(e.dst_.addr.data(), &from.sin_addr, 4);
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      // This field is the local address the datagram was accepted on, and the same field names the
      // source when sending, so TargetOf can hand it back as it is.
      std::memcpy(e.src_.addr.data(), &info.ipi_spec_dst, 4);
      e.src_.ifindex = info.ipi_ifindex;
    }
  }
}

void LinuxSocketBind::FillFrom(LinuxSocketEndpoint& e, const sockaddr_in6& from, msghdr& msg) {
  e.is_v6_ = true;
  e.dst_ = {};
  e.src_ = {};
  if (from.sin6_family == AF_INET6) {
    e.dst_.port = ntohs(from.sin6_port);
    e.dst_.zone = from.sin6_scope_id;
    std::memcpy(e.dst_.addr.data(), &from.sin6_addr, 16);
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      std::memcpy(e.src_.addr.data(), &info.ipi6_addr, 16);
      // Replaces the scope id, which is 0 for a global sender, with the index of the receiving
      // interface. TargetOf takes the interface from the zone for IPv6; the source's own ifindex
      // stays 0.
      e.dst_.zone = info.ipi6_ifindex;
    }
  }
}

namespace {

// The size of each datagram in a coalesced buffer of size bytes; 0 when it holds one.
size_t SegmentOf(msghdr& msg, size_t size) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
      // A 10,300-byte buffer with segment size 1000 yields 1000. A size that reaches the whole
      // length means a single datagram and gives 0, as does a missing message.
      return seg > 0 && static_cast<size_t>(seg) < size ? static_cast<size_t>(seg) : 0;
    }
  }
  return 0;
}

}  // namespace

// Shared by both families: Addr selects the socket address, and through Info the packet-info type,
// while sock names the member to read. The bind's lock is held shared for the whole wait, which is
// why Close needs its shutdown step.
template <typename Addr>
base::Result<size_t> LinuxSocketBind::ReceiveBatch(int LinuxSocketBind::*sock, std::span<const std::span<uint8_t>> bufs,
                                                   std::span<size_t> sizes, std::span<size_t> segments,
                                                   std::span<std::shared_ptr<Endpoint>> eps) {
  constexpr size_t kMax = 64;
  using Info = std::conditional_t<std::is_same_v<Addr, sockaddr_in>, in_pktinfo, in6_pktinfo>;
  std::shared_lock lk(mu_);
  // Read under the lock through the member pointer, so a call after Close sees -1 and ends with
  // ErrNetClosed; a descriptor captured at Open would be stale by then.
  const int fd = this->*sock;
  if (fd == -1) return base::Fail(ErrNetClosed);
  // The shortest span decides, capped at 64 because the arrays below live on the stack.
  const size_t n = std::min({bufs.size(), sizes.size(), segments.size(), eps.size(), kMax});
  if (n == 0) return size_t{0};
  Addr from[kMax];
  iovec iov[kMax];
  mmsghdr msgs[kMax];
  // Room for both messages the kernel may attach, the packet info and the segment size. With less,
  // one would be cut off and either the source or the split would be lost.
  alignas(cmsghdr) uint8_t control[kMax][CMSG_SPACE(sizeof(Info)) + CMSG_SPACE(sizeof(int))];
  for (size_t i = 0; i < n; ++i) {
    from[i] = Addr{};
    iov[i] = iovec{bufs[i].data(), bufs[i].size()};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(Addr);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control[i];
    msgs[i].msg_hdr.msg_controllen = sizeof control[i];
  }
  // Waits for the first datagram only, then takes what else is queued.
  int got = ::recvmmsg(fd, msgs, static_cast<unsigned>(n), MSG_WAITFORONE, nullptr);
  // A shutdown shows up as an empty datagram and not as an error here; it is the next call that
  // finds the socket gone.
  if (got < 0) return base::Fail(base::ErrnoError(errno, "recvmmsg"));
  // Slots from got onward keep their earlier sizes and endpoints, so callers go by the returned
  // count.
  for (int i = 0; i < got; ++i) {
    LinuxSocketEndpoint& e = Reusable(eps[i]);
    std::lock_guard elk(e.mu_);
    FillFrom(e, from[i], msgs[i].msg_hdr);
    sizes[i] = msgs[i].msg_len;
    segments[i] = SegmentOf(msgs[i].msg_hdr, sizes[i]);
  }
  return static_cast<size_t>(got);
}

// Hands out one datagram per call. Pieces stored from an earlier burst go first and need no system
// call; only when they are used up does it read the socket. Meant for one task per socket, because
// storing a new burst replaces whatever the leftover held.
template <typename Addr>
base::Result<size_t> LinuxSocketBind::ReceiveOne(int LinuxSocketBind::*sock, Leftover& left, std::span<uint8_t> buf,
                                                 std::shared_ptr<Endpoint>& ep) {
  {
    std::lock_guard lk(left.mu);
    if (left.at < left.bytes.size()) {
      // For a burst of 10,300 bytes in segments of 1000, the first call returned 1000 and stored
      // 9,300; nine further calls give 1000 each and a tenth the last 300.
      size_t n = std::min({left.segment, left.bytes.size() - left.at, buf.size()});
      std::memcpy(buf.data(), left.bytes.data() + left.at, n);
      // Moves on by a full segment even when buf was shorter, so the next call starts at a
      // datagram boundary.
      left.at += left.segment;
      ep = left.ep;
      return n;
    }
    // Drops the extra reference from the last burst, so the caller's endpoint has a single owner
    // again and can be filled in place.
    left.ep.reset();
  }
  // Not under left.mu: the receive waits, and Close takes left.mu under the bind's lock.
  size_t size = 0;
  size_t segment = 0;
  std::span<uint8_t> one[1] = {buf};
  auto n = ReceiveBatch<Addr>(sock, one, std::span<size_t>(&size, 1), std::span<size_t>(&segment, 1),
                              std::span<std::shared_ptr<Endpoint>>(&ep, 1));
  if (!n) return base::Fail(n.error());
  if (segment == 0) return size;
  // The burst's later datagrams wait for the next calls.
  std::lock_guard lk(left.mu);
  // Copied out because buf goes back to the caller, who may overwrite it before the next call.
  left.bytes.assign(buf.begin() + static_cast<ptrdiff_t>(segment), buf.begin() + static_cast<ptrdiff_t>(size));
  left.at = 0;
  left.segment = segment;
  left.ep = ep;
  return segment;
}

base::Result<size_t> LinuxSocketBind::Receive4(std::span<uint8_t> buf, std::shared_ptr<Endpoint>& ep) {
  return ReceiveOne<sockaddr_in>(&LinuxSocketBind::sock4_, left4_, buf, ep);
}

base::Result<size_t> LinuxSocketBind::Receive6(std::span<uint8_t> buf, std::shared_ptr<Endpoint>& ep) {
  return ReceiveOne<sockaddr_in6>(&LinuxSocketBind::sock6_, left6_, buf, ep);
}

// The destination and sticky-source control message of every datagram to one endpoint.
struct LinuxSocketBind::Target {
  int fd = -1;
  sockaddr_in to4{};
  sockaddr_in6 to6{};
  // Large enough for the bigger of the two packet-info messages plus the segment size that
  // SendBatch appends.
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(uint16_t))] = {};
  size_t control_len = 0;  // the source's message only
  bool v6 = false;

  // The message points into this object, which must outlive the system call. All messages of a
  // batch may share it, since sending only reads it.
  void Address(msghdr& msg) {
    msg.msg_name = v6 ? static_cast<void*>(&to6) : static_cast<void*>(&to4);
    msg.msg_namelen = v6 ? sizeof to6 : sizeof to4;
    msg.msg_control = control;
    msg.msg_controllen = control_len;
  }
};

// Fills t for e; the caller holds both locks.
void LinuxSocketBind::TargetOf(const LinuxSocketEndpoint& e, Target& t) const {
  cmsghdr* c = reinterpret_cast<cmsghdr*>(t.control);
  t.v6 = e.is_v6_;
  if (!e.is_v6_) {
    t.fd = sock4_;
    t.to4.sin_family = AF_INET;
    t.to4.sin_port = htons(e.dst_.port);
    std::memcpy(&t.to4.sin_addr, e.dst_.addr.data(), 4);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    // Always attached. With the source cleared, address and interface are both zero, which leaves
    // the choice to the kernel.
    in_pktinfo info{};
    info.ipi_ifindex = e.src_.ifindex;
    std::memcpy(&info.ipi_spec_dst, e.src_.addr.data(), 4);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    t.control_len = CMSG_SPACE(sizeof(in_pktinfo));
  } else {
    t.fd = sock6_;
    t.to6.sin6_family = AF_INET6;
    t.to6.sin6_port = htons(e.dst_.port);
    t.to6.sin6_scope_id = e.dst_.zone;
    std::memcpy(&t.to6.sin6_addr, e.dst_.addr.data(), 16);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    // The zone is used as the interface only together with a source address; without one the whole
    // message stays zero, so the interface is not pinned either.
    if (e.src_ != LinuxSocketEndpoint::Src{}) {
      std::memcpy(&info.ipi6_addr, e.src_.addr.data(), 16);
      info.ipi6_ifindex = e.dst_.zone;
    }
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    t.control_len = CMSG_SPACE(sizeof(in6_pktinfo));
  }
}

base::Result<void> LinuxSocketBind::Send(std::span<const uint8_t> buf, Endpoint& endpoint) {
  size_t sent = 0;
  std::span<const uint8_t> one[1] = {buf};
  return SendBatch(one, endpoint, sent);
}

namespace {

// At least kMaxSegments, so that the array of buffers in SendBatch holds the longest segmented
// run.
constexpr size_t kMaxBatch = 64;
// UDP segmentation offload: the kernel cuts one large send into datagrams of one size.
#ifndef UDP_SEGMENT
constexpr int UDP_SEGMENT = 103;
#endif
#ifndef SOL_UDP
constexpr int SOL_UDP = 17;
#endif
constexpr size_t kMaxSegments = 64;         // the kernel's limit per send
constexpr size_t kMaxSegmentBytes = 65000;  // stays below the largest IPv4 and IPv6 datagram

// The length of the run of bufs from the first that one segmented send can carry: all of the
// first one's size, except a last one that may be shorter.
size_t SegmentRun(std::span<const std::span<const uint8_t>> bufs) {
  // Expects at least one buffer.
  const size_t size = bufs[0].size();
  if (size == 0) return 1;
  size_t n = 1, total = size;
  // 100 buffers of 1000 bytes stop at 64 by count. Buffers of 1452 stop at 44, as 44 make 63,888
  // bytes and one more would pass 65,000.
  while (n < bufs.size() && n < kMaxSegments && total + bufs[n].size() <= kMaxSegmentBytes && bufs[n].size() <= size) {
    total += bufs[n].size();
    // The kernel cuts at fixed distances, so only the last piece may be short; a shorter buffer is
    // taken along and ends the run.
    if (bufs[n++].size() < size) break;
  }
  return n;
}

}  // namespace

base::Result<void> LinuxSocketBind::SendBatch(std::span<const std::span<const uint8_t>> bufs, Endpoint& endpoint,
                                              size_t& sent) {
  sent = 0;
  auto* e = dynamic_cast<LinuxSocketEndpoint*>(&endpoint);
  if (!e) return base::Fail(ErrWrongEndpointType);
  // Held across the sends so that Close cannot release the descriptor in between.
  std::shared_lock lk(mu_);
  // The endpoint is locked only while its addresses are copied out, not across the sends: the
  // receive path compares a peer's endpoint with every received batch's sender, and would
  // otherwise wait out a whole segmented send (the kernel delivers it on a local link before it
  // returns) and sleep for it.
  Target t;
  {
    std::lock_guard elk(e->mu_);
    TargetOf(*e, t);
  }
  // Tested before the loop, so a closed bind is reported even when bufs is empty.
  if (t.fd == -1) return base::Fail(ErrNetClosed);
  bool source_retried = false;
  while (sent < bufs.size()) {
    std::span<const std::span<const uint8_t>> rest = bufs.subspan(sent);
    iovec iov[kMaxBatch];
    // A run of equal datagrams goes out in one segmented send where the kernel can do it.
    size_t run = segmentation_.load(std::memory_order_relaxed) ? SegmentRun(rest) : 1;
    ssize_t r;
    size_t went = 0;
    if (run > 1) {
      msghdr msg{};
      for (size_t i = 0; i < run; ++i) iov[i] = iovec{const_cast<uint8_t*>(rest[i].data()), rest[i].size()};
      msg.msg_iov = iov;
      msg.msg_iovlen = run;
      t.Address(msg);
      // Placed behind the source's message. control_len is left as it was, so the one-by-one
      // fallback sends with the source but without the segment size.
      cmsghdr* c = reinterpret_cast<cmsghdr*>(t.control + t.control_len);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      // Fits in 16 bits, since a run of more than one never exceeds 65,000 bytes in total.
      auto segment = static_cast<uint16_t>(rest[0].size());
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      msg.msg_controllen = t.control_len + CMSG_SPACE(sizeof(uint16_t));
      r = ::sendmsg(t.fd, &msg, 0);
      if (r >= 0) {
        // A UDP send is taken whole or refused whole, so success covers the entire run.
        went = run;
      } else if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
        // This kernel or route cannot segment; try the same datagrams one by one, which also
        // tells a bad source (EINVAL again) from missing segmentation.
        if (!SendEachOnce(t, rest.first(run), went)) {
          if (errno != EINVAL) return base::Fail(base::ErrnoError(errno, "sendmsg"));
        } else {
          // The same datagrams went out singly, so segmentation was the obstacle. It stays off for
          // each endpoint until the next Open.
          segmentation_.store(false, std::memory_order_relaxed);
        }
        r = went > 0 ? 0 : -1;
      }
    } else {
      mmsghdr msgs[kMaxBatch];
      // Up to the next run that a segmented send can take.
      size_t n = 1;
      // For sizes 100, 1452, 1452, 60 the run at the first buffer is 1 and the one after it is 3,
      // so only the 100 goes out here and the next pass sends the other three as one.
      const size_t most = std::min(rest.size(), kMaxBatch);
      while (n < most && !(segmentation_.load(std::memory_order_relaxed) && SegmentRun(rest.subspan(n)) > 1)) ++n;
      for (size_t i = 0; i < n; ++i) {
        iov[i] = iovec{const_cast<uint8_t*>(rest[i].data()), rest[i].size()};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        t.Address(msgs[i].msg_hdr);
      }
      r = ::sendmmsg(t.fd, msgs, static_cast<unsigned>(n), 0);
      // The kernel reports an error only when the first message failed. After a partial send the
      // loop comes back with the failing buffer in front and gets its error then, which keeps sent
      // pointing at it.
      if (r > 0) went = static_cast<size_t>(r);
    }
    if (went > 0) {
      sent += went;
      continue;
    }
    // Reached only when nothing went out, so errno still belongs to the failed call. The source is
    // given up at most once per batch; a second EINVAL is returned.
    if (errno != EINVAL || source_retried) return base::Fail(base::ErrnoError(errno, "sendmsg"));
    // The cached source is no longer usable (the address went away); let the kernel choose.
    source_retried = true;
    std::lock_guard elk(e->mu_);
    // Cleared in the endpoint as well, so later sends start without the dead source until a
    // datagram sets a new one.
    e->src_ = {};
    TargetOf(*e, t);
  }
  return {};
}

// Sends bufs with one sendmmsg and no segmentation; false with errno set when the first failed.
bool LinuxSocketBind::SendEachOnce(Target& t, std::span<const std::span<const uint8_t>> bufs, size_t& went) {
  mmsghdr msgs[kMaxBatch];
  iovec iov[kMaxBatch];
  size_t n = std::min(bufs.size(), kMaxBatch);
  for (size_t i = 0; i < n; ++i) {
    iov[i] = iovec{const_cast<uint8_t*>(bufs[i].data()), bufs[i].size()};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    t.Address(msgs[i].msg_hdr);
  }
  int r = ::sendmmsg(t.fd, msgs, static_cast<unsigned>(n), 0);
  // May be less than the run; the caller adds it to sent and carries on with the rest.
  went = r > 0 ? static_cast<size_t>(r) : 0;
  return r > 0;
}

}  // namespace engine::conn
