#include "killswitch/dns_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "vpndri/default_dns.h"

namespace killswitch {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kTypeOPT = 41;
constexpr uint16_t kClassIN = 1;
constexpr uint16_t kEdnsPayload = 1232;
constexpr uint8_t kRcodeNameError = 3;

const base::Error kNoSuchHost = base::NewError("no such host");
const base::Error kMisbehaving = base::NewError("server misbehaving");
const base::Error kTimeout = base::NewError("i/o timeout");

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// Wakes a poll when the context ends. The descriptor is shared with the callback so that a
// cancellation racing with the end of the wait never writes to a closed (and reused) number.
class ContextWaker {
 public:
  explicit ContextWaker(const base::Context& ctx)
      : ctx_(ctx), fd_(std::make_shared<base::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {
    auto fd = fd_;
    id_ = ctx_.OnDone([fd] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd->Get(), &one, sizeof(one));
    });
  }
  ~ContextWaker() { ctx_.RemoveOnDone(id_); }
  ContextWaker(const ContextWaker&) = delete;
  ContextWaker& operator=(const ContextWaker&) = delete;

  bool ok() const { return fd_->IsValid(); }
  int fd() const { return fd_->Get(); }

 private:
  base::Context ctx_;
  std::shared_ptr<base::UniqueFd> fd_;
  uint64_t id_ = 0;
};

// Waits until fd is ready for events, the deadline passes (i/o timeout) or the context ends.
base::Result<void> Await(const base::Context& ctx, const ContextWaker& waker, int fd, short events,
                         Clock::time_point deadline) {
  while (true) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return base::Fail(kTimeout);
    std::array<pollfd, 2> p{pollfd{fd, events, 0}, pollfd{waker.fd(), POLLIN, 0}};
    int r = ::poll(p.data(), p.size(), static_cast<int>(std::min<long long>(left, 60'000)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError(errno, "poll"));
    }
    if (p[1].revents != 0) return base::Fail(ctx.Done() ? ctx.Err() : base::ErrCanceled);
    if (p[0].revents != 0) return {};
  }
}

struct Question {
  std::string name;  // without the trailing dot, as asked
  uint16_t type = 0;
  uint16_t id = 0;
};

base::Result<std::vector<uint8_t>> BuildQuery(const Question& q) {
  std::vector<uint8_t> m;
  Put16(m, q.id);
  Put16(m, 0x0100);  // a standard query asking for recursion
  Put16(m, 1);       // one question
  Put16(m, 0);
  Put16(m, 0);
  Put16(m, 1);  // one additional record: the EDNS0 options
  std::string_view name = q.name;
  if (name.empty() || name.size() > 253) return base::Fail(kNoSuchHost);
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return base::Fail(kNoSuchHost);
    m.push_back(static_cast<uint8_t>(len));
    m.insert(m.end(), name.begin() + static_cast<ptrdiff_t>(start), name.begin() + static_cast<ptrdiff_t>(dot));
    start = dot + 1;
  }
  m.push_back(0);
  Put16(m, q.type);
  Put16(m, kClassIN);
  // OPT: root name, type, the UDP payload we accept, no extended flags, no options.
  m.push_back(0);
  Put16(m, kTypeOPT);
  Put16(m, kEdnsPayload);
  Put16(m, 0);
  Put16(m, 0);
  Put16(m, 0);
  return m;
}

