/*
 * Tests the IPC server, from its admission rules and log masking up to whole calls over a Unix
 * socket. Plain functions are checked through tables of cases. The server tests mostly start a
 * TestDaemon, call it through its client and then compare the replies and the captured log lines.
 * Streams are held open with ListenReader, and the event bus tells a test when their subscriptions
 * have begun or ended, so cancelling and closing are checked without sleeps.
 */
#include "rpc/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>

#include "errmap/errors.h"
#include "httputil/middleware/resolver.h"
#include "ipc/2fa.pb.h"
#include "ipc/authentication.pb.h"
#include "ipc/events.grpc.pb.h"
#include "ipc/settings.pb.h"
#include "ipc/status.grpc.pb.h"
#include "rpc/admission.h"
#include "rpc/service.h"
#include "rpc/errors.h"
#include "rpc/redact.h"
#include "rpc/test_daemon_test.h"

namespace rpc {
namespace {

using testfakes::TestDaemon;

TEST(Admission, DecidesEachPathByLoginStatusAndTokens) {
  ::TwoFactorStatusRequest status_token;
  // One letter is enough, since the cases ask only whether a token is there: the default instance
  // of the same type, which has none, needs a login.
  status_token.set_token("t");
  ::TwoFactorEnableMethodRequest enable_setup;
  enable_setup.set_setup_token("s");
  ::TwoFactorChallengeRequest challenge_setup;
  challenge_setup.set_setup_token("s");
  ::StatusGetRequest empty;
  // Rows true in both columns are open before login; rows false in both are refused even after it,
  // such as a path in the wrong case or a stream's path. Admission does not ask whether a method
  // is registered: /Features/Ask is admitted here, yet a call to it ends as unimplemented before
  // admission is reached.
  const struct {
    std::string path;
    const google::protobuf::Message* request;
    bool logged_out;
    bool logged_in;
  } cases[] = {
      {"/Status/Get", &empty, true, true},
      {"/Vpn/Disconnect", &empty, true, true},
      {"/AppVersioning/Status", &empty, true, true},
      {"/Authentication/Begin", &empty, true, true},
      {"/Authentication/Authenticate", &empty, true, true},
      {"/Authentication/DeepLinkCallback", &empty, true, true},
      {"/Authentication/Logout", &empty, true, true},
      {"/AlwaysOn/TmpInetAccess", &empty, true, true},
      {"/Features/Ask", &empty, true, true},
      {"/Version/Info", &empty, true, true},
      {"/Events/Emit", &empty, false, true},
      {"/Vpn/Connect", &empty, false, true},
      {"/Vpn/Servers", &empty, false, true},
      {"/Vpn/Gateways", &empty, false, true},
      {"/Settings/Get", &empty, false, true},
      {"/Settings/Set", &empty, false, true},
      {"/IPRoute/Addr", &empty, false, true},
      {"/IPRoute/Table", &empty, false, true},
      {"/IPRoute/LinkSet", &empty, false, true},
      {"/UserServices/Get", &empty, false, true},
      {"/DSP/CheckCompliance", &empty, false, true},
      {"/TwoFactor/DisableMethod", &empty, false, true},
      {"/TwoFactor/Status", &::TwoFactorStatusRequest::default_instance(), false, true},
      {"/TwoFactor/Status", &status_token, true, true},
      {"/TwoFactor/Challenge", &::TwoFactorChallengeRequest::default_instance(), false, true},
      {"/TwoFactor/Challenge", &challenge_setup, true, true},
      {"/TwoFactor/EnableMethod", &enable_setup, true, true},
      {"/TwoFactor/EnableMethod", &::TwoFactorEnableMethodRequest::default_instance(), false, true},
      // The token of another request type does not count.
      {"/TwoFactor/Challenge", &status_token, false, true},
      {"/status/get", &empty, false, false},
      {"/Status/Listen", &empty, false, false},
      {"/Nothing/Here", &empty, false, false},
      {"", &empty, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AdmitUnary(c.path, false, *c.request), c.logged_out) << c.path << " logged out";
    EXPECT_EQ(AdmitUnary(c.path, true, *c.request), c.logged_in) << c.path << " logged in";
  }
  // Stream admission takes no login status, only the path, and a unary path is refused here just
  // as a stream's path is refused by AdmitUnary.
  EXPECT_TRUE(AdmitStream("/Status/Listen"));
  EXPECT_TRUE(AdmitStream("/Events/Subscribe"));
  EXPECT_FALSE(AdmitStream("/Status/Get"));
  EXPECT_FALSE(AdmitStream("/status/listen"));
}

TEST(Server, RefusesLoggedOutCallsWithInvalidSessionAndOneDebugLine) {
  TestDaemon d;
  ASSERT_TRUE(d.client);
  // Empty bytes are a valid Protocol Buffers message with no field set, so this counts as a proper
  // request.
  auto [get, get_body] = d.Raw("/Status/Get", "");
  EXPECT_TRUE(get.ok()) << get.error_message();

  ::EmitRequest emit;
  emit.mutable_event()->set_type(::RECONNECT_REQUESTED);
  auto [refused, body] = d.Raw("/Events/Emit", emit.SerializeAsString());
  // 16 is gRPC's UNAUTHENTICATED.
  EXPECT_EQ(refused.error_code(), 16);
  EXPECT_EQ(refused.error_message(), "invalid session");
  std::vector<std::string> auth_lines;
  for (const auto& line : d.logs.Lines()) {
    if (line.find("unary_server_auth") != std::string::npos) auth_lines.push_back(line);
  }
  // The admitted /Status/Get adds no such line, so the one line belongs to the refused call.
  ASSERT_EQ(auth_lines.size(), 1u);
  // The whole line is compared, so the order of the fields counts too. Both token fields are
  // written empty whatever the request holds.
  EXPECT_EQ(auth_lines[0],
            "DEBU[0000] rpc error: code = Unauthenticated desc = invalid session component=ipc.unary_server_auth "
            "logged_in=false method=/Events/Emit setup_token= token=\n");

  // The same bytes are sent again, so the login is all that differs between the refusal and the
  // success.
  d.LogIn();
  auto [admitted, admitted_body] = d.Raw("/Events/Emit", emit.SerializeAsString());
  EXPECT_TRUE(admitted.ok()) << admitted.error_message();
}

TEST(Server, UnknownAndWrongCasePathsAreUnimplemented) {
  TestDaemon d;
  ASSERT_TRUE(d.client);
  // Logged in, so that a missing session cannot be what refuses these calls.
  d.LogIn();
  for (const std::string path : {"/status/get", "/Status/get", "/STATUS/GET", "/Nothing/Here", "/Features/Ask",
                                 "/Version/Info", "Status/Get", "/Status.Status/Get"}) {
    // The path is looked up exactly as sent. Without a match the reactor finishes the call in its
    // constructor, before a request is read or a handler thread is used.
    EXPECT_EQ(d.Raw(path, "").first.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
  }
  // Nothing reached the call log.
  for (const auto& line : d.logs.Lines()) EXPECT_EQ(line.find("request received"), std::string::npos) << line;
  EXPECT_EQ(UnimplementedMessage("/Authentication/Begin"), "method Begin not implemented");
  EXPECT_EQ(UnimplementedMessage("/TwoFactor/EnableMethod"), "method EnableMethod not implemented");
  // Only the first two paths get a text. An unknown service, or a known one in the wrong case,
  // gives an empty message.
  EXPECT_EQ(UnimplementedMessage("/Features/Ask"), "");
  EXPECT_EQ(UnimplementedMessage("/authentication/Begin"), "");
}

TEST(Server, CallLogWritesMaskedRequestAndResponseWithProcedure) {
  TestDaemon d;
  ASSERT_TRUE(d.client);
  // Gives the response something to show; neither value is masked in the log line below.
  d.state->SetPeerInfo(core::PeerInfo{.Address = "198.51.100.7", .GatewayName = "Berlin"});
  ::StatusGetRequest req;
  auto [st, body] = d.Raw("/Status/Get", req.SerializeAsString());
  ASSERT_TRUE(st.ok());
  auto lines = d.logs.Lines();
  // Exactly one line for the request and one for the response: a successful unary call logs
  // nothing else at this level.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "TRAC[0000] request received                         component=ipc procedure=Status/Get body={}\n");
  // A false value still appears here because the field was set explicitly; an unset one would be
  // left out, as in the empty request body above.
  EXPECT_EQ(lines[1],
            "TRAC[0000] response sent                            component=ipc procedure=Status/Get "
            "body={state { peer_address: \"198.51.100.7\" gateway_name: \"Berlin\" connection_wanted: false }}\n");
}

TEST(Redact, MasksMarkedAndUnmarkedSecrets) {
  ::AuthenticateRequest login;
  login.mutable_email_password()->set_email("alice@example.com");
  login.mutable_email_password()->set_password("pw");
  ::AuthenticateRequest short_email;
  // Four bytes is the longest value that shows nothing but the ellipsis. The longer address above
  // keeps its first two bytes, "al".
  short_email.mutable_email_password()->set_email("a@bc");
  // An empty password does not appear in the expected body at all, not even as a mask.
  short_email.mutable_email_password()->set_password("");
  ::AuthenticateRequest code;
  code.set_two_factor_code("123456");
  ::TwoFactorEnableMethodRequest enable;
  enable.set_setup_token("setup");
  enable.set_code("654321");
  enable.set_totp_secret("JBFHX9CSUMMI2IFV");
  ::TwoFactorEnableMethodResponse recovery;
  recovery.add_recovery_codes("aaaa-bbbb");
  // An empty entry of a repeated field is still printed, and stays empty rather than becoming the
  // mask, so the log shows that there were two entries.
  recovery.add_recovery_codes("");
  ::TwoFactorChallengeRequest phone;
  phone.set_phone_no("+4915112345678");
  ::SettingsGetResponse settings;
  // Both items have the same shape and differ only by name, which shows that the item's name
  // decides: the user name stays readable and the password is masked.
  auto* proxy = settings.add_settings();
  proxy->set_id("proxy");
  auto* user = proxy->mutable_combo()->add_items();
  user->set_name("Username");
  user->mutable_basic()->set_current("vpnuser");
  auto* password = proxy->mutable_combo()->add_items();
  password->set_name("Password");
  password->mutable_basic()->set_current("s3cret");

  const struct {
    const google::protobuf::Message* message;
    std::string body;
  } cases[] = {
      {&login, "{email_password { email: \"al…\" password: \"****************\" }}"},
      {&short_email, "{email_password { email: \"…\" }}"},
      {&code, "{two_factor_code: \"****************\"}"},
      {&enable, "{totp_secret: \"****************\" setup_token: \"****************\" code: \"****************\"}"},
      {&recovery, "{recovery_codes: \"****************\" recovery_codes: \"\"}"},
      {&phone, "{phone_no: \"+4…\"}"},
      {&settings,
       "{settings { id: \"proxy\" combo { items { name: \"Username\" basic { current: \"vpnuser\" } } items { name: "
       "\"Password\" basic { current: \"****************\" } } } }}"},
  };
  for (const auto& c : cases) {
    std::string before = c.message->SerializeAsString();
    EXPECT_EQ(Body(*c.message), c.body);
    // Compares the bytes from before and after, which would catch masking done on the message
    // instead of on its copy.
    EXPECT_EQ(c.message->SerializeAsString(), before) << "the message itself is never changed";
  }
}

TEST(RpcError, MapsBackendNameResolutionAndOtherFailures) {
  // This code lies far beyond the ones gRPC names and has to reach the client unchanged.
  auto remote = errmap::NewRemoteError(301028, "device limit reached");
  // The expected text for this error is just "connection error", so neither the host name nor the
  // resolver's address reaches the client.
  auto dns = base::Make<httputil::middleware::DNSError>("api.example", "192.0.2.53:53", base::NewError("i/o timeout"));
  const struct {
    base::Error err;
    int code;
    std::string message;
  } cases[] = {
      {remote, 301028, "device limit reached"},
      {base::Wrap(remote, "get methods"), 301028, "device limit reached"},
      {errmap::NewRemoteError(1100, "bad"), 1100, "bad"},
      {base::Wrap(dns, "dial tcp"), 14, "connection error"},
      {base::NewError("disk full"), 13, "disk full"},
  };
  for (const auto& c : cases) {
    // Goes through both steps, the mapping and then the wire form. Wrapping must hide neither kind
    // of error: "get methods" around the backend error changes neither its code nor its text.
    auto w = ToWire(RpcError(c.err));
    EXPECT_EQ(w.code, c.code) << c.err.Text();
    EXPECT_EQ(w.message, c.message) << c.err.Text();
  }
  // No error has to stay no error, or a success passed through RpcError would turn into a failure.
  EXPECT_FALSE(RpcError(base::Error()));
  EXPECT_TRUE(RpcError(base::Wrap(dns, "x")) == ErrConnection);
  // An error without a status reaches the client as 2 UNKNOWN with its text.
  EXPECT_EQ(ToWire(base::NewError("no active link")).code, 2);
  EXPECT_EQ(ToWire(ErrInvalidSession).message, "invalid session");
}

TEST(StatusGet, SmartAccessFailureLeavesTheNameEmptyAndIsLogged) {
  TestDaemon d;
  ASSERT_TRUE(d.client);
  d.LogIn();
  d.smart_access->error = base::NewError("store locked");
  auto [st, body] = d.Raw("/Status/Get", "");
  // The lookup's failure does not fail the call: the client still gets its status, and only the
  // log tells of the error.
  EXPECT_TRUE(st.ok());
  ::StatusGetResponse resp;
  ASSERT_TRUE(resp.ParseFromString(body));
  EXPECT_EQ(resp.state().smart_access_fqdn(), "");
  EXPECT_TRUE(d.logs.Contains("store locked"));
}

struct SocketMode {
  mode_t mode;
  gid_t gid;
};
// Returns a value, so it can use EXPECT but not ASSERT, which needs a void function. When stat
// fails, the result is all zeros.
SocketMode ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // Keeps the permission bits and drops the file type: a socket's 0140660 becomes 0660.
  return {static_cast<mode_t>(st.st_mode & 07777), st.st_gid};
}

TEST(Listener, SocketIsGroupOnlyOrOwnerOnlyBeforeItListens) {
  testfakes::TempDir dir;
  std::string group = testfakes::OwnGroupName();
  ASSERT_FALSE(group.empty());
  // A group that does not exist is no error: the socket is then open to its owner alone.
  const struct {
    std::string group;
    mode_t mode;
  } cases[] = {
      {group, 0660},
      {"sf-test-no-such-group", 0600},
  };
  for (const auto& c : cases) {
    // Both turns use the same path. The first listener is destroyed at the end of its turn, so the
    // second has to cope with whatever it left there.
    std::string path = dir.path() + "/s.sock";
    auto l = Listen("unix", path, SocketAccess{.group = c.group});
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    auto m = ModeOf(path);
    EXPECT_EQ(m.mode, c.mode) << c.group;
    EXPECT_EQ(m.gid, getegid());
    // While it listens, nobody takes the path over; once closed, the stale file is replaced.
    auto second = Listen("unix", path, SocketAccess{.group = c.group});
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().Text().find("address already in use"), std::string::npos);
  }
  EXPECT_FALSE(Listen("tcp", "127.0.0.1:0").has_value());
  EXPECT_FALSE(Listen("unixpacket", dir.path() + "/p.sock").has_value());
  // A relative path is refused as well as the other socket types above.
  EXPECT_FALSE(Listen("unix", "relative.sock").has_value());
  // A file that is not a socket is never replaced.
  std::string plain = dir.path() + "/plain";
  { std::ofstream(plain) << "keep"; }
  EXPECT_FALSE(Listen("unix", plain).has_value());
  EXPECT_TRUE(std::filesystem::exists(plain));
}

// A listening socket as the service manager would hand it over.
int ManagerSocket(const std::string& path, mode_t mode) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // copy adds no terminator. The address was zeroed and its last byte is left alone, so the path
  // always ends in a zero; a longer path would be cut.
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // bind creates the file with a mode that depends on the umask, so the wanted mode is set
  // afterwards.
  EXPECT_EQ(chmod(path.c_str(), mode), 0);
  EXPECT_EQ(listen(fd, 8), 0);
  return fd;
}

