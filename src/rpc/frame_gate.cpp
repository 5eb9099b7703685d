#include "rpc/frame_gate.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace rpc {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kContinuation = 9;
constexpr uint8_t kEndStream = 1, kEndHeaders = 4;
// The largest frame the transport takes (HTTP/2's initial SETTINGS_MAX_FRAME_SIZE, which it
// never raises).
constexpr size_t kMaxFrame = 16384;
// Bytes held for each direction of a connection.
constexpr size_t kBuffer = 64 << 10;
constexpr uint64_t kWakeId = 0;

// The streams of a connection that either side still has open, seen in the frames both send. A
// stream the server has answered stays open until the client ends its side or resets it, and
// gRPC keeps each such stream's memory for as long: a client that never ends its streams could
// make it keep thousands.
class StreamTable {
 public:
  explicit StreamTable(size_t max) : max_(max) {}
  // A client's HEADERS frame on id; false when it opens one stream too many.
  bool Headers(uint32_t id) {
    if (open_.contains(id)) return true;
    if (open_.size() >= max_) return false;
    open_.emplace(id, 0);
    return true;
  }
  void End(uint32_t id, uint8_t side) {
    auto it = open_.find(id);
    if (it == open_.end()) return;
    it->second |= side;
    if ((it->second & (kClient | kServer)) == (kClient | kServer)) open_.erase(it);
  }
  void Reset(uint32_t id) { open_.erase(id); }
  // Whether id's first message is still to come from the client (its prefix is then read).
  bool FirstData(uint32_t id) {
    auto it = open_.find(id);
    if (it == open_.end() || (it->second & kData) != 0) return false;
    it->second |= kData;
    return true;
  }

  static constexpr uint8_t kClient = 1, kServer = 2, kData = 4;

 private:
  const size_t max_;
  std::map<uint32_t, uint8_t> open_;
};

// Reads one side's frames as they pass: false once the client's break a bound or are not HTTP/2.
class FrameReader {
 public:
  // The client's frames start with the preface and are checked; the server's are only read for
  // the streams they end.
  FrameReader(bool client, const FrameGateLimits& limits, StreamTable& streams)
      : client_(client), limits_(limits), streams_(streams), preface_(client ? 0 : kPreface.size()) {}

  bool Feed(const char* p, size_t n) {
    while (n > 0) {
      if (preface_ < kPreface.size()) {
        const size_t take = std::min(n, kPreface.size() - preface_);
        if (std::memcmp(p, kPreface.data() + preface_, take) != 0) return false;
        preface_ += take;
        p += take;
        n -= take;
      } else if (payload_left_ > 0) {
        const size_t take = std::min(n, payload_left_);
        if (prefix_have_ < sizeof(prefix_) && !Prefix(p, take)) return false;
        payload_left_ -= take;
        p += take;
        n -= take;
      } else {
        const size_t take = std::min(n, sizeof(head_) - have_);
        std::memcpy(head_ + have_, p, take);
        have_ += take;
        p += take;
        n -= take;
        if (have_ == sizeof(head_) && !Frame()) return false;
      }
    }
    return true;
  }

 private:
  // Bytes of a stream's first DATA frame: its message's length prefix (a flag byte, then four
  // bytes of length) is weighed as soon as it has come, before the message.
  bool Prefix(const char* p, size_t n) {
    const size_t take = std::min(n, sizeof(prefix_) - prefix_have_);
    std::memcpy(prefix_ + prefix_have_, p, take);
    prefix_have_ += take;
    if (prefix_have_ < sizeof(prefix_)) return true;
    const size_t length =
        (size_t{prefix_[1]} << 24) | (size_t{prefix_[2]} << 16) | (size_t{prefix_[3]} << 8) | prefix_[4];
    return length <= limits_.message;
  }

