/*
 * Checks which targets NewClient takes, when it really connects, and how replies and status codes
 * reach a caller through a real gRPC channel. Tests that make calls start a stub daemon, script
 * replies under a full method path, then open a client on the daemon's target and call through a
 * typed stub. The script has to be in place before the call it answers. Replies travel as
 * serialized messages or a bare status, so the assertions cover the whole trip over the socket,
 * and StatusErrorOf turns the final status into the project's error type.
 */
#include "rpc/client.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>

#include "ipc/iproute.grpc.pb.h"
#include "ipc/status.grpc.pb.h"
#include "ipc/vpn.grpc.pb.h"
#include "rpc/status_error.h"
#include "testing/stubdaemon/stub_daemon.h"

namespace rpc {
namespace {

using ::testing::stubdaemon::Reply;
using ::testing::stubdaemon::StubDaemon;

// Returns null when the daemon does not start. The failure is recorded with EXPECT because ASSERT
// cannot be used in a function that returns a value, so each caller asserts the pointer before
// using it.
std::unique_ptr<StubDaemon> StartDaemon() {
  auto d = StubDaemon::Start();
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().Text());
  return d ? std::move(*d) : nullptr;
}

TEST(NewClient, AcceptsOnlyAbsoluteUnixSocketTargets) {
  // The two long targets sit on either side of the sun_path limit of 108 bytes on Linux: the slash
  // and 106 letters make 107 bytes and leave room for the terminator, while 107 letters make 108
  // and do not fit. The last target is built with an explicit length of 11, since a plain literal
  // would end at its NUL byte.
  const struct {
    std::string target;
    bool ok;
  } cases[] = {
      {"unix:///run/skyfarrow/skyfarrow.sock", true}, {"unix:///x", true},
      {"unix://run/skyfarrow.sock", false},           {"unix://", false},
      {"/run/skyfarrow/skyfarrow.sock", false},       {"dns:///localhost:443", false},
      {"unix:///" + std::string(106, 'a'), true},     {"unix:///" + std::string(107, 'a'), false},
      {std::string("unix:///a\0b", 11), false},
  };
  for (const auto& c : cases) {
    auto client = NewClient(c.target);
    EXPECT_EQ(client.has_value(), c.ok) << c.target;
    if (client) {
      // Accepted targets need no listener, as nothing is dialled before the first call.
      EXPECT_NE(client->conn(), nullptr);
      EXPECT_TRUE(client->Close().has_value());
      EXPECT_EQ(client->conn(), nullptr);
    }
  }
}

TEST(NewClient, DialsLazilyAndAMissingDaemonIsUnavailable) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon);
  // A socket path in a directory that exists but where nobody listens.
  auto client = NewClient("unix://" + daemon->socket_path() + ".absent");
  // The target is well formed, so creation succeeds; only the call below tries to connect.
  ASSERT_TRUE(client.has_value());
  auto stub = Status::NewStub(client->conn());
  grpc::ClientContext ctx;
  StatusGetResponse resp;
  const grpc::Status st = stub->Get(&ctx, StatusGetRequest(), &resp);
  // By default a gRPC call does not wait for the channel to become ready, so the refused connect
  // ends it even though no deadline is set.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST(StubDaemon, RoundTripRecordsTheRequestAndReturnsTheScriptedReply) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon);
  VpnGatewaysResponse scripted;
  auto* gw = scripted.add_gateways();
  gw->set_id("gw-1");
  gw->set_name("Office");
  gw->set_type(PRIVATE_GATEWAY);
  (*scripted.mutable_by_distance())["gw-1"] = 1200;
  daemon->Script("/Vpn/Gateways", Reply::Ok(scripted));

  auto client = NewClient(daemon->target());
  ASSERT_TRUE(client.has_value());
  auto stub = Vpn::NewStub(client->conn());
  VpnGatewaysRequest req;
  req.set_org("shared");
  VpnGatewaysResponse resp;
  grpc::ClientContext ctx;
  const grpc::Status st = stub->Gateways(&ctx, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(resp.gateways_size(), 1);
  EXPECT_EQ(resp.gateways(0).name(), "Office");
  EXPECT_EQ(resp.gateways(0).type(), PRIVATE_GATEWAY);
  EXPECT_EQ(resp.by_distance().at("gw-1"), 1200);

  const auto calls = daemon->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/Vpn/Gateways");
  EXPECT_EQ(calls[0].As<VpnGatewaysRequest>().org(), "shared");
}