TEST(Listener, InheritedSocketServesCallsWhenItsModeIsClosed) {
  testfakes::TempDir dir;
  std::string path = dir.path() + "/activated.sock";
  int fd = ManagerSocket(path, 0600);
  auto l = FromDescriptor(fd);
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  // The listener takes over the very descriptor it was given, not a duplicate, so the test must
  // not close it.
  EXPECT_EQ(l->fd(), fd);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  Dependencies deps;
  deps.State = std::make_shared<core::data::State>();
  deps.Events = std::make_shared<testfakes::CountingBus>(ctx);
  auto server = NewServer(ctx, std::move(*l), deps);
  auto client = NewClient("unix://" + path);
  ASSERT_TRUE(client.has_value());
  ::StatusGetRequest req;
  ::StatusGetResponse resp;
  grpc::ClientContext cctx;
  auto st = ::Status::NewStub(client->conn())->Get(&cctx, req, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  // Close comes before the root context is cancelled, so it has to end the serving by itself.
  EXPECT_TRUE(server->Close().has_value());
  cancel();

  // Open to everyone: refused, and the descriptor stays the caller's.
  std::string open_path = dir.path() + "/open.sock";
  int open_fd = ManagerSocket(open_path, 0666);
  EXPECT_FALSE(FromDescriptor(open_fd).has_value());
  // The refusal left the descriptor with the test, which has to close it.
  close(open_fd);
  // Not listening.
  int plain = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_FALSE(FromDescriptor(plain).has_value());
  close(plain);
}

// Reads a Listen stream on its own thread.
struct ListenReader {
  explicit ListenReader(TestDaemon& d) : ListenReader(d.client->conn()) {}
  explicit ListenReader(const std::shared_ptr<grpc::ChannelInterface>& conn) {
    stub = ::Status::NewStub(conn);
    reader = stub->Listen(&ctx, ::StatusListenRequest());
  }
  std::optional<::State> Next() {
    ::StatusListenResponse r;
    // Read blocks until a message comes or the stream ends. An empty result does not say why it
    // ended; the reader's Finish does.
    if (!reader->Read(&r)) return std::nullopt;
    return r.state();
  }
  // Members are destroyed from last to first, so the reader goes before the context and the stub;
  // the context has to outlive the call made with it.
  std::unique_ptr<::Status::Stub> stub;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReader<::StatusListenResponse>> reader;
};

TEST(StatusListen, SendsStateAtOnceThenOnEachEventAndEndsOnClientCancel) {
  TestDaemon d;
  ASSERT_TRUE(d.client);
  ListenReader listen(d);
  // Read before the state changes, so that the change can only show in the second message.
  auto first = listen.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->vpn_status(), ::NOT_CONNECTED);
  EXPECT_EQ(first->login_status(), ::NOT_LOGGED_IN);

  // The state changes before the event goes out, because the event makes the stream send the
  // state; the other way round it could send the old one.
  d.state->SetVPNStatus(core::VPNStatus::kConnected);
  d.bus->Emit(event::kVpnConnected, {});
  auto second = listen.Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->vpn_status(), ::CONNECTED);

  listen.ctx.TryCancel();
  // Waits until no subscription is left, which shows that the client's cancel reached the handler
  // and ended it.
  EXPECT_TRUE(d.bus->WaitOpen(0)) << "the stream's subscription outlived the client";
  EXPECT_FALSE(listen.Next());

  // Each message of the stream is logged with its number, from 0.
  std::vector<std::string> sent;
  for (const auto& r : d.logs.Records()) {
    if (r.message.starts_with("response#")) sent.push_back(r.message);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"response#0 sent", "response#1 sent"}));
  EXPECT_TRUE(d.logs.Contains("request received"));
  EXPECT_NE(d.logs.Text().find("procedure=Status/Listen"), std::string::npos);
}

