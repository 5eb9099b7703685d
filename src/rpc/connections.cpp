#include "rpc/connections.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <utility>

namespace rpc {
namespace {

// The user of a connection whose credentials could not be read; limited like any user but root.
constexpr int64_t kUnknownUser = -1;
// A user's burst of refusals (or of idle closes) ends after this long without one.
constexpr base::Duration kBurstQuiet = std::chrono::seconds(60);
// Once connections or calls have ended and none has for kTrimDelay, the allocator hands its free
// pages back to the system (gRPC frees a connection's memory shortly after its socket closes).
// Without that, the memory of a burst stays with the process after it ends: freed, but scattered
// between blocks still in use, and one hostile connection can leave hundreds of megabytes so.
// One connection's end is reason enough; single calls only as a burst of kTrimCalls, so that a
// client polling now and then does not make the daemon trim each time.
constexpr base::Duration kTrimDelay = std::chrono::seconds(1);
constexpr size_t kTrimCalls = 16;

// gRPC names a connection it serves on a descriptor "fd:N".
std::optional<int> DescriptorOf(const std::string& peer) {
  constexpr std::string_view kPrefix = "fd:";
  if (!peer.starts_with(kPrefix)) return std::nullopt;
  int fd = -1;
  const char* end = peer.data() + peer.size();
  auto [p, ec] = std::from_chars(peer.data() + kPrefix.size(), end, fd);
  if (ec != std::errc() || p != end) return std::nullopt;
  return fd;
}

}  // namespace

struct Connections::Conn {
  int fd = -1;  // gRPC's descriptor
  uint32_t id = 0;
  base::UniqueFd watch;
  std::optional<PeerCredentials> creds;
  int64_t user = kUnknownUser;
  size_t calls = 0;
  // When the last call ended, or the connection was accepted.
  base::Time last_active;
  std::unique_ptr<base::Timer> timer;
  bool armed = false;
  bool removed = false;
};

base::Result<std::shared_ptr<Connections>> Connections::New(ConnectionLimits limits, base::Clock& clock,
                                                            logging::LoggerPtr logger) {
  base::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return base::Fail(base::ErrnoError(errno, "epoll_create1"));
  return std::shared_ptr<Connections>(new Connections(limits, clock, std::move(logger), std::move(epoll)));
}

Connections::Connections(ConnectionLimits limits, base::Clock& clock, logging::LoggerPtr logger, base::UniqueFd epoll)
    : limits_(limits), clock_(clock), logger_(std::move(logger)), epoll_(std::move(epoll)) {}

Connections::~Connections() { CloseAll(); }

std::optional<PeerCredentials> Connections::PeerOfSocket(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

bool Connections::Admit(int fd, std::optional<PeerCredentials> creds) {
  const int64_t user = creds ? static_cast<int64_t>(creds->uid) : kUnknownUser;
  std::lock_guard lk(mu_);
  // gRPC has closed the connection this number was; its end may not have been reaped yet.
  if (auto it = conns_.find(fd); it != conns_.end()) RemoveLocked(it);
  auto counted = by_user_.find(user);
  const size_t open = counted == by_user_.end() ? 0 : counted->second;
  if (user != 0 && open >= limits_.per_user) {
    NoteLocked(Kind::kRefused, user, open);
    return false;
  }
  auto conn = std::make_shared<Conn>();
  conn->watch = base::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!conn->watch) return false;
  conn->id = ++next_id_;
  conn->fd = fd;
  conn->creds = creds;
  conn->user = user;
  conn->last_active = clock_.Now();
  // Only the end matters: a hang-up or error is always reported, a half-close by EPOLLRDHUP.
  epoll_event ev{};
  ev.events = EPOLLRDHUP;
  ev.data.u64 = (static_cast<uint64_t>(conn->id) << 32) | static_cast<uint32_t>(fd);
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, conn->watch.Get(), &ev) != 0) return false;
  conns_[fd] = conn;
  ++by_user_[user];
  ArmIdleLocked(conn, limits_.idle);
  return true;
}

void Connections::Reap() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll_.Get(), events, 64, 0);
    if (n <= 0) break;
    {
      std::lock_guard lk(mu_);
      for (int i = 0; i < n; ++i) {
        const int fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
        const auto id = static_cast<uint32_t>(events[i].data.u64 >> 32);
        auto it = conns_.find(fd);
        if (it != conns_.end() && it->second->id == id) RemoveLocked(it);
      }
    }
    if (n < 64) break;
  }
}

void Connections::NoteEndLocked(size_t weight) {
  ended_ += weight;
  if (ended_ < kTrimCalls) return;
  // Each end puts the trim off: it runs once the burst is over.
  if (trim_armed_) {
    trim_timer_->Reset(kTrimDelay);
    return;
  }
  trim_armed_ = true;
  trim_timer_ = clock_.AfterFunc(kTrimDelay, [table = weak_from_this()] {
    if (auto t = table.lock()) t->Trim();
  });
}

void Connections::CallEnded() {
  std::lock_guard lk(mu_);
  NoteEndLocked(1);
}

