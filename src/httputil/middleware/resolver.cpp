/*
 * Looks up host names by asking one DNS server over UDP. LookupHost asks for A records first and
 * for AAAA only when that answer held no address, with one Exchange per question, and wraps
 * whatever goes wrong in a DNSError. StaticDNSAt binds a server to that call, and StaticDNS does
 * so for the first default server.
 */
#include "httputil/middleware/resolver.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/unique_fd.h"
#include "dnsmsg/dnsmsg.h"
#include "util/util.h"
#include "core/fixed_addresses.h"

namespace httputil::middleware {
namespace {

base::Result<dnsmsg::Reply> Exchange(const base::Context& ctx, const base::IPAddrPort& server, std::string_view host,
                                     uint16_t type, base::Duration limit) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  std::array<uint8_t, 2> idb{};
  if (auto r = util::SystemRandom()(idb); !r) return base::Fail(r.error());
  // High byte first: random bytes 0x12 and 0x34 give id 0x1234.
  uint16_t id = static_cast<uint16_t>(idb[0] << 8 | idb[1]);
  // One root dot is cut, so "example.org." asks the same question as "example.org".
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const dnsmsg::Question q{.name = std::string(host), .type = type, .id = id};
  auto query = dnsmsg::BuildQuery(q);
  if (!query) return base::Fail(query.error());

  sockaddr_storage ss{};
  socklen_t len = server.ToSockaddr(ss);
  base::UniqueFd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::ErrnoError(errno, "socket"));
  // Comes before connect and send, so no datagram leaves on a socket without the mark.
  if (auto r = core::MarkOwnLookup(fd.Get()); !r) return base::Fail(r.error());
  // On a UDP socket this sends nothing; it fixes the peer, so recv takes datagrams from that
  // address only.
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return base::Fail(base::ErrnoError(errno, "dial udp"));
  if (::send(fd.Get(), query->data(), query->size(), 0) < 0) return base::Fail(base::ErrnoError(errno, "write"));

  auto end = std::chrono::steady_clock::now() + limit;
  if (auto d = ctx.Deadline(); d && *d < end) end = *d;
  std::array<uint8_t, 1232> buf{};
  // Short polls so the context's end is noticed; the loop ends by the deadline at the latest.
  while (true) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    // Truncates to whole milliseconds, so 0.4 ms left counts as 0 and times out. The check below
    // also keeps a negative wait, which poll takes as endless, from reaching it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return base::Fail(base::NewError("i/o timeout"));
    pollfd p{fd.Get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    if (r < 0 && errno != EINTR) return base::Fail(base::ErrnoError(errno, "read"));
    if (r <= 0) continue;
    ssize_t n = ::recv(fd.Get(), buf.data(), buf.size(), 0);
    if (n < 0) return base::Fail(base::ErrnoError(errno, "read"));
    // Answers to other questions (a late reply, a forged one) are ignored.
    if (auto reply = dnsmsg::ParseReply(q, {buf.data(), static_cast<size_t>(n)})) return std::move(*reply);
  }
}

}  // namespace

std::string DNSError::Text() const { return fmt::format("lookup {} on {}: {}", host_, server_, reason_.Text()); }

base::Result<std::vector<base::IPAddr>> LookupHost(const base::Context& ctx, const base::IPAddrPort& server,
                                                   std::string_view host, base::Duration limit) {
  auto wrap = [&](const base::Error& e) {
    return base::Fail(base::Make<DNSError>(std::string(host), server.String(), e));
  };
  std::vector<base::IPAddr> out;
  for (uint16_t type : {dnsmsg::kTypeA, dnsmsg::kTypeAAAA}) {
    // Each question gets the full limit: with 5 s, two questions may take 10 s unless the context
    // ends sooner.
    auto a = Exchange(ctx, server, host, type, limit);
    if (!a) return wrap(a.error());
    // A name error speaks for the name under every type, so AAAA is not tried.
    if (a->rcode == dnsmsg::kRcodeNameError) return wrap(dnsmsg::ErrNoSuchHost);
    if (a->rcode != 0) return wrap(dnsmsg::ErrMisbehaving);
    if (!a->addrs.empty()) return a->addrs;
  }
  return wrap(dnsmsg::ErrNoSuchHost);
}

LookupFunc StaticDNSAt(base::IPAddrPort server) {
  return [server](const base::Context& ctx, std::string_view host) { return LookupHost(ctx, server, host); };
}

LookupFunc StaticDNS() { return StaticDNSAt(base::IPAddrPort(core::DefaultDNS.front(), 53)); }

}  // namespace httputil::middleware
