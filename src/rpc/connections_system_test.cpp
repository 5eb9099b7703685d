// One member of the socket's group floods the daemon with silent connections while the daemon
// runs with the soft descriptor limit a service manager gives it (1024): the member's
// connections beyond its cap are refused as they come, and root's status and disconnect calls
// are still answered. Needs root (the member is another uid).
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

#include "ipc/status.grpc.pb.h"
#include "ipc/vpn.grpc.pb.h"
#include "rpc/test_daemon_test.h"

namespace rpc {
namespace {

using testfakes::TestDaemon;

constexpr uid_t kMember = 65534;
constexpr int kFlood = 1100;
constexpr size_t kCap = 64;

// What the member's process saw, sent to the test over a pipe.
struct Seen {
  int connected = 0;  // connect() succeeded
  int refused = 0;    // closed by the daemon
};

// The member: opens kFlood connections that never call, waits until the daemon has closed the
// ones beyond the cap (or limit passes), reports, and holds the rest until the test closes the
// pipe. Only async-signal-safe calls: the test process has threads.
[[noreturn]] void Member(const char* path, int report, int hold) {
  rlimit lim{kFlood + 64, kFlood + 64};
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0 || ::setgid(kMember) != 0 || ::setuid(kMember) != 0) ::_exit(10);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  for (size_t i = 0; path[i] != '\0' && i + 1 < sizeof(addr.sun_path); ++i) addr.sun_path[i] = path[i];
  static pollfd fds[kFlood];
  Seen seen;
  for (auto& p : fds) {
    p.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    p.events = POLLIN | POLLRDHUP;
    if (p.fd >= 0 && ::connect(p.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) ++seen.connected;
  }
  // An accepted connection gets the server's first frames, which are read and dropped; a refused
  // one its end. Each refused connection is counted once.
  auto count_ends = [&](int timeout_ms) {
    if (::poll(fds, kFlood, timeout_ms) <= 0) return;
    for (auto& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      char buf[512];
      if ((p.revents & (POLLHUP | POLLRDHUP | POLLERR)) == 0 && ::recv(p.fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        continue;
      }
      ::close(p.fd);
      p.fd = -1;
      ++seen.refused;
    }
  };
  // Up to 20 s for the refusals to arrive.
  for (int waited = 0; waited < 200 && seen.refused < kFlood - static_cast<int>(kCap); ++waited) count_ends(100);
  // A connection closed beyond the refusals counted above would show now.
  count_ends(0);
  (void)!::write(report, &seen, sizeof(seen));
  char c;
  (void)!::read(hold, &c, 1);
  ::_exit(0);
}

// Lowers this process's soft descriptor limit for the test's length.
class SoftLimit {
 public:
  explicit SoftLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lim = saved_;
    lim.rlim_cur = soft;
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
  const std::string path = d.socket;
  // Forked, not launched: the child becomes the member and opens the connections itself (plain
  // system calls only), not a program.
  pid_t member = ::fork();
  ASSERT_GE(member, 0);
  if (member == 0) {
    // The test's ends: the member must see the hold pipe close when the test closes it.
    ::close(report[0]);
    ::close(hold[1]);
    Member(path.c_str(), report[1], hold[0]);
  }
  ::close(report[1]);
  ::close(hold[0]);
  Seen seen;
  ASSERT_EQ(::read(report[0], &seen, sizeof(seen)), static_cast<ssize_t>(sizeof(seen)));
  EXPECT_EQ(seen.connected, kFlood);
  EXPECT_EQ(seen.refused, kFlood - static_cast<int>(kCap)) << "the member holds more than its cap";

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

  ::close(hold[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(member, &status, 0), member);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(report[0]);
}

}  // namespace
}  // namespace rpc