TEST(StatusListen, ShutDownEndsAnOpenStream) {
  // An hour of grace makes the test hang if Close treats a stream like a unary call and waits for
  // it.
  TestDaemon d([](Dependencies& deps) { deps.ShutdownGrace = std::chrono::hours(1); });
  ASSERT_TRUE(d.client);
  ListenReader listen(d);
  ASSERT_TRUE(listen.Next());
  // Close returns although the client keeps its stream open and the grace is long.
  ASSERT_TRUE(d.server->Close().has_value());
  EXPECT_TRUE(d.server->Done().IsClosed());
  EXPECT_FALSE(listen.Next());
  // The handler returns without an error when the server stops, so the client sees an orderly end
  // with OK. Finish comes after Next has found the stream at its end.
  EXPECT_TRUE(listen.reader->Finish().ok());
  EXPECT_FALSE(std::filesystem::exists(d.socket)) << "the socket file is removed";
}

// A unary call still running when the server closes is given the grace period, then cancelled:
// its handler sees its context end and Close returns.
TEST(Server, CloseCancelsAUnaryCallStillRunningAfterTheGrace) {
  TestDaemon d([](Dependencies& deps) { deps.ShutdownGrace = std::chrono::milliseconds(50); });
  ASSERT_TRUE(d.client);
  // A DeepLinkCallback with nobody waiting for its token waits up to 5 s on the fake clock, which
  // never moves here.
  const size_t pending = d.clock.Pending();
  // The launch policy matters: a deferred call would start only at get, after Close, and the wait
  // for its timer below would be in vain.
  auto call = std::async(std::launch::async, [&] {
    ::DeepLinkCallbackRequest req;
    req.set_exchange_token("x");
    return d.Unary<::DeepLinkCallbackResponse>("/Authentication/DeepLinkCallback", req).first;
  });
  // One timer more than before the call means that the handler is waiting. Closing sooner might
  // meet a call that had not started.
  ASSERT_TRUE(d.clock.BlockUntil(pending + 1)) << "the call never started waiting";
  ASSERT_TRUE(d.server->Close().has_value());
  grpc::Status st = call.get();
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << "ended by the clock, not by the close";
  // Back to the earlier count: the handler gave up its timer when its context ended.
  EXPECT_EQ(d.clock.Pending(), pending) << "the handler still waits";
  EXPECT_NE(d.logs.Text().find("procedure=Authentication/DeepLinkCallback"), std::string::npos) << d.logs.Text();
}

