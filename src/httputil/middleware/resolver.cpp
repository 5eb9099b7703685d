#include "httputil/middleware/resolver.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/unique_fd.h"
#include "util/util.h"
#include "vpndri/default_dns.h"

namespace httputil::middleware {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kClassIN = 1;

struct Answer {
  int rcode = 0;
  std::vector<base::IPAddr> addrs;
};

// The question in wire form, or an error for a name that cannot be asked.
base::Result<std::vector<uint8_t>> BuildQuery(uint16_t id, std::string_view host, uint16_t type) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return base::Fail(base::NewError("no such host"));
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return base::Fail(base::NewError("no such host"));
    q.push_back(static_cast<uint8_t>(len));
    q.insert(q.end(), host.begin() + static_cast<ptrdiff_t>(start), host.begin() + static_cast<ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, kClassIN});
  return q;
}

// Skips a possibly compressed name; false when it runs past the message.
bool SkipName(const uint8_t* m, size_t n, size_t& pos) {
  for (int labels = 0; labels < 128 && pos < n; ++labels) {
    uint8_t l = m[pos];
    if (l == 0) {
      ++pos;
      return true;
    }
    if ((l & 0xC0) == 0xC0) {
      pos += 2;
      return pos <= n;
    }
    pos += 1 + l;
  }
  return false;
}

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

base::Result<Answer> ParseAnswer(const uint8_t* m, size_t n, uint16_t type) {
  const auto bad = base::NewError("server misbehaving");
  if (n < 12) return base::Fail(bad);
  Answer out;
  out.rcode = m[3] & 0x0F;
  uint16_t qd = U16(m + 4), an = U16(m + 6);
  size_t pos = 12;
  for (int i = 0; i < qd; ++i) {
    if (!SkipName(m, n, pos) || pos + 4 > n) return base::Fail(bad);
    pos += 4;
  }
  for (int i = 0; i < an; ++i) {
    if (!SkipName(m, n, pos) || pos + 10 > n) return base::Fail(bad);
    uint16_t rtype = U16(m + pos), rclass = U16(m + pos + 2), rdlen = U16(m + pos + 8);
    pos += 10;
    if (pos + rdlen > n) return base::Fail(bad);
    if (rclass == kClassIN && rtype == type) {
      if (type == kTypeA && rdlen == 4) out.addrs.push_back(base::IPAddr::FromSlice({m + pos, 4}));
      if (type == kTypeAAAA && rdlen == 16) out.addrs.push_back(base::IPAddr::FromSlice({m + pos, 16}));
    }
    pos += rdlen;
  }
  return out;
}

base::Result<Answer> Exchange(const base::Context& ctx, const base::IPAddrPort& server, std::string_view host,
                              uint16_t type, base::Duration limit) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  std::array<uint8_t, 2> idb{};
  if (auto r = util::SystemRandom()(idb); !r) return base::Fail(r.error());
  uint16_t id = static_cast<uint16_t>(idb[0] << 8 | idb[1]);
  auto query = BuildQuery(id, host, type);
  if (!query) return base::Fail(query.error());

  sockaddr_storage ss{};
  socklen_t len = server.ToSockaddr(ss);
  base::UniqueFd fd(::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::ErrnoError(errno, "socket"));
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return base::Fail(base::ErrnoError(errno, "dial udp"));
  if (::send(fd.Get(), query->data(), query->size(), 0) < 0) return base::Fail(base::ErrnoError(errno, "write"));

  auto end = std::chrono::steady_clock::now() + limit;
  if (auto d = ctx.Deadline(); d && *d < end) end = *d;
  std::array<uint8_t, 1232> buf{};
  // Short polls so the context's end is noticed; the loop ends by the deadline at the latest.
  while (true) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return base::Fail(base::NewError("i/o timeout"));
    pollfd p{fd.Get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    if (r < 0 && errno != EINTR) return base::Fail(base::ErrnoError(errno, "read"));
    if (r <= 0) continue;
    ssize_t n = ::recv(fd.Get(), buf.data(), buf.size(), 0);
    if (n < 0) return base::Fail(base::ErrnoError(errno, "read"));
    // Answers to other questions (a late reply, a forged one) are ignored.
    if (n < 12 || U16(buf.data()) != id || !(buf[2] & 0x80)) continue;
    return ParseAnswer(buf.data(), static_cast<size_t>(n), type);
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
  for (uint16_t type : {kTypeA, kTypeAAAA}) {
    auto a = Exchange(ctx, server, host, type, limit);
    if (!a) return wrap(a.error());
    if (a->rcode == 3) return wrap(base::NewError("no such host"));
    if (a->rcode != 0) return wrap(base::NewError("server misbehaving"));
    if (!a->addrs.empty()) return a->addrs;
  }
  return wrap(base::NewError("no such host"));
}

LookupFunc StaticDNSAt(base::IPAddrPort server) {
  return [server](const base::Context& ctx, std::string_view host) { return LookupHost(ctx, server, host); };
}

LookupFunc StaticDNS() { return StaticDNSAt(base::IPAddrPort(vpndri::DefaultDNS.front(), 53)); }

}  // namespace httputil::middleware
