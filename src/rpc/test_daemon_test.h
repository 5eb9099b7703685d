// A daemon's IPC server on a socket in a fresh temporary directory, with fakes behind it, for
// the tests of this package.
#pragma once

#include <grp.h>
#include <unistd.h>

#include <condition_variable>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include "core/data/state.h"
#include "event/event.h"
#include "killswitch/killswitch.h"
#include "rpc/client.h"
#include "rpc/server.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/fakedsp/dsp.h"
#include "testing/fakekillswitch/killswitch.h"
#include "testing/logcapture/capture.h"
#include "testing/renewservice/fake_renew_service.h"
#include "testing/tempdir/temp_dir.h"

namespace rpc::testfakes {

using FakeKillSwitch = ::testing::fakekillswitch::KillSwitch;
using FakePosture = ::testing::fakedsp::Dsp;
using FakeRenew = ::testing::renewservice::FakeRenewService;

// A renewal cache handing out the gateways and the account's services the test sets; every other
// resource fails, as nothing here asks for one.
inline std::shared_ptr<FakeRenew> NewFakeRenew() {
  auto renew = std::make_shared<FakeRenew>();
  // The order matters: everything is set to fail first, then the empty errors open up the two
  // resources the tests use.
  renew->FailAll(base::NewError("not faked"));
  renew->gateways_error = base::Error();
  renew->services_error = base::Error();
  return renew;
}

// Holds a single name. A set error makes only the lookup fail; storing still replaces the name,
// and deleting leaves it as it was.
class FakeSmartAccess final : public core::SmartAccess {
 public:
  base::Result<void> DeleteSmartAccessFQDN(const base::Context&) override { return {}; }
  base::Result<std::string> GetSmartAccessFQDN(const base::Context&) override {
    if (error) return base::Fail(error);
    return fqdn;
  }
  base::Result<void> StoreSmartAccessFQDN(const base::Context&, const std::string& f) override {
    fqdn = f;
    return {};
  }
  std::string fqdn;
  base::Error error;
};

// Answers for any non-empty user with the one protocol the test sets. Stored settings are accepted
// and dropped, so a later read does not show them.
class FakeSettings final : public core::Settings {
 public:
  base::Result<std::vector<core::UserSettings>> GetSettings(const base::Context&) override { return {}; }
  base::Result<core::UserSettings> GetSettingsByUser(const base::Context&, const std::string& user) override {
    if (user.empty()) return base::Fail(base::NewError("user_id not set"));
    core::UserSettings s;
    s.UserID = user;
    s.VPNProtocolSetting.Value = protocol;
    return s;
  }
  base::Result<void> StoreUserSetting(const base::Context&, const std::string&, const core::UserSetting&) override {
    return {};
  }
  core::VPNProtocol protocol;
};

// Records connection requests instead of acting on them. The mutex guards the list because calls
// may come from server threads, so a test should hold it while reading.
class FakeConnector final : public core::ManualConnector {
 public:
  void Establish(const core::Gateway& gateway) override {
    std::lock_guard lock(mu);
    established.push_back(gateway.Identifier);
  }
  base::Result<void> Sever() override {
    // A failing call is not counted, so severed is the number of successful ones.
    if (sever_error) return base::Fail(sever_error);
    ++severed;
    return {};
  }
  std::mutex mu;
  std::vector<std::string> established;
  base::Error sever_error;
  std::atomic<int> severed = 0;
};

class FakeNet final : public LocalNetwork {
 public:
  base::Result<bool> LocalNetworkIP4Private() override {
    if (error) return base::Fail(error);
    return is_private;
  }
  bool is_private = true;
  base::Error error;
};

// Records each routing operation as one line.
class RecordingRouteOps final : public RouteOps {
 public:
  base::Result<void> LinkSet(const std::string& d, bool a, int mtu) override {
    // Booleans print as words: ("tun0", true, 1400) becomes "LinkSet tun0 true 1400".
    return Add(fmt::format("LinkSet {} {} {}", d, a, mtu));
  }
  base::Result<void> AddrAdd(const std::string& d, bool v6, const std::string& c, const std::string& b) override {
    // The brackets keep an empty last argument visible, as "[]".
    return Add(fmt::format("AddrAdd {} {} {} [{}]", d, v6, c, b));
  }
  base::Result<void> AddrDel6(const std::string& d, const std::string& c) override {
    return Add(fmt::format("AddrDel6 {} {}", d, c));
  }
  base::Result<void> TableAdd(const std::string& d, const std::string& c, const std::string& g, int m) override {
    return Add(fmt::format("TableAdd {} {} [{}] {}", d, c, g, m));
  }
  base::Result<void> TableAdd6(const std::string& d, const std::string& c, const std::string& g, int m) override {
    return Add(fmt::format("TableAdd6 {} {} [{}] {}", d, c, g, m));
  }
  base::Result<void> TableDel(const std::string& d, const std::string& c, int m) override {
    return Add(fmt::format("TableDel {} {} {}", d, c, m));
  }
  base::Result<void> TableDel6(const std::string& d, const std::string& c, int m) override {
    return Add(fmt::format("TableDel6 {} {} {}", d, c, m));
  }
  // Returns a copy taken under the lock, so the caller can compare it while further operations
  // arrive.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  base::Error fail;

