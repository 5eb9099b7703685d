#include "rpc/frame_gate.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace rpc {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string Frame(uint8_t type, uint8_t flags, size_t length, uint32_t stream = 1) {
  std::string out;
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(stream >> shift));
  out.append(length, 'h');
  return out;
}

constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kContinuation = 9, kEndHeaders = 4;

// A DATA frame of stream 1 whose message declares length and carries its first bytes.
std::string Message(uint32_t length, size_t bytes) {
  std::string prefix(5, '\0');
  for (int i = 0; i < 4; ++i) prefix[1 + i] = static_cast<char>(length >> (24 - 8 * i));
  std::string frame = Frame(kData, 0, prefix.size() + bytes);
  return frame.substr(0, 9) + prefix + frame.substr(9 + prefix.size());
}

// n streams, each opened with its headers; ended by the client (END_STREAM), reset, or left open.
std::string Streams(int n, uint8_t end_flags, bool reset) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    const auto id = static_cast<uint32_t>(2 * i + 1);
    out += Frame(kHeaders, kEndHeaders | end_flags, 50, id);
    if (reset) out += Frame(kRstStream, 0, 4, id);
  }
  return out;
}

// Reads what has come on fd within limit: the bytes, and whether the other end has closed.
std::pair<std::string, bool> ReadAll(int fd, std::chrono::milliseconds limit) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return {got, false};
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0) return {got, true};
    if (n < 0) return {got, errno != EAGAIN};
    got.append(buf, static_cast<size_t>(n));
  }
}

TEST(FrameGate, PassesHttp2AndClosesAConnectionThatBreaksABound) {
  struct Case {
    std::string name;
    std::string bytes;
    bool closed;
  };
  const std::string p(kPreface);
  const Case cases[] = {
      {"a request's header block and its message", p + Frame(kHeaders, kEndHeaders, 300) + Message(40, 40), false},
      {"a block in CONTINUATIONs within the bound",
       p + Frame(kHeaders, 0, 4000) + Frame(kContinuation, 0, 4000) + Frame(kContinuation, kEndHeaders, 4000), false},
      {"a block in CONTINUATIONs beyond the bound",
       p + Frame(kHeaders, 0, 4000) + Frame(kContinuation, 0, 4000) + Frame(kContinuation, 0, 4000) +
           Frame(kContinuation, 0, 4000) + Frame(kContinuation, 0, 4000),
       true},
      {"a DATA frame inside a header block", p + Frame(kHeaders, 0, 100) + Frame(kData, 0, 10), true},
      {"a CONTINUATION with no block open", p + Frame(kContinuation, kEndHeaders, 10), true},
      {"a frame larger than the transport takes", p + Frame(kData, 0, 16385), true},
      {"not HTTP/2", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"a message declared within the bound", p + Frame(kHeaders, kEndHeaders, 50) + Message(65536, 100), false},
      {"a message declared beyond the bound", p + Frame(kHeaders, kEndHeaders, 50) + Message(65537, 100), true},
      {"64 streams open", p + Streams(64, 0, false), false},
      {"65 streams open", p + Streams(65, 0, false), true},
      {"200 streams, each reset by the client", p + Streams(200, 0, true), false},
  };
  auto gate = FrameGate::New({.header_block = 16 << 10});
  ASSERT_TRUE(gate.has_value()) << gate.error().Text();
  for (const auto& c : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    base::UniqueFd client(pair[0]), clients_peer(pair[1]);
    auto served = (*gate)->Add(std::move(clients_peer));
    ASSERT_TRUE(served.has_value()) << served.error().Text();
    ASSERT_EQ(::send(client.Get(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    // The transport's side: what passed, and whether the gate closed it.
    auto [passed, closed] = ReadAll(served->Get(), std::chrono::milliseconds(c.closed ? 5000 : 200));
    EXPECT_EQ(closed, c.closed) << c.name;
    if (c.closed) {
      // The client's end is closed as well.
      EXPECT_TRUE(ReadAll(client.Get(), std::chrono::seconds(5)).second) << c.name;
    } else {
      EXPECT_EQ(passed, c.bytes) << c.name;
      // And the transport's answer reaches the client.
      ASSERT_EQ(::send(served->Get(), "ok", 2, MSG_NOSIGNAL), 2);
      EXPECT_EQ(ReadAll(client.Get(), std::chrono::milliseconds(200)).first, "ok") << c.name;
    }
  }
}

}  // namespace
}  // namespace rpc
