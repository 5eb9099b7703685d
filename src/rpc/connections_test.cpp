// The server's hold on idle connections: a connection with no call in progress for the bound is
// closed, one with a call in progress is not, and a client whose connection was closed that way
// connects again for its next call.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>

#include "ipc/status.grpc.pb.h"
#include "rpc/test_daemon_test.h"

namespace rpc {
namespace {

using testfakes::TestDaemon;
using std::chrono_literals::operator""s;

constexpr auto kBound = std::chrono::seconds(30);
// A burst of closes ends after this long without one.
constexpr auto kBurstQuiet = std::chrono::seconds(60);
constexpr std::string_view kIdleLine = "connection closed: no call within 30 s";

// A connection that never makes a call.
base::UniqueFd Connect(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return {};
  return fd;
}

// Whether the server has closed fd: within limit (real time), or at once for a limit of 0. What
// the server sent before (its first frames) is read and dropped.
bool ClosedByServer(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
}

size_t IdleLines(TestDaemon& d) {
  size_t n = 0;
  for (const auto& r : d.logs.Records()) n += r.message.starts_with(kIdleLine) ? 1 : 0;
  return n;
}

TEST(Connections, ClosesAConnectionThatMakesNoCallWithinTheBoundAndLogsTheBurstOnce) {
  TestDaemon d([](Dependencies& deps) { deps.IdleConnectionTimeout = kBound; });
  ASSERT_TRUE(d.server);
  const size_t pending = d.conn_clock.Pending();
  auto first = Connect(d.socket);
  ASSERT_TRUE(first);
  ASSERT_TRUE(d.conn_clock.BlockUntil(pending + 1)) << "the connection was never accepted";
  d.conn_clock.Advance(kBound - 1s);
  EXPECT_FALSE(ClosedByServer(first.Get(), std::chrono::milliseconds(0))) << "closed before the bound";
  d.conn_clock.Advance(1s);
  EXPECT_TRUE(ClosedByServer(first.Get(), std::chrono::seconds(20)));
  // A close arms the allocator's trim; it runs before the next step, so that only the
  // connections' own timers are pending then.
  auto trimmed = [&] {
    const bool armed = d.conn_clock.BlockUntil(pending + 1);
    d.conn_clock.Advance(1s);
    return armed;
  };
  EXPECT_TRUE(trimmed());

  // A silent connection opened now, closed after the bound.
  auto closed_after_bound = [&] {
    auto fd = Connect(d.socket);
    if (!fd || !d.conn_clock.BlockUntil(pending + 1)) return false;
    d.conn_clock.Advance(kBound);
    return ClosedByServer(fd.Get(), std::chrono::seconds(20)) && trimmed();
  };
  // A second one of the same user soon after: closed as well, not logged again.
  EXPECT_TRUE(closed_after_bound());
  EXPECT_EQ(IdleLines(d), 1u) << d.logs.Text();
  EXPECT_NE(d.logs.Text().find("uid=0"), std::string::npos) << d.logs.Text();

  // Once the burst is over, the next close is logged again.
  d.conn_clock.Advance(kBurstQuiet);
  EXPECT_TRUE(closed_after_bound());
  EXPECT_EQ(IdleLines(d), 2u) << d.logs.Text();
  // Every closed connection has left the server's timers.
  EXPECT_TRUE(d.conn_clock.BlockUntilAtMost(pending));
}

TEST(Connections, KeepsAConnectionWhileACallRunsAndTheClientConnectsAgainAfterAnIdleClose) {
  TestDaemon d([](Dependencies& deps) { deps.IdleConnectionTimeout = kBound; });
  ASSERT_TRUE(d.client);
  auto stub = ::Status::NewStub(d.client->conn());
  grpc::ClientContext listen_ctx;
  auto listen = stub->Listen(&listen_ctx, ::StatusListenRequest());
  ::StatusListenResponse msg;
  ASSERT_TRUE(listen->Read(&msg));
  // Far beyond the bound, the stream goes on.
  d.conn_clock.Advance(10 * kBound);
  d.state->SetVPNStatus(core::VPNStatus::kConnected);
  d.bus->Emit(event::kVpnConnected, {});
  ASSERT_TRUE(listen->Read(&msg)) << "the connection of an open stream was closed";
  EXPECT_EQ(IdleLines(d), 0u);

  // The stream ends; a bound later the connection goes.
  const size_t pending = d.conn_clock.Pending();
  listen_ctx.TryCancel();
  EXPECT_FALSE(listen->Read(&msg));
  ASSERT_TRUE(d.conn_clock.BlockUntil(pending + 1)) << "the idle bound was not armed when the stream ended";
  d.conn_clock.Advance(kBound);
  EXPECT_EQ(IdleLines(d), 1u) << d.logs.Text();
  auto channel = d.client->conn();
  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(20);
  while (channel->GetState(false) == GRPC_CHANNEL_READY) {
    ASSERT_TRUE(channel->WaitForStateChange(GRPC_CHANNEL_READY, deadline)) << "the client never saw the close";
  }

  // The client's next call connects again.
  auto [st, resp] = d.Unary<::StatusGetResponse>("/Status/Get", ::StatusGetRequest());
  EXPECT_TRUE(st.ok()) << st.error_message();
}

}  // namespace
}  // namespace rpc
