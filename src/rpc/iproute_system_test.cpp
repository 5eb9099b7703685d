// The routing operations over the IPC socket: who may ask for them, on which device, and how
// each request becomes an operation. Needs root: callers of another user are made by
// connecting from a thread whose effective user is changed for the moment of the connect.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel_posix.h>
#include <gtest/gtest.h>

#include "ipc/iproute.grpc.pb.h"
#include "ipc/status.grpc.pb.h"
#include "rpc/iproute_service.h"
#include "rpc/route_ops.h"
#include "rpc/test_daemon_test.h"
#include "testing/netns/netns.h"

namespace rpc {
namespace {

using testfakes::TestDaemon;

constexpr uid_t kNobody = 65534;

// A connection to the socket made as effective user uid, as a channel.
std::shared_ptr<grpc::Channel> ChannelAs(const std::string& socket_path, uid_t uid) {
  int fd = -1;
  std::thread([&] {
    // The raw system call changes this thread's credentials only.
    if (syscall(SYS_setresuid, -1, uid, -1) != 0) return;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socket_path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      fd = s;
    } else {
      close(s);
    }
    (void)!syscall(SYS_setresuid, -1, 0, -1);
  }).join();
  if (fd < 0) return nullptr;
  return grpc::CreateInsecureChannelFromFd("", fd);
}

template <typename Req, typename Resp, typename Fn>
grpc::Status CallOn(const std::shared_ptr<grpc::Channel>& channel, Fn fn, const Req& req) {
  auto stub = ::IPRoute::NewStub(channel);
  grpc::ClientContext ctx;
  Resp resp;
  return ((*stub).*fn)(&ctx, req, &resp);
}

struct Daemon : TestDaemon {
  explicit Daemon(std::function<void(Dependencies&)> adjust = nullptr) : TestDaemon(std::move(adjust)) {
    LogIn();
    // Let other users reach the socket so that the server's own check is what refuses them.
    chmod(dir.path().c_str(), 0711);
    chmod(socket.c_str(), 0666);
  }
};

TEST(IPRoute, RefusesCallersThatAreNotRootAndOtherDevices) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Daemon d;
  ASSERT_TRUE(d.client);
  auto nobody = ChannelAs(d.socket, kNobody);
  ASSERT_TRUE(nobody);
  auto root = ChannelAs(d.socket, 0);
  ASSERT_TRUE(root);

  ::LinkSetRequest link;
  link.set_device("ovpn0");
  link.set_activated(true);
  auto refused = CallOn<::LinkSetRequest, ::LinkSetResponse>(nobody, &::IPRoute::Stub::LinkSet, link);
  EXPECT_EQ(refused.error_code(), 7);
  EXPECT_EQ(refused.error_message(), "routing operations are reserved to root");

  ::AddrRequest other;
  other.set_device("eth0");
  other.set_cidr("10.0.0.2/24");
  auto wrong_device = CallOn<::AddrRequest, ::AddrResponse>(root, &::IPRoute::Stub::Addr, other);
  EXPECT_EQ(wrong_device.error_code(), 7);
  EXPECT_EQ(wrong_device.error_message(), "routing operations are limited to ovpn0");
  EXPECT_TRUE(d.route_ops->Calls().empty());

  auto accepted = CallOn<::LinkSetRequest, ::LinkSetResponse>(root, &::IPRoute::Stub::LinkSet, link);
  EXPECT_TRUE(accepted.ok()) << accepted.error_message();
  EXPECT_EQ(d.route_ops->Calls(), std::vector<std::string>{"LinkSet ovpn0 true 0"});

  // Logged out, even root is refused by admission.
  d.state->SetLoginStatus(core::LoginStatus::kNotLoggedIn);
  auto logged_out = CallOn<::LinkSetRequest, ::LinkSetResponse>(root, &::IPRoute::Stub::LinkSet, link);
  EXPECT_EQ(logged_out.error_code(), 16);
}