// Reads a possibly compressed name at pos; false when it is malformed.
bool ReadName(const uint8_t* m, size_t n, size_t& pos, std::string& out) {
  out.clear();
  size_t at = pos;
  bool jumped = false;
  for (int steps = 0; steps < 128; ++steps) {
    if (at >= n) return false;
    uint8_t l = m[at];
    if (l == 0) {
      if (!jumped) pos = at + 1;
      return true;
    }
    if ((l & 0xC0) == 0xC0) {
      if (at + 1 >= n) return false;
      if (!jumped) pos = at + 2;
      jumped = true;
      at = static_cast<size_t>((l & 0x3F) << 8 | m[at + 1]);
      continue;
    }
    if ((l & 0xC0) != 0 || at + 1 + l > n) return false;
    if (!out.empty()) out.push_back('.');
    out.append(reinterpret_cast<const char*>(m + at + 1), l);
    at += 1 + l;
  }
  return false;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

struct Reply {
  bool truncated = false;
  uint8_t rcode = 0;
  std::vector<base::IPAddr> addrs;
};

// The reply to q, or nothing when the message answers another question (a late or forged reply).
std::optional<base::Result<Reply>> ParseReply(const Question& q, const uint8_t* m, size_t n) {
  if (n < 12 || U16(m) != q.id || (m[2] & 0x80) == 0) return std::nullopt;
  Reply r;
  r.truncated = (m[2] & 0x02) != 0;
  r.rcode = m[3] & 0x0F;
  uint16_t qd = U16(m + 4), an = U16(m + 6);
  size_t pos = 12;
  std::string name;
  if (qd != 1 || !ReadName(m, n, pos, name) || pos + 4 > n) return std::nullopt;
  if (!SameName(name, q.name) || U16(m + pos) != q.type) return std::nullopt;
  pos += 4;
  if (r.truncated) return base::Result<Reply>(std::move(r));
  for (int i = 0; i < an; ++i) {
    if (!ReadName(m, n, pos, name) || pos + 10 > n) return base::Result<Reply>(base::Fail(kMisbehaving));
    uint16_t type = U16(m + pos), cls = U16(m + pos + 2), len = U16(m + pos + 8);
    pos += 10;
    if (pos + len > n) return base::Result<Reply>(base::Fail(kMisbehaving));
    if (cls == kClassIN && type == q.type) {
      if (type == kTypeA && len == 4) r.addrs.push_back(base::IPAddr::FromSlice({m + pos, 4}));
      if (type == kTypeAAAA && len == 16) r.addrs.push_back(base::IPAddr::FromSlice({m + pos, 16}));
    }
    pos += len;
  }
  return base::Result<Reply>(std::move(r));
}

base::Result<base::UniqueFd> Dial(const base::Context& ctx, const ContextWaker& waker, const base::IPAddrPort& server,
                                  bool tcp, Clock::time_point deadline) {
  sockaddr_storage ss{};
  socklen_t len = server.ToSockaddr(ss);
  if (len == 0) return base::Fail(base::NewError("invalid server address"));
  int type = (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK;
  base::UniqueFd fd(::socket(ss.ss_family, type, 0));
  if (!fd) return base::Fail(base::ErrnoError(errno, "socket"));
  const char* what = tcp ? "dial tcp" : "dial udp";
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&ss), len) == 0) return fd;
  if (errno != EINPROGRESS) return base::Fail(base::ErrnoError(errno, what));
  if (auto r = Await(ctx, waker, fd.Get(), POLLOUT, deadline); !r) return base::Fail(r.error());
  int err = 0;
  socklen_t elen = sizeof(err);
  if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return base::Fail(base::ErrnoError(errno, what));
  if (err != 0) return base::Fail(base::ErrnoError(err, what));
  return fd;
}

base::Result<void> WriteAll(const base::Context& ctx, const ContextWaker& waker, int fd, const std::vector<uint8_t>& b,
                            Clock::time_point deadline) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t w = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (w > 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) return base::Fail(base::ErrnoError(errno, "write"));
    if (auto r = Await(ctx, waker, fd, POLLOUT, deadline); !r) return r;
  }
  return {};
}