  // A frame's head is complete.
  bool Frame() {
    have_ = 0;
    payload_left_ = (size_t{head_[0]} << 16) | (size_t{head_[1]} << 8) | head_[2];
    const uint8_t type = head_[3], flags = head_[4];
    const uint32_t id =
        ((uint32_t{head_[5]} << 24) | (uint32_t{head_[6]} << 16) | (uint32_t{head_[7]} << 8) | head_[8]) & 0x7fffffffu;
    const uint8_t side = client_ ? StreamTable::kClient : StreamTable::kServer;
    if (type == kRstStream) streams_.Reset(id);
    if ((type == kHeaders || type == kData) && (flags & kEndStream) != 0) streams_.End(id, side);
    if (!client_) return true;
    if (payload_left_ > kMaxFrame) return false;
    // Only a stream's first message is weighed, and only when its prefix starts the frame, as
    // every client sends it: what escapes this is still bounded by the transport.
    prefix_have_ = type == kData && payload_left_ > 0 && streams_.FirstData(id) ? 0 : sizeof(prefix_);
    if (type == kHeaders) {
      if (in_block_ || !streams_.Headers(id)) return false;
      // A HEADERS frame that ends its stream has ended it above, before the stream was known.
      if ((flags & kEndStream) != 0) streams_.End(id, side);
      in_block_ = (flags & kEndHeaders) == 0;
      block_ = payload_left_;
    } else if (type == kContinuation) {
      if (!in_block_) return false;
      in_block_ = (flags & kEndHeaders) == 0;
      block_ += payload_left_;
    } else if (in_block_) {
      return false;  // only CONTINUATION may follow a header block's frame
    }
    return block_ <= limits_.header_block;
  }

  const bool client_;
  const FrameGateLimits limits_;
  StreamTable& streams_;
  size_t preface_;
  uint8_t head_[9] = {};
  size_t have_ = 0;
  size_t payload_left_ = 0;
  bool in_block_ = false;
  size_t block_ = 0;
  uint8_t prefix_[5] = {};
  size_t prefix_have_ = sizeof(prefix_);
};

// One client's connection and the transport's end of it.
struct Link {
  Link(base::UniqueFd c, base::UniqueFd i, const FrameGateLimits& limits)
      : client(std::move(c)),
        inner(std::move(i)),
        streams(limits.open_streams),
        reader(true, limits, streams),
        answers(false, limits, streams) {}
  base::UniqueFd client, inner;
  StreamTable streams;
  FrameReader reader, answers;
  std::string to_inner, to_client;
  uint32_t client_events = 0, inner_events = 0;
};

enum class Io { kOk, kEnd };

// Reads from fd into buf up to its bound.
Io Fill(int fd, std::string& buf) {
  while (buf.size() < kBuffer) {
    const size_t at = buf.size();
    buf.resize(kBuffer);
    ssize_t n = ::recv(fd, buf.data() + at, kBuffer - at, MSG_DONTWAIT);
    buf.resize(at + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n == 0) return Io::kEnd;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Io::kOk : Io::kEnd;
  }
  return Io::kOk;
}

// Writes what buf holds to fd, as much as it takes.
Io Drain(int fd, std::string& buf) {
  while (!buf.empty()) {
    ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Io::kOk : Io::kEnd;
    buf.erase(0, static_cast<size_t>(n));
  }
  return Io::kOk;
}

}  // namespace

class FrameGate::Impl {
 public:
  Impl(FrameGateLimits limits, base::UniqueFd epoll, base::UniqueFd wake)
      : limits_(limits), epoll_(std::move(epoll)), wake_(std::move(wake)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~Impl() {
    uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof(one));
    thread_.join();
  }

