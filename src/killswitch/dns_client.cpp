/*
 * Resolves host names by sending DNS queries to one server over its own sockets, without the
 * system resolver. LookupHost asks for A and then AAAA records through Ask, which makes the
 * attempts and repeats a truncated UDP answer over TCP. Exchange opens a new socket for each
 * question with Dial and moves the bytes with WriteAll and ReadFull. The sockets are non-blocking,
 * and waiting goes through Await, which watches the socket, the deadline and the end of the
 * context at once.
 */
#include "killswitch/dns_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/unique_fd.h"
#include "core/fixed_addresses.h"
#include "dnsmsg/dnsmsg.h"

namespace killswitch {
namespace {

using Clock = std::chrono::steady_clock;

using dnsmsg::kTypeA;
using dnsmsg::kTypeAAAA;
using dnsmsg::Question;
using dnsmsg::Reply;

constexpr uint16_t kEdnsPayload = 1232;

const base::Error& kNoSuchHost = dnsmsg::ErrNoSuchHost;
const base::Error& kMisbehaving = dnsmsg::ErrMisbehaving;
const base::Error kTimeout = base::NewError("i/o timeout");

// Wakes a poll when the context ends. The descriptor is shared with the callback so that a
// cancellation racing with the end of the wait never writes to a closed (and reused) number.
class ContextWaker {
 public:
  explicit ContextWaker(const base::Context& ctx)
      : ctx_(ctx), fd_(std::make_shared<base::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {
    // The callback captures this copy and not the object, so the descriptor stays open for as long
    // as the callback exists.
    auto fd = fd_;
    id_ = ctx_.OnDone([fd] {
      uint64_t one = 1;
      // Nothing reads the counter back, so after one write the descriptor stays readable and later
      // waits end at once too.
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
    // Rounded up, so 0.4 ms left still polls for 1 ms; rounded down it would be 0 and time out
    // early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return base::Fail(kTimeout);
    std::array<pollfd, 2> p{pollfd{fd, events, 0}, pollfd{waker.fd(), POLLIN, 0}};
    // The cap keeps the value within int. A poll that ends without an event goes round again and
    // works out the remaining time anew.
    int r = ::poll(p.data(), p.size(), static_cast<int>(std::min<long long>(left, 60'000)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError(errno, "poll"));
    }
    // Looked at before the socket, so the end of the context wins over data that arrived at the
    // same moment.
    if (p[1].revents != 0) return base::Fail(ctx.Done() ? ctx.Err() : base::ErrCanceled);
    // Error and hang-up flags count as ready as well; the caller's next socket call reports the
    // actual error.
    if (p[0].revents != 0) return {};
  }
}

base::Result<base::UniqueFd> Dial(const base::Context& ctx, const ContextWaker& waker, const base::IPAddrPort& server,
                                  bool tcp, Clock::time_point deadline) {
  sockaddr_storage ss{};
  socklen_t len = server.ToSockaddr(ss);
  if (len == 0) return base::Fail(base::NewError("invalid server address"));
  int type = (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK;
  base::UniqueFd fd(::socket(ss.ss_family, type, 0));
  if (!fd) return base::Fail(base::ErrnoError(errno, "socket"));
  // Done before connect, so that it already applies to the TCP handshake.
  if (auto r = core::MarkOwnLookup(fd.Get()); !r) return base::Fail(r.error());
  const char* what = tcp ? "dial tcp" : "dial udp";
  // On a UDP socket this sends nothing. It fixes the peer, so plain send and recv work and
  // datagrams from other addresses are not delivered.
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&ss), len) == 0) return fd;
  if (errno != EINPROGRESS) return base::Fail(base::ErrnoError(errno, what));
  if (auto r = Await(ctx, waker, fd.Get(), POLLOUT, deadline); !r) return base::Fail(r.error());
  int err = 0;
  socklen_t elen = sizeof(err);
  // Becoming writable only says that the connection attempt has ended; whether it succeeded has to
  // be read from SO_ERROR.
  if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return base::Fail(base::ErrnoError(errno, what));
  if (err != 0) return base::Fail(base::ErrnoError(err, what));
  return fd;
}

base::Result<void> WriteAll(const base::Context& ctx, const ContextWaker& waker, int fd, const std::vector<uint8_t>& b,
                            Clock::time_point deadline) {
  size_t off = 0;
  while (off < b.size()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that would by default
    // end the process. A short write just moves off forward.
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
    // The peer closed before all n bytes arrived. With n of 0 the loop is never entered and the
    // read succeeds.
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
  auto query = dnsmsg::BuildQuery(q, kEdnsPayload);
  if (!query) return base::Fail(query.error());
  const auto start = Clock::now();
  const auto deadline = start + o.attempt_timeout;
  // Dialling has its own limit but cannot outlast the attempt. With 5 s for the attempt and 2 s
  // for the dial, a connection must stand after 2 s, and the reply may take until 5 s after the
  // start.
  auto fd = Dial(ctx, waker, o.server, tcp, std::min(deadline, start + o.dial_timeout));
  if (!fd) return base::Fail(fd.error());

  if (tcp) {
    std::vector<uint8_t> framed;
    // Over TCP each DNS message follows its length as two big-endian bytes, so a 29-byte query is
    // sent as 00 1D and then the query. The reply is read the same way, which limits msg to 65535
    // bytes.
    base::AppendBE16(framed, static_cast<uint16_t>(query->size()));
    framed.insert(framed.end(), query->begin(), query->end());
    if (auto r = WriteAll(ctx, waker, fd->Get(), framed, deadline); !r) return base::Fail(r.error());
    std::array<uint8_t, 2> lb{};
    if (auto r = ReadFull(ctx, waker, fd->Get(), lb.data(), lb.size(), deadline); !r) return base::Fail(r.error());
    std::vector<uint8_t> msg(base::LoadBE16(lb.data()));
    if (auto r = ReadFull(ctx, waker, fd->Get(), msg.data(), msg.size(), deadline); !r) return base::Fail(r.error());
    auto reply = dnsmsg::ParseReply(q, msg);
    // Over TCP the first reply is the only one read, so one that does not parse ends the exchange;
    // the UDP loop below skips it and waits on.
    if (!reply) return base::Fail(kMisbehaving);
    return std::move(*reply);
  }

  if (auto r = WriteAll(ctx, waker, fd->Get(), *query, deadline); !r) return base::Fail(r.error());
  // No UDP datagram can be longer, so recv never cuts one short.
  std::vector<uint8_t> buf(65535);
  // Each pass either returns or consumes one datagram; the deadline ends the loop.
  while (true) {
    if (auto r = Await(ctx, waker, fd->Get(), POLLIN, deadline); !r) return base::Fail(r.error());
    ssize_t n = ::recv(fd->Get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return base::Fail(base::ErrnoError(errno, "read"));
    }
    if (auto reply = dnsmsg::ParseReply(q, {buf.data(), static_cast<size_t>(n)})) return std::move(*reply);
  }
}

uint16_t RandomID() {
  // One generator for each thread, so concurrent look-ups need no lock.
  static thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xFFFF)(gen));
}

// The answers of one type; "no such host" when there are none.
base::Result<std::vector<base::IPAddr>> Ask(const base::Context& ctx, const DNSClient::Options& o,
                                            std::string_view name, uint16_t type) {
  base::Error last = kTimeout;
  // Zero or a negative setting still asks once.
  const int attempts = std::max(1, o.attempts);
  for (int i = 0; i < attempts; ++i) {
    // Built inside the loop, so each attempt carries a new ID; the TCP repeat reuses it.
    Question q{std::string(name), type, RandomID()};
    auto reply = Exchange(ctx, o, q, o.tcp);
    // Part of the same attempt, though Exchange starts its time limits afresh. If the repeat
    // fails, its error counts for the attempt.
    if (reply && reply->truncated && !o.tcp) reply = Exchange(ctx, o, q, true);
    if (!reply) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      last = reply.error();
      continue;
    }
    // A definite answer, like the empty one below, so further attempts are not made.
    if (reply->rcode == dnsmsg::kRcodeNameError) return base::Fail(kNoSuchHost);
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

base::IPAddrPort DefaultDNSServer() { return base::IPAddrPort(core::DefaultDNS.front(), 53); }

DNSClient::DNSClient() : DNSClient(Options{}) {}

DNSClient::DNSClient(Options options) : options_(std::move(options)) {
  if (!options_.server.IsValid()) options_.server = DefaultDNSServer();
}

base::Result<std::vector<base::IPAddr>> DNSClient::LookupHost(const base::Context& ctx, std::string_view host) {
  // An address needs no query and is returned as it is, IPv6 included.
  if (auto literal = base::ParseAddr(host)) return std::vector<base::IPAddr>{*literal};
  std::string_view name = host;
  // "mqtt.test." is asked as "mqtt.test", while error texts keep the host as given.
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
      // If both questions fail, the AAAA error replaces the A error and is the one reported.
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
