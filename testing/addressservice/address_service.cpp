/*
 * Answers HTTP requests for the caller's address on a single background thread, one connection at
 * a time. Listen makes the socket, the constructor takes it over and starts the thread, and the
 * destructor stops and joins it.
 */
#include "testing/addressservice/address_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing::addressservice {

namespace {
// Checked before each read of up to 1024 bytes, so a request can grow to 8191 + 1024 = 9215 bytes.
constexpr size_t kMaxRequest = 8192;
// Limits each wait for more data, not the request as a whole.
constexpr int kReadTimeoutMs = 5000;
}  // namespace

base::Result<base::UniqueFd> Listen(const base::IPAddrPort& at) {
  sockaddr_storage ss{};
  socklen_t len = at.ToSockaddr(ss);
  base::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::ErrnoError(errno, "socket"));
  // Lets the service bind again while connections of an earlier run are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return base::Fail(base::ErrnoError(errno, "bind " + at.String()));
  }
  if (::listen(fd.Get(), 16) != 0) return base::Fail(base::ErrnoError(errno, "listen"));
  return fd;
}

AddressService::AddressService(base::UniqueFd listener, std::string fixed_ip)
    : fd_(std::move(listener)), fixed_ip_(std::move(fixed_ip)) {
  // Started in the body, when every member is initialised: stop_ and requests_ are declared after
  // thread_, and Serve uses both.
  thread_ = std::thread([this] { Serve(); });
}

AddressService::~AddressService() {
  stop_ = true;
  // The socket is closed only after the join, so Serve never polls a closed descriptor.
  thread_.join();
}

void AddressService::Serve() {
  while (!stop_) {
    pollfd p{fd_.Get(), POLLIN, 0};
    // The 100 ms limit brings an idle loop back to check stop_.
    if (::poll(&p, 1, 100) <= 0) continue;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    base::UniqueFd c(::accept4(fd_.Get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC));
    if (!c) continue;
    std::string req;
    char buf[1024];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < kMaxRequest) {
      pollfd q{c.Get(), POLLIN, 0};
      if (::poll(&q, 1, kReadTimeoutMs) <= 0) break;
      ssize_t n = ::read(c.Get(), buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    // The space after the path makes the match exact: "GET /ip HTTP/1.1" passes, "GET /ipx" is
    // closed without a reply or a count.
    if (req.rfind("GET /ip ", 0) != 0) continue;
    std::string ip = fixed_ip_;
    if (ip.empty()) {
      auto from = base::IPAddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&peer), peer_len);
      if (from) ip = from->Addr().String();
    }
    // Counted before the reply is written, so a client holding its answer is already included.
    ++requests_;
    std::string body = R"({"dynamic_ip":")" + ip + "\"}";
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    (void)!::write(c.Get(), reply.data(), reply.size());
  }
}

}  // namespace testing::addressservice
