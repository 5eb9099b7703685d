// A member of the socket's group attacks the server with a hand-made HTTP/2 client
// (rpc_h2_member, started as another uid): each attack of the table runs while root's status
// calls, each on a connection made afresh, must be answered; the server must outlive it; and the
// process's anonymous memory must stay under a bound while it runs and come back once it is over.
// Needs root.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/unique_fd.h"
#include "ipc/status.grpc.pb.h"
#include "rpc/test_daemon_test.h"

namespace rpc {
namespace {

using testfakes::TestDaemon;
using namespace std::chrono_literals;

constexpr uid_t kMember = 65534;
// Growth of the anonymous memory allowed while an attack runs: the transports' quota (32 MiB)
// and what the calls and threads of the moment take beside it. Unbounded, each attack below
// takes hundreds of megabytes.
constexpr long kPeakGrowthKiB = 96 << 10;
// What may stay once the attack is over and the allocator has been trimmed.
constexpr long kAfterGrowthKiB = 16 << 10;

long RssAnonKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  }
  return -1;
}

// Root's status call on a connection of its own, dialled as `skyfarrow status` dials it.
bool RootStatus(const std::string& socket) {
  auto client = NewClient("unix://" + socket, {.own_connection = true});
  if (!client) return false;
  client->Connect(kDialPatience);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  ::StatusGetResponse resp;
  return ::Status::NewStub(client->conn())->Get(&ctx, ::StatusGetRequest(), &resp).ok();
}

struct Attack {
  std::string name;
  std::string amount;
  // The member gives up after this long.
  int seconds;
  // Streams the server must end, and connections it must close, at the least.
  int ended;
  int closed;
  // Whether the test moves the idle clock on while the attack runs (streams that wait for it).
  bool idle = false;
  // Whether the member's connections must all stay open.
  bool stays = false;
  // Whether ending the streams or closing the connection will do.
  bool either = false;
};

class MemberAttack : public ::testing::TestWithParam<Attack> {};

TEST_P(MemberAttack, RootIsAnsweredAndMemoryStaysBounded) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root";
  const Attack& a = GetParam();
  TestDaemon d;
  ASSERT_TRUE(d.server);
  ASSERT_EQ(::chmod(d.dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(d.socket.c_str(), 0666), 0);
  ASSERT_TRUE(RootStatus(d.socket));
  const long before = RssAnonKiB();

  int report[2], hold[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  base::UniqueFd report_read(report[0]), report_write(report[1]), hold_read(hold[0]), hold_write(hold[1]);
  base::LaunchOptions opts;
  opts.args = {d.socket, a.name, a.amount, std::to_string(a.seconds)};
  opts.fds = {{report_write.Get(), 3}, {hold_read.Get(), 4}};
  opts.gid = kMember;
  opts.uid = kMember;
  auto member = base::Launch(SF_H2_MEMBER, std::move(opts));
  ASSERT_TRUE(member.has_value()) << member.error().Text();
  report_write.Reset();
  hold_read.Reset();

  // Root calls while the attack runs, and the memory is read between the calls, until the member
  // reports (it gives up after its seconds; the wait is bounded beyond that).
  long peak = before;
  int root_calls = 0, root_failed = 0;
  std::string line;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(a.seconds + 20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    pollfd p{report_read.Get(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[256];
      ssize_t n = ::read(report_read.Get(), buf, sizeof(buf));
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    peak = std::max(peak, RssAnonKiB());
    ++root_calls;
    root_failed += RootStatus(d.socket) ? 0 : 1;
    if (a.idle) d.conn_clock.Advance(31s);
  }
  peak = std::max(peak, RssAnonKiB());
  ASSERT_NE(line.find('\n'), std::string::npos) << "the member never reported";
  int sent_mib = 0, ended = 0, closed = 0, conns = 0;
  long long sent = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "sent=%lld ended=%d closed=%d conns=%d", &sent, &ended, &closed, &conns), 4)
      << line;
  sent_mib = static_cast<int>(sent >> 20);
  if (a.either) {
    EXPECT_TRUE(ended >= a.ended || closed >= a.closed) << line;
  } else {
    EXPECT_GE(ended, a.ended) << line;
    EXPECT_GE(closed, a.closed) << line;
  }
  if (a.stays) {
    EXPECT_EQ(closed, 0) << line;
  }
  EXPECT_EQ(root_failed, 0) << root_failed << " of " << root_calls << " of root's calls failed; " << line;
  EXPECT_LT(peak - before, kPeakGrowthKiB) << "peak " << peak << " KiB from " << before << " KiB; " << line;

  hold_write.Reset();
  auto status = member->Wait();
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_TRUE(status->Success()) << status->AsError().Text();

  // The server lives on, and once the member's connections are gone and the trim has run, the
  // memory is back near where it was.
  EXPECT_TRUE(RootStatus(d.socket));
  long after = RssAnonKiB();
  for (int i = 0; i < 100 && after - before >= kAfterGrowthKiB; ++i) {
    d.conn_clock.Advance(2s);
    ::poll(nullptr, 0, 50);
    after = RssAnonKiB();
  }
  EXPECT_LT(after - before, kAfterGrowthKiB) << "after " << after << " KiB from " << before << " KiB";
  RecordProperty("sent_mib", sent_mib);
  std::printf("%s: sent %d MiB, root %d/%d answered, RssAnon %ld -> peak %ld -> after %ld KiB\n", a.name.c_str(),
              sent_mib, root_calls - root_failed, root_calls, before, peak, after);
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, MemberAttack,
    ::testing::Values(
        // Headers without end: one stream's header block in CONTINUATION frames.
        Attack{.name = "continuation", .amount = "1073741824", .seconds = 15, .ended = 0, .closed = 1},
        // One header value declared a gigabyte long.
        Attack{.name = "longvalue", .amount = "1073741824", .seconds = 15, .ended = 0, .closed = 1},
        // A message declared 4 GiB long: its connection closed long before it has come.
        Attack{.name = "declared", .amount = "4294967295", .seconds = 15, .ended = 0, .closed = 1},
        // A message over its service's bound (Status takes 4 KiB): the connection closed.
        Attack{.name = "declared", .amount = "65536", .seconds = 15, .ended = 0, .closed = 1},
        // A thousand streams on one connection, beyond the 16 it may carry: the streams beyond
        // refused, or the connection closed when they come before the client has taken the
        // server's settings.
        Attack{.name = "streams", .amount = "1000", .seconds = 15, .ended = 984, .closed = 1, .either = true},
        // 64 connections with two header-only streams each: their connections count as idle and
        // are closed.
        Attack{.name = "headeronly", .amount = "64", .seconds = 15, .ended = 0, .closed = 64, .idle = true},
        // Header-only streams beside a status stream in progress: they are ended for want of a
        // request, the connection stays.
        Attack{.name = "stalled", .amount = "8", .seconds = 15, .ended = 8, .closed = 0, .idle = true, .stays = true},
        // Connect and close as fast as the member can, for five seconds.
        Attack{.name = "churn", .amount = "10000000", .seconds = 5, .ended = 0, .closed = 0}),
    [](const ::testing::TestParamInfo<Attack>& info) { return info.param.name + "_" + std::to_string(info.index); });

}  // namespace
}  // namespace rpc