 private:
  base::Result<void> Add(std::string line) {
    std::lock_guard lock(mu_);
    // The line is recorded before the failure is returned, so a test also sees the operation that
    // failed and whether others followed it.
    calls_.push_back(std::move(line));
    if (fail) return base::Fail(fail);
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The real bus, counting the subscriptions still open so a test can wait for a stream's end.
class CountingBus final : public event::Interface {
 public:
  explicit CountingBus(const base::Context& ctx) : bus_(ctx, logging::Nop()) {}
  void Emit(const event::Type& type, std::vector<event::Payload> payload) override {
    bus_.Emit(type, std::move(payload));
  }
  event::SubscriptionPtr Subscribe(size_t buffer, std::vector<event::Type> types) override {
    // The real subscription exists before it is counted, so once WaitOpen returns true an event
    // emitted next finds it.
    auto inner = bus_.Subscribe(buffer, std::move(types));
    {
      std::lock_guard lock(mu_);
      ++open_;
      ++made_;
    }
    cv_.notify_all();
    return std::make_shared<Counted>(*this, inner);
  }
  // Waits (bounded, so a broken test fails instead of hanging) until n subscriptions are open.
  bool WaitOpen(int n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    // Waits for exactly n, not at least n, and returns false when the limit runs out.
    return cv_.wait_for(lock, limit, [&] { return open_ == n; });
  }
  // Counts every subscription ever made and never falls, so zero proves that none was opened even
  // briefly.
  int made() {
    std::lock_guard lock(mu_);
    return made_;
  }

 private:
  // Wraps a real subscription to report its end. It keeps a plain reference to the bus, which must
  // therefore outlive it.
  class Counted final : public event::Subscription {
   public:
    Counted(CountingBus& bus, event::SubscriptionPtr inner) : bus_(bus), inner_(std::move(inner)) {}
    // A subscription dropped without being closed still leaves the count.
    ~Counted() override { Close(); }
    base::Channel<event::Event> Chan() const override { return inner_->Chan(); }
    void Close() override {
      inner_->Close();
      // Close can run twice, by hand and again from the destructor. The exchange lets only the
      // first lower the count, so two calls take open_ from 1 to 0, not to -1.
      if (closed_.exchange(true)) return;
      {
        std::lock_guard lock(bus_.mu_);
        --bus_.open_;
      }
      bus_.cv_.notify_all();
    }

   private:
    CountingBus& bus_;
    event::SubscriptionPtr inner_;
    std::atomic<bool> closed_ = false;
  };

  event::Events bus_;
  std::mutex mu_;
  std::condition_variable cv_;
  int open_ = 0;
  int made_ = 0;
};

using TempDir = ::testing::tempdir::TempDir;

// The name of a group this process belongs to, for sockets that a group may use.
inline std::string OwnGroupName() {
  group* g = getgrgid(getegid());
  // The group entry can be missing, which gives an empty name. The name is copied at once because
  // getgrgid's result may be overwritten by a later call.
  return g ? g->gr_name : "";
}

// The server under test, its fakes and a client.
struct TestDaemon {
  // The fakes are wired first, then adjust may replace any dependency, and only then is the server
  // built from the result. A change to deps made after construction comes too late for that step.
  explicit TestDaemon(std::function<void(Dependencies&)> adjust = nullptr) {
    auto [c, cancel] = base::WithCancel(base::Background());
    root = c;
    stop_root = cancel;
    bus = std::make_shared<CountingBus>(root);
    deps.Events = bus;
    deps.State = state;
    deps.KillSwitch = killswitch;
    deps.DSP = posture;
    deps.Storage.SmartAccess = smart_access;
    deps.Storage.Settings = settings;
    deps.RenewService = renew;
    deps.Connector = connector;
    deps.Net = net;
    deps.IPRoute = route_ops;
    deps.Logger = logs.Logger()->WithField("component", "ipc");
    // These point into this object, so it must stay where it is while the server runs.
    deps.Clock = &clock;
    deps.ConnectionClock = &conn_clock;
    if (adjust) adjust(deps);
    socket = dir.path() + "/skyfarrow.sock";
    auto l = Listen("unix", socket, SocketAccess{.group = "sf-test-no-such-group"});
    // A constructor cannot use gtest's ASSERT macros, so a failure is noted and construction stops
    // with server and client empty. Tests that make calls check client first.
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Text());
    if (!l) return;
    server = NewServer(root, std::move(*l), deps);
    auto cl = NewClient("unix://" + socket);
    EXPECT_TRUE(cl.has_value());
    if (cl) client.emplace(std::move(*cl));
  }
  // The client goes first so that the server closes without it, and the root context is cancelled
  // last. The server may be absent if listening failed.
  ~TestDaemon() {
    client.reset();
    if (server) base::IgnoreError(server->Close(), "teardown goes on regardless");
    stop_root();
  }

  // Changes the shared state directly, so the server and any service built on the same state see
  // the login without a call.
  void LogIn() {
    state->SetLoginStatus(core::LoginStatus::kLoggedIn);
    core::User u;
    u.Identifier = "user-1";
    state->SetUser(u);
  }

  // A typed unary call; the status and the response.
  template <typename Resp, typename Req>
  std::pair<grpc::Status, Resp> Unary(const std::string& path, const Req& req) {
    auto [st, body] = Raw(path, req.SerializeAsString());
    Resp resp;
    // On failure the body is not parsed and the response stays at its defaults, so callers should
    // look at the status first.
    if (st.ok()) {
      EXPECT_TRUE(resp.ParseFromString(body)) << path;
    }
    return {st, resp};
  }

  // Calls path with raw request bytes; the status and the response bytes.
  std::pair<grpc::Status, std::string> Raw(const std::string& path, const std::string& body) {
    // The generic stub takes any path and any bytes, so tests can send unknown methods or
    // malformed requests. The client must exist.
    grpc::GenericStub stub(client->conn());
    grpc::ClientContext ctx;
    grpc::Slice slice(body);
    grpc::ByteBuffer request(&slice, 1), response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, path, grpc::StubOptions(), &request, &response,
                   [&done](grpc::Status st) { done.set_value(std::move(st)); });
    // Blocks until the callback has run, which also keeps the context, request and response on the
    // stack for as long as the call uses them.
    grpc::Status st = done.get_future().get();
    std::string out;
    std::vector<grpc::Slice> slices;
    if (st.ok() && response.Dump(&slices).ok()) {
      // The response may arrive in several pieces, which are joined in order.
      for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return {st, out};
  }

  // Members are destroyed in reverse order, so the directory outlives the server and its socket,
  // and the clocks outlive the dependencies that point at them.
  TempDir dir;
  std::string socket;
  base::Context root;
  base::CancelFunc stop_root;
  fakeclock::FakeClock clock;
  // Measures how long connections go without a call.
  fakeclock::FakeClock conn_clock;
  testing::logcapture::Capture logs;
  std::shared_ptr<core::data::State> state = std::make_shared<core::data::State>();
  std::shared_ptr<CountingBus> bus;
  std::shared_ptr<FakeKillSwitch> killswitch = std::make_shared<FakeKillSwitch>();
  std::shared_ptr<FakePosture> posture = std::make_shared<FakePosture>();
  std::shared_ptr<FakeSmartAccess> smart_access = std::make_shared<FakeSmartAccess>();
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  std::shared_ptr<FakeRenew> renew = NewFakeRenew();
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::shared_ptr<FakeNet> net = std::make_shared<FakeNet>();
  std::shared_ptr<RecordingRouteOps> route_ops = std::make_shared<RecordingRouteOps>();
  Dependencies deps;
  std::unique_ptr<Server> server;
  std::optional<Client> client;
};

}  // namespace rpc::testfakes
