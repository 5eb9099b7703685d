/*
 * Answers DNS questions from a table of records, on one background thread that serves a UDP and a
 * TCP socket bound to the same port. Start binds both and launches the thread; Serve polls the
 * sockets, strips the TCP framing and hands each message to Answer, which logs the question, looks
 * up the name and builds the reply bytes. The test's threads share the table and the question log
 * with it under mu_. The destructor wakes the poll through an eventfd and joins.
 */
#include "testing/fakedns/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>

#include "base/bytes.h"
#include "base/unique_fd.h"

namespace testing::fakedns {
namespace {

base::Result<base::UniqueFd> Listen(const base::IPAddrPort& addr, int type) {
  sockaddr_storage ss{};
  socklen_t len = addr.ToSockaddr(ss);
  base::UniqueFd fd(::socket(ss.ss_family, type | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::ErrnoError(errno, "socket"));
  int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0)
    return base::Fail(base::ErrnoError(errno, "bind"));
  if (type == SOCK_STREAM && ::listen(fd.Get(), 8) != 0) return base::Fail(base::ErrnoError(errno, "listen"));
  return fd;
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(base::IPAddrPort addr) {
  std::unique_ptr<Server> s(new Server());
  // With port 0 the UDP socket picks the port and TCP takes the same one; another process may
  // hold it for TCP, so a few fresh ports are tried.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto udp = Listen(addr, SOCK_DGRAM);
    if (!udp) return base::Fail(udp.error());
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ::getsockname(udp->Get(), reinterpret_cast<sockaddr*>(&ss), &len);
    auto bound = base::IPAddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    if (!bound) return base::Fail(bound.error());
    auto tcp = Listen(*bound, SOCK_STREAM);
    if (!tcp) {
      // Only a port picked by the system is worth another try; leaving this pass closes udp and
      // gives its port back.
      if (addr.Port() != 0) return base::Fail(tcp.error());
      continue;
    }
    s->addr_ = *bound;
    s->udp_ = std::move(*udp);
    s->tcp_ = std::move(*tcp);
    break;
  }
  if (!s->udp_) return base::Fail(base::NewError("no free port for UDP and TCP"));
  s->stop_.Reset(::eventfd(0, EFD_CLOEXEC));
  if (!s->stop_) return base::Fail(base::ErrnoError(errno, "eventfd"));
  // Started last, since Serve reads the descriptors without a lock. The raw pointer stays valid
  // because the destructor joins the thread before any member goes.
  s->thread_ = std::thread([p = s.get()] { p->Serve(); });
  return s;
}

Server::~Server() {
  uint64_t one = 1;
  // An eventfd takes eight bytes; its count stays readable, so the poll wakes even if the write
  // comes before it.
  [[maybe_unused]] ssize_t n = ::write(stop_.Get(), &one, sizeof(one));
  if (thread_.joinable()) thread_.join();
}

void Server::Set(const std::string& name, Record record) {
  std::lock_guard g(mu_);
  records_[name] = std::move(record);
}

std::vector<Query> Server::Queries() const {
  std::lock_guard g(mu_);
  return queries_;
}

bool Server::AwaitQuery(uint16_t type, std::chrono::milliseconds limit) const {
  std::unique_lock g(mu_);
  // The log is checked before any waiting, so a question that arrived earlier counts and gives
  // true at once.
  return asked_.wait_for(g, limit, [&] {
    for (const auto& q : queries_) {
      if (type == 0 || q.type == type) return true;
    }
    return false;
  });
}

void Server::Serve() {
  std::vector<uint8_t> buf(65535);
  while (true) {
    std::array<pollfd, 3> p{pollfd{stop_.Get(), POLLIN, 0}, pollfd{udp_.Get(), POLLIN, 0},
                            pollfd{tcp_.Get(), POLLIN, 0}};
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the sockets, so pending questions can't delay the shutdown.
    if (p[0].revents) return;
    if (p[1].revents) {
      sockaddr_storage from{};
      socklen_t flen = sizeof(from);
      ssize_t n = ::recvfrom(udp_.Get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n > 0) {
        auto reply = Answer({buf.begin(), buf.begin() + n}, false);
        if (!reply.empty())
          ::sendto(udp_.Get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    }
    if (p[2].revents) {
      base::UniqueFd conn(::accept4(tcp_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      // TCP clients are served one at a time on this thread; the timeout keeps one that sends
      // nothing from blocking UDP and shutdown for good.
      timeval tv{2, 0};
      ::setsockopt(conn.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      std::array<uint8_t, 2> lb{};
      if (!base::ReadFull(conn.Get(), lb.data(), 2)) continue;
      std::vector<uint8_t> q(base::LoadBE16(lb.data()));
      if (!base::ReadFull(conn.Get(), q.data(), q.size())) continue;
      auto reply = Answer(q, true);
      if (reply.empty()) continue;
      std::vector<uint8_t> framed;
      base::AppendBE16(framed, static_cast<uint16_t>(reply.size()));
      framed.insert(framed.end(), reply.begin(), reply.end());
      ::send(conn.Get(), framed.data(), framed.size(), MSG_NOSIGNAL);
    }
  }
}

std::vector<uint8_t> Server::Answer(const std::vector<uint8_t>& q, bool tcp) {
  if (q.size() < 12) return {};
  size_t pos = 12;
  std::string name;
  // Labels are joined with dots: 3 foo 2 de 0 moves pos from 12 to 16 to 19 and gives foo.de. Type
  // and class follow the zero byte, so the question ends at 24.
  while (pos < q.size() && q[pos] != 0) {
    size_t l = q[pos];
    if (pos + 1 + l > q.size()) return {};
    if (!name.empty()) name.push_back('.');
    name.append(reinterpret_cast<const char*>(&q[pos + 1]), l);
    pos += 1 + l;
  }
  if (pos + 5 > q.size()) return {};
  const size_t question_end = pos + 5;
  const uint16_t type = base::LoadBE16(&q[pos + 1]);

  Record rec;
  bool known = false;
  {
    std::lock_guard g(mu_);
    // Logged before the silent check, so a test can await a question that gets no answer.
    queries_.push_back({name, type, tcp});
    asked_.notify_all();
    if (auto it = records_.find(name); it != records_.end()) {
      rec = it->second;
      known = true;
    }
  }
  if (rec.silent || (rec.silent_aaaa && type == 28)) return {};
  // A known name without addresses of the asked type gets code 0 and no answers, unlike an unknown
  // name, which gets 3.
  const uint8_t rcode = known ? rec.rcode : 3;
  const bool truncated = rec.truncate_udp && !tcp;

  std::vector<std::vector<uint8_t>> rdata;
  if (rcode == 0 && !truncated) {
    for (const auto& text : type == 1 ? rec.a : type == 28 ? rec.aaaa : std::vector<std::string>{}) {
      auto a = base::ParseAddr(text);
      if (!a) continue;
      if (type == 1) {
        auto b = a->As4();
        rdata.emplace_back(b.begin(), b.end());
      } else {
        auto b = a->As16();
        rdata.emplace_back(b.begin(), b.end());
      }
    }
  }
  std::vector<uint8_t> m;
  m.push_back(q[0]);
  m.push_back(q[1]);
  m.push_back(static_cast<uint8_t>(0x81 | (truncated ? 0x02 : 0)));  // answer, recursion desired
  m.push_back(static_cast<uint8_t>(0x80 | rcode));                   // recursion available
  base::AppendBE16(m, 1);
  base::AppendBE16(m, static_cast<uint16_t>(rdata.size()));
  base::AppendBE16(m, 0);
  base::AppendBE16(m, 0);
  // Copies the question alone; whatever follows it in the query is dropped, in line with the zero
  // counts above.
  m.insert(m.end(), q.begin() + 12, q.begin() + static_cast<ptrdiff_t>(question_end));
  for (const auto& r : rdata) {
    // A compression pointer: the top two bits mark it and the rest is offset 12, where the echoed
    // name starts.
    base::AppendBE16(m, 0xC00C);  // the question's name
    base::AppendBE16(m, type);
    base::AppendBE16(m, 1);
    // The time to live is 32 bits, written as two halves: 60 seconds.
    base::AppendBE16(m, 0);
    base::AppendBE16(m, 60);
    base::AppendBE16(m, static_cast<uint16_t>(r.size()));
    m.insert(m.end(), r.begin(), r.end());
  }
  return m;
}

}  // namespace testing::fakedns
