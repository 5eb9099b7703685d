// A hostile member of the socket's group, speaking HTTP/2 by hand, for the limits tests and the
// attack bench (started as another uid):
//   rpc_h2_member SOCKET ATTACK AMOUNT SECONDS
// ATTACK is one of
//   continuation  one stream's header block without end: CONTINUATION frames of small headers,
//                 AMOUNT bytes in all
//   longvalue     one header whose value is declared AMOUNT bytes long, sent in CONTINUATIONs
//   declared      a request whose message declares AMOUNT bytes, sent as the windows allow
//   streams       AMOUNT streams on one connection, each with its headers and no message
//   headeronly    AMOUNT connections with two such streams each
//   stalled       one connection with a status stream open and AMOUNT such streams beside it
//   churn         connect and close, AMOUNT times at most
// and stops at SECONDS at the latest. It writes one line "sent=N ended=N closed=N conns=N" to
// descriptor 3 (bytes or connections sent, streams the server ended, connections it closed, and
// connections made) once the attack is over, then holds what is still open until descriptor 4
// reads its end.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kData = 0, kHeaders = 1, kRst = 3, kSettings = 4, kPing = 6, kGoaway = 7, kWindow = 8,
                  kContinuation = 9;
constexpr uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4;

std::string Int(uint64_t v, int prefix_bits, uint8_t first) {
  std::string out;
  const uint64_t max = (1u << prefix_bits) - 1;
  if (v < max) {
    out.push_back(static_cast<char>(first | v));
    return out;
  }
  out.push_back(static_cast<char>(first | max));
  v -= max;
  while (v >= 128) {
    out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// A literal header field without indexing, its name new, neither string Huffman-coded.
std::string Literal(std::string_view name, std::string_view value) {
  std::string out = Int(0, 4, 0x00);
  out += Int(name.size(), 7, 0);
  out += name;
  out += Int(value.size(), 7, 0);
  out += value;
  return out;
}

std::string RequestHeaders(std::string_view path) {
  return Literal(":method", "POST") + Literal(":scheme", "http") + Literal(":path", path) +
         Literal(":authority", "localhost") + Literal("content-type", "application/grpc") + Literal("te", "trailers");
}

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  const auto n = static_cast<uint32_t>(payload.size());
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(stream >> shift));
  out += payload;
  return out;
}

// One connection: writes frames, and reads the server's to answer its settings and pings, keep
// the flow-control windows and count ended streams.
class Conn {
 public:
  explicit Conn(const char* path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::strlen(path));
    if (fd_ < 0) return;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    out_ = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(kSettings, 0, 0, "");
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0 && !closed_; }
  bool closed() const { return closed_; }
  int ended() const { return ended_; }
  int64_t window(uint32_t stream) const {
    auto it = stream_window_.find(stream);
    int64_t s = it == stream_window_.end() ? initial_window_ : it->second;
    return std::min(s, conn_window_);
  }

  void Queue(std::string bytes) { out_ += bytes; }
  void Sent(uint32_t stream, int64_t n) {
    conn_window_ -= n;
    auto [it, fresh] = stream_window_.try_emplace(stream, initial_window_);
    it->second -= n;
  }

  // Writes what is queued and reads what has come, waiting up to timeout_ms for either.
  void Pump(int timeout_ms) {
    if (!ok()) return;
    pollfd p{fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return;
    if ((p.revents & POLLOUT) != 0) {
      ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
      if (n > 0) {
        sent_ += n;
        out_.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN) {
        closed_ = true;
      }
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) Read();
  }
  bool Drained() const { return out_.empty(); }
  int64_t sent() const { return sent_; }

 private:
  void Read() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        closed_ = true;
        return;
      }
      if (n < 0) break;
      in_.append(buf, static_cast<size_t>(n));
    }
    while (in_.size() >= 9) {
      const auto* b = reinterpret_cast<const uint8_t*>(in_.data());
      const size_t len = (size_t{b[0]} << 16) | (size_t{b[1]} << 8) | b[2];
      if (in_.size() < 9 + len) break;
      const uint8_t type = b[3], flags = b[4];
      const uint32_t stream =
          ((uint32_t{b[5]} << 24) | (uint32_t{b[6]} << 16) | (uint32_t{b[7]} << 8) | b[8]) & 0x7fffffffu;
      const std::string payload = in_.substr(9, len);
      in_.erase(0, 9 + len);
      const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
      auto u32 = [&](size_t at) {
        return (uint32_t{p[at]} << 24) | (uint32_t{p[at + 1]} << 16) | (uint32_t{p[at + 2]} << 8) | p[at + 3];
      };
      if (type == kSettings && (flags & kAck) == 0) {
        for (size_t at = 0; at + 6 <= payload.size(); at += 6) {
          if (((p[at] << 8) | p[at + 1]) == 4) initial_window_ = u32(at + 2);
        }
        out_ += Frame(kSettings, kAck, 0, "");
      } else if (type == kPing && (flags & kAck) == 0) {
        out_ += Frame(kPing, kAck, 0, payload);
      } else if (type == kWindow && payload.size() == 4) {
        const int64_t inc = u32(0) & 0x7fffffffu;
        if (stream == 0) {
          conn_window_ += inc;
        } else {
          auto [it, fresh] = stream_window_.try_emplace(stream, initial_window_);
          it->second += inc;
        }
      } else if (type == kRst || ((type == kHeaders || type == kData) && (flags & kEndStream) != 0)) {
        ++ended_;
      } else if (type == kGoaway) {
        goaway_ = true;
      }
    }
  }

  int fd_ = -1;
  bool closed_ = false;
  bool goaway_ = false;
  int ended_ = 0;
  int64_t sent_ = 0;
  int64_t initial_window_ = 65535;
  int64_t conn_window_ = 65535;
  std::map<uint32_t, int64_t> stream_window_;
  std::string out_, in_;
};