  base::Result<base::UniqueFd> Add(base::UniqueFd client) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
      return base::Fail(base::ErrnoError(errno, "socketpair"));
    }
    base::UniqueFd inner(pair[0]), outer(pair[1]);
    std::lock_guard lock(mu_);
    const uint64_t id = ++next_id_;
    auto link = std::make_unique<Link>(std::move(client), std::move(inner), limits_);
    if (!Watch(EPOLL_CTL_ADD, link->client.Get(), id << 1, EPOLLIN) ||
        !Watch(EPOLL_CTL_ADD, link->inner.Get(), (id << 1) | 1, EPOLLIN)) {
      return base::Fail(base::ErrnoError(errno, "epoll_ctl"));
    }
    link->client_events = link->inner_events = EPOLLIN;
    links_.emplace(id, std::move(link));
    return outer;
  }

 private:
  bool Watch(int op, int fd, uint64_t data, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = data;
    return ::epoll_ctl(epoll_.Get(), op, fd, &ev) == 0;
  }

  void Loop() {
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(epoll_.Get(), events, 64, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      std::lock_guard lock(mu_);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeId) return;
        auto it = links_.find(events[i].data.u64 >> 1);
        if (it == links_.end()) continue;
        const bool hung_up = (events[i].events & (EPOLLHUP | EPOLLERR)) != 0;
        if (!Serve(it->first, *it->second) || hung_up) links_.erase(it);  // closes both ends
      }
    }
  }

  // Moves what can be moved either way; false once the connection is over.
  bool Serve(uint64_t id, Link& l) {
    const size_t before = l.to_inner.size();
    if (Fill(l.client.Get(), l.to_inner) == Io::kEnd) return false;
    if (!l.reader.Feed(l.to_inner.data() + before, l.to_inner.size() - before)) return false;
    if (Drain(l.inner.Get(), l.to_inner) == Io::kEnd) return false;
    const size_t answered = l.to_client.size();
    const Io read = Fill(l.inner.Get(), l.to_client);
    (void)l.answers.Feed(l.to_client.data() + answered, l.to_client.size() - answered);
    if (read == Io::kEnd) {
      // The transport's last words (a GOAWAY) go out, as far as the client takes them.
      (void)Drain(l.client.Get(), l.to_client);
      return false;
    }
    if (Drain(l.client.Get(), l.to_client) == Io::kEnd) return false;
    // A full buffer stops its source being read until the other side has taken some.
    constexpr uint32_t kIn = EPOLLIN, kOut = EPOLLOUT;
    const uint32_t client_events = (l.to_inner.size() < kBuffer ? kIn : 0) | (l.to_client.empty() ? 0 : kOut);
    const uint32_t inner_events = (l.to_client.size() < kBuffer ? kIn : 0) | (l.to_inner.empty() ? 0 : kOut);
    if (client_events != l.client_events) {
      if (!Watch(EPOLL_CTL_MOD, l.client.Get(), id << 1, client_events)) return false;
      l.client_events = client_events;
    }
    if (inner_events != l.inner_events) {
      if (!Watch(EPOLL_CTL_MOD, l.inner.Get(), (id << 1) | 1, inner_events)) return false;
      l.inner_events = inner_events;
    }
    return true;
  }

  const FrameGateLimits limits_;
  const base::UniqueFd epoll_;
  const base::UniqueFd wake_;
  std::mutex mu_;
  std::map<uint64_t, std::unique_ptr<Link>> links_;
  uint64_t next_id_ = 0;
  std::thread thread_;
};

base::Result<std::unique_ptr<FrameGate>> FrameGate::New(FrameGateLimits limits) {
  base::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return base::Fail(base::ErrnoError(errno, "epoll_create1"));
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::Fail(base::ErrnoError(errno, "eventfd"));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, wake.Get(), &ev) != 0) {
    return base::Fail(base::ErrnoError(errno, "epoll_ctl"));
  }
  return std::unique_ptr<FrameGate>(new FrameGate(std::make_unique<Impl>(limits, std::move(epoll), std::move(wake))));
}

FrameGate::FrameGate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FrameGate::~FrameGate() = default;

base::Result<base::UniqueFd> FrameGate::Add(base::UniqueFd client) { return impl_->Add(std::move(client)); }

}  // namespace rpc
