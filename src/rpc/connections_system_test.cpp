// One member of the socket's group floods the daemon with silent connections while the daemon
// runs with the soft descriptor limit a service manager gives it (1024): the member's
// connections beyond its cap are refused as they come, and root's status and disconnect calls
// are still answered. Needs root (the member, rpc_connections_member, runs as another uid).
#include <poll.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/unique_fd.h"
#include "ipc/status.grpc.pb.h"
#include "ipc/vpn.grpc.pb.h"
#include "rpc/test_daemon_test.h"

namespace rpc {
namespace {

using testfakes::TestDaemon;

constexpr uid_t kMember = 65534;
constexpr int kFlood = 1100;
constexpr size_t kCap = 64;

// Lowers this process's soft descriptor limit for the test's length, with a hard limit that
// leaves room for the member's flood.
class SoftLimit {
 public:
  explicit SoftLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lim = saved_;
    lim.rlim_cur = soft;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kFlood + 64) lim.rlim_max = kFlood + 64;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(MemberFlood, RefusesTheMembersConnectionsBeyondTheCapWhileRootIsAnswered) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root";
  SoftLimit limit(1024);
  // Far beyond the test's length: the member's connections stay until it goes.
  TestDaemon d([](Dependencies& deps) { deps.IdleConnectionTimeout = std::chrono::hours(1); });
  ASSERT_TRUE(d.server);
  // The member reaches the socket as a member of its group would.
  ASSERT_EQ(::chmod(d.dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(d.socket.c_str(), 0666), 0);

  int report[2], hold[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  base::UniqueFd report_read(report[0]), report_write(report[1]), hold_read(hold[0]), hold_write(hold[1]);
  base::LaunchOptions opts;
  opts.args = {d.socket, std::to_string(kFlood), std::to_string(kCap)};
  opts.fds = {{report_write.Get(), 3}, {hold_read.Get(), 4}};
  opts.gid = kMember;
  opts.uid = kMember;
  auto member = base::Launch(SF_CONNECTIONS_MEMBER, std::move(opts));
  ASSERT_TRUE(member.has_value()) << member.error().Text();
  // The member must see the hold pipe close when the test closes it.
  report_write.Reset();
  hold_read.Reset();
  int seen[2] = {0, 0};  // connected, refused
  ASSERT_EQ(::read(report_read.Get(), seen, sizeof(seen)), static_cast<ssize_t>(sizeof(seen)));
  EXPECT_EQ(seen[0], kFlood);
  EXPECT_EQ(seen[1], kFlood - static_cast<int>(kCap)) << "the member holds more than its cap";

  // While the member holds its connections, root connects afresh and is answered. The bound is
  // the one a user would wait for; the fault it guards against left root's calls unanswered.
  auto root = NewClient("unix://" + d.socket);
  ASSERT_TRUE(root.has_value());
  auto deadline = [] { return std::chrono::system_clock::now() + std::chrono::seconds(5); };
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline());
    ::StatusGetResponse resp;
    grpc::Status st = ::Status::NewStub(root->conn())->Get(&ctx, ::StatusGetRequest(), &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
  }
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline());
    ::VpnDisconnectResponse resp;
    grpc::Status st = ::Vpn::NewStub(root->conn())->Disconnect(&ctx, ::VpnDisconnectRequest(), &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(d.connector->severed.load(), 1);
  }

  // The refusals were logged once, naming the member.
  size_t refusal_lines = 0;
  for (const auto& r : d.logs.Records()) refusal_lines += r.message.starts_with("connection refused") ? 1 : 0;
  EXPECT_EQ(refusal_lines, 1u) << d.logs.Text();
  EXPECT_NE(d.logs.Text().find("uid=65534"), std::string::npos) << d.logs.Text();

  hold_write.Reset();
  auto status = member->Wait();
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_TRUE(status->Success()) << status->AsError().Text();
}

}  // namespace
}  // namespace rpc