TEST(IPRoute, EachActionBecomesItsOperation) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Daemon d;
  ASSERT_TRUE(d.client);
  auto root = ChannelAs(d.socket, 0);
  ASSERT_TRUE(root);
  auto addr = [](int action, bool v6, std::string cidr, std::string broadcast) {
    ::AddrRequest r;
    r.set_action(static_cast<::AddrAction>(action));
    r.set_device("ovpn0");
    r.set_is_ipv6(v6);
    r.set_cidr(std::move(cidr));
    r.set_broadcast(std::move(broadcast));
    return r;
  };
  auto table = [](int action, bool v6, std::string dest, std::string via, int metric, std::string device = "ovpn0") {
    ::TableRequest r;
    r.set_action(static_cast<::TableAction>(action));
    r.set_device(std::move(device));
    r.set_is_ipv6(v6);
    r.set_dest_cidr(std::move(dest));
    r.set_via_cidr(std::move(via));
    r.set_metric(metric);
    return r;
  };
  const struct {
    std::optional<::AddrRequest> addr;
    std::optional<::TableRequest> table;
    int code;
    std::string operation;
  } cases[] = {
      {addr(0, false, "10.8.0.2/24", "10.8.0.255"), {}, 0, "AddrAdd ovpn0 false 10.8.0.2/24 [10.8.0.255]"},
      {addr(0, true, "fd00::2/64", ""), {}, 0, "AddrAdd ovpn0 true fd00::2/64 []"},
      {addr(1, false, "10.8.0.2/24", "10.8.0.255"), {}, 0, "AddrAdd ovpn0 false 0.0.0.0/0 []"},
      {addr(1, true, "fd00::2/64", ""), {}, 0, "AddrDel6 ovpn0 fd00::2/64"},
      {addr(2, false, "10.8.0.2/24", ""), {}, 3, ""},
      {{}, table(0, false, "10.9.0.0/16", "10.8.0.1", 5), 0, "TableAdd ovpn0 10.9.0.0/16 [10.8.0.1] 5"},
      {{}, table(0, true, "fd01::/64", "fd00::1", 0), 0, "TableAdd6 ovpn0 fd01::/64 [fd00::1] 0"},
      {{}, table(1, false, "10.9.0.0/16", "10.8.0.1", 5), 0, "TableDel ovpn0 10.9.0.0/16 5"},
      {{}, table(1, true, "fd01::/64", "fd00::1", 0), 0, "TableDel6 ovpn0 fd01::/64 0"},
      {{}, table(7, false, "10.9.0.0/16", "", 0), 3, ""},
      // OpenVPN's pushed default route pair and the route keeping its server on the physical
      // link name a gateway only.
      {{}, table(0, false, "0.0.0.0/1", "10.8.0.1", 0, ""), 0, "TableAdd  0.0.0.0/1 [10.8.0.1] 0"},
      {{}, table(0, false, "192.0.2.1/32", "10.0.0.1", 0, ""), 0, "TableAdd  192.0.2.1/32 [10.0.0.1] 0"},
      {{}, table(1, false, "0.0.0.0/1", "", 0, ""), 0, "TableDel  0.0.0.0/1 0"},
      {{}, table(0, false, "0.0.0.0/1", "10.0.0.1", 0, "eth0"), 7, ""},
  };
  for (const auto& c : cases) {
    auto before = d.route_ops->Calls().size();
    grpc::Status st = c.addr ? CallOn<::AddrRequest, ::AddrResponse>(root, &::IPRoute::Stub::Addr, *c.addr)
                             : CallOn<::TableRequest, ::TableResponse>(root, &::IPRoute::Stub::Table, *c.table);
    EXPECT_EQ(st.error_code(), c.code) << c.operation;
    auto calls = d.route_ops->Calls();
    if (c.code == 0) {
      ASSERT_EQ(calls.size(), before + 1) << c.operation;
      EXPECT_EQ(calls.back(), c.operation);
    } else {
      EXPECT_EQ(st.error_message(), c.code == 7 ? "routing operations are limited to ovpn0" : "unknown action");
      EXPECT_EQ(calls.size(), before);
    }
  }
  d.route_ops->fail = base::NewError("specified device does not exist");
  auto failed = CallOn<::AddrRequest, ::AddrResponse>(root, &::IPRoute::Stub::Addr, addr(0, false, "10.8.0.2/24", ""));
  EXPECT_EQ(failed.error_code(), 13);
  EXPECT_EQ(failed.error_message(), "specified device does not exist");
}

