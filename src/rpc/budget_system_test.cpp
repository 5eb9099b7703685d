// A member of the socket's group keeps many slow backend calls going (/TwoFactor/Status while
// the backend does not answer) and so waits on the shared backend budget; root's logout and the
// daemon's own requests still go through at once. Needs root (the member, rpc_budget_member,
// runs as another uid).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/unique_fd.h"
#include "httputil/middleware/ratelimit.h"
#include "httputil/middleware/transport.h"
#include "ipc/authentication.grpc.pb.h"
#include "rpc/login_bed_test.h"

namespace rpc {
namespace {

using namespace testfakes;
namespace mw = httputil::middleware;

constexpr uid_t kMember = 65534;
constexpr int kMemberCalls = 20;

// A unary call with a deadline, raw bytes in and out.
grpc::Status CallWithin(const std::shared_ptr<grpc::ChannelInterface>& conn, const std::string& path,
                        std::chrono::seconds limit) {
  grpc::GenericStub stub(conn);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + limit);
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1), response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, path, grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status st) { done.set_value(std::move(st)); });
  return done.get_future().get();
}

TEST(BackendBudget, RootsLogoutAndTheDaemonsRequestsPassWhileAMembersCallsWait) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root";
  ss::Stack stack;
  const std::string url = stack.server.URL();
  // The shared client as the start-up builds it, over the stack's transport that trusts the
  // fake backend; the bucket's clock stands still, so no token accrues during the test.
  fakeclock::FakeClock bucket_clock;
  auto bucket = std::make_shared<mw::TokenBucket>(mw::kSharedRate, mw::kSharedBurst, bucket_clock);
  auto limited = std::make_shared<const httputil::Client>(
      mw::NewRateLimiter(bucket, stack.http->Transport(), logging::Nop(), bucket_clock), stack.http->Timeout());

  LoginDeps login;
  login.LogoutManager = api::logout::NewRemote(url, limited, logging::Nop());
  login.SessionService = Borrow(*stack.sessions);
  auto ops = api::auth::NewTwoFactorOperations(url, limited, logging::Nop());
  login.SmsProducer = ops;
  login.TFAuthFetcher = ops;
  // The member's calls reach a backend that never answers them.
  stack.server.Reply("GET", "/v1/2fa/configuration/2fa-token", fb::Reply{.never_answer = true});
  stack.server.Reply("DELETE", "/v1/tokens/acc-token", fb::Reply{.status = 204});
  stack.LogIn(stack.SessionExpiringIn(std::chrono::hours(1)));

  TestDaemon d([&](Dependencies& deps) {
    deps.Login = login;
    deps.State = Borrow(stack.state);
    deps.Storage.Sessions = Borrow(*stack.store);
    deps.Storage.Users = Borrow(*stack.store);
    deps.Storage.Credentials = Borrow(*stack.store);
    deps.RenewService = Borrow(*stack.renew);
  });
  ASSERT_TRUE(d.server);
  ASSERT_EQ(::chmod(d.dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(d.socket.c_str(), 0666), 0);

  int started[2], hold[2];
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  base::UniqueFd started_read(started[0]), started_write(started[1]), hold_read(hold[0]), hold_write(hold[1]);
  const size_t before = stack.server.Requests().size();
  base::LaunchOptions opts;
  opts.args = {d.socket, std::to_string(kMemberCalls)};
  opts.fds = {{started_write.Get(), 3}, {hold_read.Get(), 4}};
  opts.gid = kMember;
  opts.uid = kMember;
  auto member = base::Launch(SF_BUDGET_MEMBER, std::move(opts));
  ASSERT_TRUE(member.has_value()) << member.error().Text();
  started_write.Reset();
  hold_read.Reset();
  char c;
  ASSERT_EQ(::read(started_read.Get(), &c, 1), 1);

  // The member's burst went out and hangs at the backend; its further calls wait for tokens.
  const size_t member_burst = static_cast<size_t>(mw::kSharedBurst - bucket->Reserve());
  EXPECT_GE(stack.server.WaitForRequests(before + member_burst).size(), before + member_burst);
  ASSERT_TRUE(bucket_clock.BlockUntil(1)) << "no call of the member waits for a token";

  // Root's logout: its token revocation would have to wait for a token 6 s away, beyond the
  // call's 5 s, and would fail at once with the bucket's error.
  grpc::Status st = CallWithin(d.client->conn(), "/Authentication/Logout", std::chrono::seconds(5));
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(stack.Count("/v1/tokens/acc-token"), 1u) << "the token was not revoked";
  EXPECT_EQ(stack.state.LoginStatus(), core::LoginStatus::kNotLoggedIn);

  // The daemon's own requests (a context no call stamped) go through as well.
  for (int i = 0; i < 3; ++i) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    httputil::Request req{.ctx = ctx, .method = "GET", .url = url + ss::kUserPath};
    auto resp = limited->Do(req);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
  }
  EXPECT_EQ(stack.Count("/v1/2fa/configuration/2fa-token"), member_burst) << "a member took from the reserve";

  hold_write.Reset();
  auto status = member->Wait();
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_TRUE(status->Success()) << status->AsError().Text();
}

}  // namespace
}  // namespace rpc