base::Result<void> ReadFull(const base::Context& ctx, const ContextWaker& waker, int fd, uint8_t* out, size_t n,
                            Clock::time_point deadline) {
  size_t off = 0;
  while (off < n) {
    ssize_t r = ::recv(fd, out + off, n - off, 0);
    if (r > 0) {
      off += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return base::Fail(base::NewError("EOF"));
    if (errno != EAGAIN && errno != EINTR) return base::Fail(base::ErrnoError(errno, "read"));
    if (auto w = Await(ctx, waker, fd, POLLIN, deadline); !w) return w;
  }
  return {};
}

// One question over one connection.
base::Result<Reply> Exchange(const base::Context& ctx, const DNSClient::Options& o, const Question& q, bool tcp) {
  ContextWaker waker(ctx);
  if (!waker.ok()) return base::Fail(base::ErrnoError(errno, "eventfd"));
  auto query = BuildQuery(q);
  if (!query) return base::Fail(query.error());
  const auto start = Clock::now();
  const auto deadline = start + o.attempt_timeout;
  auto fd = Dial(ctx, waker, o.server, tcp, std::min(deadline, start + o.dial_timeout));
  if (!fd) return base::Fail(fd.error());

  if (tcp) {
    std::vector<uint8_t> framed;
    Put16(framed, static_cast<uint16_t>(query->size()));
    framed.insert(framed.end(), query->begin(), query->end());
    if (auto r = WriteAll(ctx, waker, fd->Get(), framed, deadline); !r) return base::Fail(r.error());
    std::array<uint8_t, 2> lb{};
    if (auto r = ReadFull(ctx, waker, fd->Get(), lb.data(), lb.size(), deadline); !r) return base::Fail(r.error());
    std::vector<uint8_t> msg(U16(lb.data()));
    if (auto r = ReadFull(ctx, waker, fd->Get(), msg.data(), msg.size(), deadline); !r) return base::Fail(r.error());
    auto reply = ParseReply(q, msg.data(), msg.size());
    if (!reply) return base::Fail(kMisbehaving);
    return std::move(*reply);
  }

  if (auto r = WriteAll(ctx, waker, fd->Get(), *query, deadline); !r) return base::Fail(r.error());
  std::vector<uint8_t> buf(65535);
  // Each pass either returns or consumes one datagram; the deadline ends the loop.
  while (true) {
    if (auto r = Await(ctx, waker, fd->Get(), POLLIN, deadline); !r) return base::Fail(r.error());
    ssize_t n = ::recv(fd->Get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return base::Fail(base::ErrnoError(errno, "read"));
    }
    if (auto reply = ParseReply(q, buf.data(), static_cast<size_t>(n))) return std::move(*reply);
  }
}

uint16_t RandomID() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xFFFF)(gen));
}

// The answers of one type; "no such host" when there are none.
base::Result<std::vector<base::IPAddr>> Ask(const base::Context& ctx, const DNSClient::Options& o,
                                            std::string_view name, uint16_t type) {
  base::Error last = kTimeout;
  const int attempts = std::max(1, o.attempts);
  for (int i = 0; i < attempts; ++i) {
    Question q{std::string(name), type, RandomID()};
    auto reply = Exchange(ctx, o, q, o.tcp);
    if (reply && reply->truncated && !o.tcp) reply = Exchange(ctx, o, q, true);
    if (!reply) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      last = reply.error();
      continue;
    }
    if (reply->rcode == kRcodeNameError) return base::Fail(kNoSuchHost);
    if (reply->rcode != 0) {
      // A failing server may recover on the next attempt.
      last = kMisbehaving;
      continue;
    }
    if (reply->addrs.empty()) return base::Fail(kNoSuchHost);
    return std::move(reply->addrs);
  }
  return base::Fail(last);
}

}  // namespace

base::IPAddrPort DefaultDNSServer() { return base::IPAddrPort(vpndri::DefaultDNS.front(), 53); }

DNSClient::DNSClient() : DNSClient(Options{}) {}

DNSClient::DNSClient(Options options) : options_(std::move(options)) {
  if (!options_.server.IsValid()) options_.server = DefaultDNSServer();
}

base::Result<std::vector<base::IPAddr>> DNSClient::LookupHost(const base::Context& ctx, std::string_view host) {
  if (auto literal = base::ParseAddr(host)) return std::vector<base::IPAddr>{*literal};
  std::string_view name = host;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);

  std::vector<base::IPAddr> out;
  base::Error last;
  for (uint16_t type : {kTypeA, kTypeAAAA}) {
    auto addrs = Ask(ctx, options_, name, type);
    if (!addrs) {
      if (ctx.Done()) {
        // Time ran out on the AAAA question: the A answers already received still hold.
        if (!out.empty()) return out;
        return base::Fail(base::Wrap(addrs.error(), fmt::format("lookup {} on {}", host, options_.server)));
      }
      last = addrs.error();
      continue;
    }
    out.insert(out.end(), addrs->begin(), addrs->end());
  }
  // Like any resolver: answers of one type are enough, even when the other question failed.
  if (!out.empty()) return out;
  return base::Fail(base::Wrap(last ? last : kNoSuchHost, fmt::format("lookup {} on {}", host, options_.server)));
}

}  // namespace killswitch