void Connections::Trim() {
  {
    std::lock_guard lk(mu_);
    ended_ = 0;
    trim_armed_ = false;
  }
  ::malloc_trim(0);
  if (logger_->Enabled(logging::kDebug)) {
    // What the allocator keeps once the crowd has gone: blocks still in use, and free ones it
    // could not hand back (their pages partly in use).
    struct mallinfo2 mi = ::mallinfo2();
    logger_->WithField("in_use_kib", static_cast<uint64_t>((mi.uordblks + mi.hblkhd) / 1024))
        ->WithField("free_kib", static_cast<uint64_t>(mi.fordblks / 1024))
        ->WithField("open", Open())
        ->Info(logging::kDebug, "allocator trimmed after connections or calls ended");
  }
}

void Connections::CloseAll() {
  std::lock_guard lk(mu_);
  while (!conns_.empty()) RemoveLocked(conns_.begin());
  if (trim_timer_) trim_timer_->Stop();
}

void Connections::RemoveLocked(std::map<int, std::shared_ptr<Conn>>::iterator it) {
  auto conn = it->second;
  conns_.erase(it);
  conn->removed = true;
  if (conn->timer) conn->timer->Stop();
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, conn->watch.Get(), nullptr);
  // Whatever ended it, the peer and gRPC see the end now rather than when the last copy closes.
  ::shutdown(conn->watch.Get(), SHUT_RDWR);
  conn->watch = base::UniqueFd();
  if (auto u = by_user_.find(conn->user); u != by_user_.end() && --u->second == 0) by_user_.erase(u);
  NoteEndLocked(kTrimCalls);
}

void Connections::Drop(const std::string& peer) {
  auto fd = DescriptorOf(peer);
  if (!fd) return;
  std::lock_guard lk(mu_);
  auto it = conns_.find(*fd);
  // gRPC reads the end and closes its side; the hang-up shows on the epoll descriptor.
  if (it != conns_.end()) ::shutdown(it->second->watch.Get(), SHUT_RDWR);
}

std::unique_ptr<Connections::CallHold> Connections::Hold(const std::string& peer) {
  auto fd = DescriptorOf(peer);
  if (!fd) return nullptr;
  std::lock_guard lk(mu_);
  auto it = conns_.find(*fd);
  if (it == conns_.end()) return nullptr;
  ++it->second->calls;
  return std::make_unique<CallHold>(weak_from_this(), it->second);
}

void Connections::Release(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lk(mu_);
  if (--conn->calls > 0 || conn->removed) return;
  conn->last_active = clock_.Now();
  // A timer still armed finds the new time when it fires and waits the rest.
  if (!conn->armed) ArmIdleLocked(conn, limits_.idle);
}

void Connections::ArmIdleLocked(const std::shared_ptr<Conn>& conn, base::Duration after) {
  conn->armed = true;
  if (conn->timer) {
    conn->timer->Reset(after);
    return;
  }
  conn->timer = clock_.AfterFunc(after, [table = weak_from_this(), weak = std::weak_ptr<Conn>(conn)] {
    if (auto t = table.lock()) t->OnIdle(weak);
  });
}

void Connections::OnIdle(const std::weak_ptr<Conn>& weak) {
  auto conn = weak.lock();
  if (!conn) return;
  std::lock_guard lk(mu_);
  conn->armed = false;
  // A call in progress re-arms the timer when it ends.
  if (conn->removed || conn->calls > 0) return;
  const base::Duration quiet = clock_.Since(conn->last_active);
  if (quiet < limits_.idle) {
    ArmIdleLocked(conn, limits_.idle - quiet);
    return;
  }
  NoteLocked(Kind::kIdle, conn->user, 0);
  // gRPC reads the end and closes its side; the hang-up shows on the epoll descriptor.
  ::shutdown(conn->watch.Get(), SHUT_RDWR);
}

void Connections::NoteLocked(Kind kind, int64_t user, size_t open) {
  const base::Time now = clock_.Now();
  for (auto it = bursts_.begin(); it != bursts_.end();) {
    if (now.Sub(it->second) >= kBurstQuiet) it = bursts_.erase(it);
    else ++it;
  }
  auto [it, first] = bursts_.try_emplace({kind, user}, now);
  it->second = now;
  if (!first) return;
  const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(kBurstQuiet).count();
  auto logger = logger_->WithField("uid", user);
  if (kind == Kind::kRefused) {
    logger->WithField("open", open)
        ->Infof(logging::kWarn,
                "connection refused: the user holds {} connections, the most allowed to a user other than root "
                "(further refusals are logged again after {} s without one)",
                limits_.per_user, quiet);
  } else {
    logger->Infof(logging::kWarn,
                  "connection closed: no call within {} s (further closes of the user's connections are logged "
                  "again after {} s without one)",
                  std::chrono::duration_cast<std::chrono::seconds>(limits_.idle).count(), quiet);
  }
}

std::optional<PeerCredentials> Connections::PeerOf(const std::string& peer) const {
  auto fd = DescriptorOf(peer);
  if (!fd) return std::nullopt;
  std::lock_guard lk(mu_);
  auto it = conns_.find(*fd);
  if (it == conns_.end()) return std::nullopt;
  return it->second->creds;
}

size_t Connections::Open() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

}  // namespace rpc