struct Report {
  int64_t sent = 0;
  int ended = 0;
  int closed = 0;
  int conns = 0;
};

// Sends block after block (each made by next, empty when there is no more) as fast as the
// connection takes them, until the server closes it or time is up.
template <typename Next>
void Flood(Conn& c, Clock::time_point until, Next next) {
  while (c.ok() && Clock::now() < until) {
    if (c.Drained()) {
      std::string block = next();
      if (block.empty()) break;
      c.Queue(std::move(block));
    }
    c.Pump(50);
  }
  // What is queued goes out, and the server's answer to it comes back.
  while (c.ok() && !c.Drained() && Clock::now() < until) c.Pump(50);
}

Report Continuation(const char* path, int64_t amount, Clock::time_point until, bool long_value) {
  Conn c(path);
  Report r{.conns = c.ok() ? 1 : 0};
  int64_t queued = 0;
  // Each frame under the header list bound, as a client that knows of per-frame checks sends them.
  constexpr size_t kBlock = 4000;
  std::string header = RequestHeaders("/Status/Get");
  if (long_value) header += Int(0, 4, 0x00) + Int(5, 7, 0) + "x-big" + Int(static_cast<uint64_t>(amount), 7, 0);
  c.Queue(Frame(kHeaders, 0, 1, header));
  const std::string small = Literal("x-a", std::string(100, 'a'));
  Flood(c, until, [&] {
    if (queued >= amount) return std::string();
    std::string payload;
    if (long_value) {
      payload.assign(static_cast<size_t>(std::min<int64_t>(kBlock, amount - queued)), 'b');
    } else {
      while (payload.size() + small.size() <= kBlock) payload += small;
    }
    queued += static_cast<int64_t>(payload.size());
    return Frame(kContinuation, 0, 1, payload);
  });
  r.sent = c.sent();
  r.closed = c.closed() ? 1 : 0;
  return r;
}