// The kernel's operations, each run on a thread inside the test's namespace.
class InNamespace final : public RouteOps {
 public:
  explicit InNamespace(const ::testing::netns::Netns& ns) : ns_(ns), kernel_(KernelRouteOps()) {}
  base::Result<void> LinkSet(const std::string& d, bool a, int mtu) override {
    return In([&] { return kernel_->LinkSet(d, a, mtu); });
  }
  base::Result<void> AddrAdd(const std::string& d, bool v6, const std::string& c, const std::string& b) override {
    return In([&] { return kernel_->AddrAdd(d, v6, c, b); });
  }
  base::Result<void> AddrDel6(const std::string& d, const std::string& c) override {
    return In([&] { return kernel_->AddrDel6(d, c); });
  }
  base::Result<void> TableAdd(const std::string& d, const std::string& c, const std::string& g, int m) override {
    return In([&] { return kernel_->TableAdd(d, c, g, m); });
  }
  base::Result<void> TableAdd6(const std::string& d, const std::string& c, const std::string& g, int m) override {
    return In([&] { return kernel_->TableAdd6(d, c, g, m); });
  }
  base::Result<void> TableDel(const std::string& d, const std::string& c, int m) override {
    return In([&] { return kernel_->TableDel(d, c, m); });
  }
  base::Result<void> TableDel6(const std::string& d, const std::string& c, int m) override {
    return In([&] { return kernel_->TableDel6(d, c, m); });
  }

 private:
  template <typename F>
  base::Result<void> In(F fn) {
    auto r = ns_.RunIn(fn);
    if (!r) return base::Fail(r.error());
    return *r;
  }
  const ::testing::netns::Netns& ns_;
  std::shared_ptr<RouteOps> kernel_;
};

TEST(IPRoute, RootChangesTheTunnelDeviceInANamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  auto ns = ::testing::netns::Netns::Create("rpcip");
  ASSERT_TRUE(ns.has_value()) << ns.error().Text();
  auto tun = ns->Exec({"ip", "tuntap", "add", "dev", "ovpn0", "mode", "tun"});
  ASSERT_TRUE(tun.has_value()) << tun.error().Text();
  auto ops = std::make_shared<InNamespace>(*ns);
  Daemon d([&](Dependencies& deps) { deps.IPRoute = ops; });
  auto root = ChannelAs(d.socket, 0);
  ASSERT_TRUE(root);

  auto show = [&](std::vector<std::string> argv) {
    auto out = ns->Exec(std::move(argv));
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Text());
    return out.value_or("");
  };
  ::LinkSetRequest up;
  up.set_device("ovpn0");
  up.set_activated(true);
  up.set_mtu(1500);
  auto st = CallOn<::LinkSetRequest, ::LinkSetResponse>(root, &::IPRoute::Stub::LinkSet, up);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_NE(show({"ip", "link", "show", "dev", "ovpn0"}).find(",UP"), std::string::npos);

  ::AddrRequest addr;
  addr.set_action(::AddAddr);
  addr.set_device("ovpn0");
  addr.set_cidr("10.8.0.2/24");
  addr.set_broadcast("10.8.0.255");
  st = CallOn<::AddrRequest, ::AddrResponse>(root, &::IPRoute::Stub::Addr, addr);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_NE(show({"ip", "-4", "addr", "show", "dev", "ovpn0"}).find("inet 10.8.0.2/24 brd 10.8.0.255"),
            std::string::npos);

  ::TableRequest route;
  route.set_action(::AddTable);
  route.set_device("ovpn0");
  route.set_dest_cidr("10.9.0.0/16");
  route.set_via_cidr("10.8.0.1");
  route.set_metric(5);
  st = CallOn<::TableRequest, ::TableResponse>(root, &::IPRoute::Stub::Table, route);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_NE(show({"ip", "-4", "route", "show", "dev", "ovpn0"}).find("10.9.0.0/16 via 10.8.0.1"), std::string::npos);

  // A prefix length that is not a number changes nothing and is an internal failure.
  ::TableRequest bad = route;
  bad.set_dest_cidr("10.10.0.0/x");
  st = CallOn<::TableRequest, ::TableResponse>(root, &::IPRoute::Stub::Table, bad);
  EXPECT_EQ(st.error_code(), 13);

  route.set_action(::DelTable);
  st = CallOn<::TableRequest, ::TableResponse>(root, &::IPRoute::Stub::Table, route);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(show({"ip", "-4", "route", "show", "dev", "ovpn0"}).find("10.9.0.0/16"), std::string::npos);

  addr.set_action(::DelAddr);
  st = CallOn<::AddrRequest, ::AddrResponse>(root, &::IPRoute::Stub::Addr, addr);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(show({"ip", "-4", "addr", "show", "dev", "ovpn0"}).find("10.8.0.2"), std::string::npos);

  // A caller that is not root changes nothing.
  auto nobody = ChannelAs(d.socket, kNobody);
  ASSERT_TRUE(nobody);
  addr.set_action(::AddAddr);
  st = CallOn<::AddrRequest, ::AddrResponse>(nobody, &::IPRoute::Stub::Addr, addr);
  EXPECT_EQ(st.error_code(), 7);
  EXPECT_EQ(show({"ip", "-4", "addr", "show", "dev", "ovpn0"}).find("10.8.0.2"), std::string::npos);
}