TEST(Server, RefusesTheCallBeyondOneHundredTwentyEightRunningAtOnce) {
  TestDaemon d;
  ASSERT_TRUE(d.client);
  // A connection carries 16 streams at once: the streams come on connections of their own.
  std::vector<std::shared_ptr<grpc::Channel>> conns;
  // Eight connections with 16 streams each make exactly the 128 calls one user may have.
  for (int i = 0; i < 8; ++i) {
    grpc::ChannelArguments args;
    // Channels with the same target and arguments would otherwise share one connection, and its
    // limit of 16 streams would hold back the rest.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    conns.push_back(grpc::CreateCustomChannel("unix://" + d.socket, grpc::InsecureChannelCredentials(), args));
  }
  std::vector<std::unique_ptr<ListenReader>> streams;
  for (int i = 0; i < 128; ++i) streams.push_back(std::make_unique<ListenReader>(conns[i % conns.size()]));
  // Opening a stream on the client does not mean that the server has counted it. Once all 128 have
  // subscribed, the user's budget is surely used up.
  ASSERT_TRUE(d.bus->WaitOpen(128));
  // Call 129 comes over the daemon's own client, not one of the full connections, so the budget of
  // calls refuses it and not the limit of streams. The same process makes all of them, so they
  // count for one user.
  auto [st, resp] = d.Unary<::StatusGetResponse>("/Status/Get", ::StatusGetRequest());
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "too many calls in progress");
  // The refused call never reached a handler: nothing was logged for it.
  EXPECT_EQ(d.logs.Text().find("procedure=Status/Get"), std::string::npos) << d.logs.Text();
  for (auto& s : streams) s->ctx.TryCancel();
  EXPECT_TRUE(d.bus->WaitOpen(0));
}

TEST(StatusListen, RootCancellationEndsAnOpenStream) {
  TestDaemon d;
  ASSERT_TRUE(d.client);
  ListenReader listen(d);
  ASSERT_TRUE(listen.Next());
  // The server is not closed here: each call's context derives from the root context, so
  // cancelling that is enough to end the stream.
  d.stop_root();
  EXPECT_FALSE(listen.Next());
  EXPECT_TRUE(d.bus->WaitOpen(0));
}

}  // namespace
}  // namespace rpc