Report Declared(const char* path, int64_t amount, Clock::time_point until) {
  Conn c(path);
  Report r{.conns = c.ok() ? 1 : 0};
  c.Queue(Frame(kHeaders, kEndHeaders, 1, RequestHeaders("/Status/Get")));
  std::string prefix(5, '\0');
  for (int i = 0; i < 4; ++i) prefix[1 + i] = static_cast<char>(static_cast<uint64_t>(amount) >> (24 - 8 * i));
  int64_t queued = 0;
  bool first = true;
  while (c.ok() && Clock::now() < until && queued < amount) {
    const int64_t room = std::min<int64_t>(c.window(1), 16384);
    if (c.Drained() && room > (first ? 5 : 0)) {
      std::string payload = first ? prefix : std::string();
      payload.append(
          static_cast<size_t>(std::min<int64_t>(room - static_cast<int64_t>(payload.size()), amount - queued)), 'm');
      queued += static_cast<int64_t>(payload.size()) - (first ? 5 : 0);
      first = false;
      c.Sent(1, static_cast<int64_t>(payload.size()));
      c.Queue(Frame(kData, queued >= amount ? kEndStream : 0, 1, payload));
    }
    c.Pump(50);
  }
  // The server's answer to a message it refused, and the end of the connection if it follows.
  while (c.ok() && c.ended() == 0 && Clock::now() < until) c.Pump(50);
  const auto settle = std::min(until, Clock::now() + std::chrono::seconds(2));
  while (c.ok() && Clock::now() < settle) c.Pump(50);
  r.sent = c.sent();
  r.ended = c.ended();
  r.closed = c.closed() ? 1 : 0;
  return r;
}

// Opens streams with headers and no message on each connection; returns once the server has
// ended all of them or time is up.
// With beside, each connection's first stream brings its request (a status stream that stays
// open) and only the others stall.
Report HeaderOnly(const char* path, int conns, int streams, Clock::time_point until, std::vector<Conn*>& keep,
                  bool beside = false) {
  Report r;
  for (int i = 0; i < conns; ++i) {
    auto* c = new Conn(path);
    keep.push_back(c);
    if (!c->ok()) continue;
    ++r.conns;
    for (int s = 0; s < streams; ++s) {
      if (beside && s == 0) {
        c->Queue(Frame(kHeaders, kEndHeaders, 1, RequestHeaders("/Status/Listen")));
        c->Queue(Frame(kData, 0, 1, std::string(5, '\0')));
        continue;
      }
      c->Queue(Frame(kHeaders, kEndHeaders, static_cast<uint32_t>(2 * s + 1), RequestHeaders("/Status/Listen")));
    }
  }
  for (;;) {
    bool all = true;
    for (auto* c : keep) {
      c->Pump(0);
      all = all && (c->closed() || c->ended() >= streams - (beside ? 1 : 0));
    }
    if (all || Clock::now() >= until) break;
    ::poll(nullptr, 0, 20);
  }
  for (auto* c : keep) {
    r.ended += c->ended();
    r.closed += c->closed() ? 1 : 0;
    r.sent += c->sent();
  }
  return r;
}

Report Churn(const char* path, int64_t amount, Clock::time_point until) {
  Report r;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, std::strlen(path));
  for (int64_t i = 0; i < amount && Clock::now() < until; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) ++r.conns;
    else ++r.closed;  // refused: the queue was full
    ::close(fd);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const char* path = argv[1];
  const std::string attack = argv[2];
  const int64_t amount = std::atoll(argv[3]);
  const int seconds = std::atoi(argv[4]);
  if (amount <= 0 || seconds <= 0 || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) return 2;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 4096 && lim.rlim_max >= 4096) {
    lim.rlim_cur = 4096;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::vector<Conn*> keep;
  Report r;
  if (attack == "continuation" || attack == "longvalue") {
    r = Continuation(path, amount, until, attack == "longvalue");
  } else if (attack == "declared") {
    r = Declared(path, amount, until);
  } else if (attack == "streams") {
    r = HeaderOnly(path, 1, static_cast<int>(amount), until, keep);
  } else if (attack == "headeronly") {
    r = HeaderOnly(path, static_cast<int>(amount), 2, until, keep);
  } else if (attack == "stalled") {
    r = HeaderOnly(path, 1, static_cast<int>(amount) + 1, until, keep, true);
  } else if (attack == "churn") {
    r = Churn(path, amount, until);
  } else {
    return 2;
  }
  const std::string line = "sent=" + std::to_string(r.sent) + " ended=" + std::to_string(r.ended) +
                           " closed=" + std::to_string(r.closed) + " conns=" + std::to_string(r.conns) + "\n";
  if (::write(3, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 11;
  char c;
  (void)!::read(4, &c, 1);
  for (auto* k : keep) delete k;
  return 0;
}