TEST(StubDaemon, StreamsEveryScriptedMessage) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon);
  std::vector<std::string> states;
  for (auto status : {CONNECTING, CONNECTED}) {
    StatusListenResponse r;
    r.mutable_state()->set_vpn_status(status);
    // The scripted reply holds raw bytes, so each message is serialized here and parsed again by
    // the typed reader.
    states.push_back(r.SerializeAsString());
  }
  daemon->Script("/Status/Listen", Reply{.messages = states});

  auto client = NewClient(daemon->target());
  ASSERT_TRUE(client.has_value());
  auto stub = Status::NewStub(client->conn());
  grpc::ClientContext ctx;
  auto reader = stub->Listen(&ctx, StatusListenRequest());
  std::vector<int> got;
  StatusListenResponse r;
  // Read returns false once the stream has ended, and Finish then gives its status. The bound of
  // 10 ends the loop if messages keep repeating.
  for (int i = 0; i < 10 && reader->Read(&r); ++i) got.push_back(r.state().vpn_status());
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_THAT(got, ::testing::ElementsAre(CONNECTING, CONNECTED));
}

TEST(StubDaemon, ScriptedRepliesAreUsedInOrderAndTheLastRepeats) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon);
  daemon->Script("/IPRoute/Addr", std::vector<Reply>{Reply::Status(16, "invalid session"), Reply::Ok(AddrResponse())});
  auto client = NewClient(daemon->target());
  ASSERT_TRUE(client.has_value());
  auto stub = IPRoute::NewStub(client->conn());
  std::vector<int> codes;
  // Two replies serve three calls: 16 first, then OK, then the same OK again. A ClientContext
  // serves one call only, hence a new one each round.
  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext ctx;
    AddrResponse resp;
    codes.push_back(stub->Addr(&ctx, AddrRequest(), &resp).error_code());
  }
  EXPECT_THAT(codes, ::testing::ElementsAre(16, 0, 0));

  grpc::ClientContext ctx;
  TableResponse resp;
  // Scripts are kept by method path, so the replies for Addr do not answer Table, which gets 12,
  // UNIMPLEMENTED.
  EXPECT_EQ(stub->Table(&ctx, TableRequest(), &resp).error_code(), 12) << "unscripted";
}

TEST(Status, CodesOutsideTheKnownRangeTravelIntact) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon);
  // gRPC names codes up to 16, so 17 is the first without a name; the text then shows the number,
  // as in Code(17), where 16 shows Unauthenticated.
  const struct {
    int code;
    std::string text;
  } cases[] = {
      {301028, "rpc error: code = Code(301028) desc = backend refused"},
      {17, "rpc error: code = Code(17) desc = backend refused"},
      {16, "rpc error: code = Unauthenticated desc = backend refused"},
      {5, "rpc error: code = NotFound desc = backend refused"},
  };
  auto client = NewClient(daemon->target());
  ASSERT_TRUE(client.has_value());
  auto stub = Vpn::NewStub(client->conn());
  for (const auto& c : cases) {
    // The same path is scripted anew each round, and the next call has to see the new code rather
    // than a repeat of the previous one.
    daemon->Script("/Vpn/Connect", Reply::Status(c.code, "backend refused"));
    grpc::ClientContext ctx;
    VpnConnectResponse resp;
    const grpc::Status st = stub->Connect(&ctx, VpnConnectRequest(), &resp);
    EXPECT_EQ(static_cast<int>(st.error_code()), c.code);
    EXPECT_EQ(st.error_message(), "backend refused");
    const base::Error err = StatusErrorOf(st);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.text);
    // Asserted before the next line dereferences it.
    ASSERT_NE(base::As<StatusError>(err), nullptr);
    EXPECT_EQ(base::As<StatusError>(err)->code(), c.code);
  }
}

// An OK status maps to an empty error, so callers can test the result directly as a condition.
TEST(Status, OkIsNoError) { EXPECT_FALSE(StatusErrorOf(grpc::Status::OK)); }

}  // namespace
}  // namespace rpc