// The server's handler threads ("ipc-call") of this process, as the kernel lists them.
int HandlerThreads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name) && name == "ipc-call") ++n;
  }
  return n;
}

// The call limit is per connecting user: a member holding as many streams as a user may run
// starves neither root's routing calls nor another user's status, and the threads that served
// the streams do not stay once the streams end.
TEST(CallLimit, AMemberHoldingStreamsStarvesNeitherRootNorAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Daemon d;
  ASSERT_TRUE(d.client);
  constexpr uid_t kMember = 64123;
  auto member = ChannelAs(d.socket, kMember);
  ASSERT_TRUE(member);
  auto root = ChannelAs(d.socket, 0);
  ASSERT_TRUE(root);
  auto other = ChannelAs(d.socket, kNobody);
  ASSERT_TRUE(other);

  struct Held {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<::StatusListenResponse>> reader;
  };
  // A connection carries 16 streams at once: the member holds its streams on connections of
  // their own.
  std::vector<std::unique_ptr<::Status::Stub>> listen;
  for (int i = 0; i < 8; ++i) {
    auto conn = ChannelAs(d.socket, kMember);
    ASSERT_TRUE(conn);
    listen.push_back(::Status::NewStub(conn));
  }
  std::vector<std::unique_ptr<Held>> held;
  for (int i = 0; i < 128; ++i) {
    auto h = std::make_unique<Held>();
    h->reader = listen[i % listen.size()]->Listen(&h->ctx, ::StatusListenRequest());
    held.push_back(std::move(h));
  }
  ASSERT_TRUE(d.bus->WaitOpen(128));

  // The member's own next call is over their limit.
  {
    auto status = ::Status::NewStub(member);
    grpc::ClientContext ctx;
    ::StatusGetResponse resp;
    auto st = status->Get(&ctx, ::StatusGetRequest(), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(st.error_message(), "too many calls in progress");
  }
  // Root's routing call (OpenVPN's routes) and another user's status still answer.
  ::LinkSetRequest link;
  link.set_device("ovpn0");
  link.set_activated(true);
  auto routed = CallOn<::LinkSetRequest, ::LinkSetResponse>(root, &::IPRoute::Stub::LinkSet, link);
  EXPECT_TRUE(routed.ok()) << routed.error_message();
  EXPECT_EQ(d.route_ops->Calls(), std::vector<std::string>{"LinkSet ovpn0 true 0"});
  {
    auto status = ::Status::NewStub(other);
    grpc::ClientContext ctx;
    ::StatusGetResponse resp;
    auto st = status->Get(&ctx, ::StatusGetRequest(), &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.state().login_status(), ::LOGGED_IN);
  }
  EXPECT_GE(HandlerThreads(), 128) << "each held stream has its handler thread";

  for (auto& h : held) h->ctx.TryCancel();
  for (auto& h : held) EXPECT_FALSE(h->reader->Finish().ok());
  ASSERT_TRUE(d.bus->WaitOpen(0));
  // The handler threads end with their streams, a few staying for the next calls. An ended
  // thread is joined, and so leaves the kernel's list, when the next call is handed over: calls
  // are made until that has happened or a bound is reached.
  int left = HandlerThreads();
  for (int i = 0; i < 1000 && left > 17; ++i) {
    auto status = ::Status::NewStub(other);
    grpc::ClientContext ctx;
    ::StatusGetResponse resp;
    EXPECT_TRUE(status->Get(&ctx, ::StatusGetRequest(), &resp).ok());
    left = HandlerThreads();
  }
  EXPECT_LE(left, 17);

  // With the streams gone the member is served again.
  auto status = ::Status::NewStub(member);
  grpc::ClientContext ctx;
  ::StatusGetResponse resp;
  auto st = status->Get(&ctx, ::StatusGetRequest(), &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
}

}  // namespace
}  // namespace rpc
