/*
 * Runs the connection log end to end: an event emitted on the bus passes through the listener,
 * Retry and Remote to a loopback backend that records requests. The tests judge by those requests
 * and by captured log text, read after Close has returned so that no late post is missed. Retry
 * waits run on a fake clock, which either lets sleeps return at once or holds them until the test
 * advances it.
 */
#include <gtest/gtest.h>

#include "activity/activity.h"
#include "store/store.h"
#include "testing/tempdir/temp_dir.h"
#include "testing/apiclient/apiclient.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/logcapture/capture.h"

namespace activity {
namespace {

namespace fb = testing::fakebackend;
namespace ac = testing::apiclient;

constexpr const char* kPath = "/v1/connections";

// A bus, the real store holding the session, the backend on loopback and the listener.
struct Fixture {
  // The clock is kept by reference down in the Retry, so a test must declare it before the fixture
  // for it to be destroyed later.
  explicit Fixture(base::Clock& retry_clock, bool with_session = true) {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    bus = event::NewEvents(ctx, logging::Nop());
    auto opened =
        store::NewLocalStorage(dir.File("skyfarrow.db") + std::string(store::kKeyParameter) + "k3y", logging::Nop());
    EXPECT_TRUE(opened);
    db = std::move(*opened);
    if (with_session) {
      core::Session s;
      s.Token = "session-token";
      s.RenewToken = "renew";
      EXPECT_TRUE(db->StoreSession(ctx, s));
    }
    auto chain = NewRetry(NewRemote(server.URL(), ac::ClientFor(server), logging::Nop()), api::httpext::DefaultRetry,
                          retry_clock);
    // Only the listener gets the capturing logger; the bus, store and Remote discard theirs, so
    // captured text comes from the listener and its posts.
    listener = NewLogger(ctx, "DEVICE", "laptop", *bus, *db, chain, logs.Logger());
  }
  // Closing before the cancel lets posts in flight run to their end instead of being cut short by
  // the context.
  ~Fixture() {
    listener->Close();
    cancel();
  }

  // Emits, then waits until the listener has taken the event (a probe subscribed after it sees
  // the same event later) and every post it started has finished.
  void EmitAndSettle(std::vector<event::Payload> payload) {
    auto probe = bus->Subscribe(10, {event::kVpnConnected});
    bus->Emit(event::kVpnConnected, std::move(payload));
    ASSERT_TRUE(probe->Chan().Recv());
    // This stops the listener for good, so a fixture can settle one emit only and each case builds
    // its own.
    listener->Close();
  }

  ::testing::tempdir::TempDir dir{::testing::tempdir::TempDir::Backing::kMemory};
  base::Context ctx;
  base::CancelFunc cancel;
  testing::logcapture::Capture logs;
  fb::Backend server;
  std::unique_ptr<store::Local> db;
  std::unique_ptr<event::Events> bus;
  // Declared last and so destroyed first, because it holds references to the bus and the store.
  std::unique_ptr<Logger> listener;
};

// A null local leaves LocalIP unset, which is sent as the text "invalid IP". Any other value must
// parse as an address, since the result is dereferenced unchecked.
core::VpnPayload Connected(bool smart_access, const char* local) {
  core::VpnPayload p;
  p.Protocol = core::kOpenVPNUDP;
  p.GatewayID = "hq";
  p.SmartAccessEnabled = smart_access;
  if (local != nullptr) p.LocalIP = *base::ParseAddr(local);
  p.ServerIP = "203.0.113.5";
  return p;
}

TEST(ConnectionLog, EventsBecomePosts) {
  struct Case {
    const char* name;
    core::VpnPayload payload;
    std::string query;
    std::string body;
  };
  // Bodies are compared byte for byte, so key order and the closing newline count too.
  const Case cases[] = {
      {"smart access on", Connected(true, "10.8.0.2"), "sa_enabled=true",
       R"({"device_identifier":"DEVICE","device_name":"laptop","protocol":"openvpn_udp","private_ip":"10.8.0.2",)"
       R"("server_ip":"203.0.113.5"})"
       "\n"},
      {"smart access off, no tunnel address", Connected(false, nullptr), "sa_enabled=false",
       R"({"device_identifier":"DEVICE","device_name":"laptop","protocol":"openvpn_udp","private_ip":"invalid IP",)"
       R"("server_ip":"203.0.113.5"})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeclock::FakeClock clock;
    clock.SleepReturnsAtOnce();
    Fixture f(clock);
    f.server.Reply("POST", kPath, fb::Reply{201, {}, ""});
    f.EmitAndSettle({c.payload});
    auto reqs = f.server.Requests();
    // Exactly one request also shows that a 201 is not repeated. The assertion stops the test
    // before reqs[0] is read from an empty list.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query, c.query);
    EXPECT_EQ(reqs[0].body, c.body);
    EXPECT_EQ(reqs[0].Header("Authorization"), ac::BasicFor("session-token"));
  }
}

TEST(ConnectionLog, EventsThatSendNothing) {
  struct Case {
    const char* name;
    bool session;
    std::vector<event::Payload> payload;
    std::string logged;
  };
  // Each case passes the checks before the one it targets: the first has a good payload but no
  // session, the other two have a session and fail on the payload.
  const Case cases[] = {
      {"no session stored", false, {Connected(true, "10.8.0.2")}, "authentication token is not present or expired"},
      {"no payload", true, {}, "no payload provided"},
      {"wrong payload", true, {core::LoginPayload{true, "okta"}}, "wrong payload type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeclock::FakeClock clock;
    clock.SleepReturnsAtOnce();
    Fixture f(clock, c.session);
    f.EmitAndSettle(c.payload);
    EXPECT_TRUE(f.server.Requests().empty());
    EXPECT_TRUE(f.logs.Contains(c.logged)) << f.logs.Text();
  }
}

TEST(ConnectionLog, RetriesUnlessRefused) {
  struct Case {
    const char* name;
    fb::Reply reply;
    size_t posts;
  };
  // Four posts are the first attempt and three retries. A backend code in the body outweighs the
  // status: a 400 or even a 200 with a code is repeated, while a bare 401 or 404 ends after one
  // post.
  const Case cases[] = {
      {"401 without a code", fb::Reply{401, {}, ""}, 1},
      {"404 without a code", fb::Reply{404, {}, ""}, 1},
      {"500", fb::Reply{500, {}, ""}, 4},
      {"4xx with a backend code", fb::Json(400, R"({"code":1002,"message":"x"})"), 4},
      {"200 with a backend code", fb::Json(200, R"({"code":1002,"message":"x"})"), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeclock::FakeClock clock;
    clock.SleepReturnsAtOnce();
    Fixture f(clock);
    f.server.Reply("POST", kPath, c.reply);
    f.EmitAndSettle({Connected(false, "10.8.0.2")});
    EXPECT_EQ(f.server.Requests().size(), c.posts);
  }
}

TEST(ConnectionLog, TransportFailureIsRetried) {
  fakeclock::FakeClock clock;
  clock.SleepReturnsAtOnce();
  // Null client and logger take the defaults. The Retry is called directly, so the waits are
  // complete when it returns.
  Retry retry(NewRemote(ac::DeadURL(), nullptr, nullptr), api::httpext::DefaultRetry, clock);
  auto r = retry.LogConnection(base::Background(), "t", false, Connection{});
  EXPECT_FALSE(r);
  // Three waits separate four attempts; none follows the last.
  EXPECT_EQ(clock.Waits().size(), 3u);
}

TEST(ConnectionLog, CloseWaitsForAPostBetweenRetries) {
  fakeclock::FakeClock clock;
  // Sleeps are held on this clock, so EmitAndSettle cannot be used: its Close would block on a
  // wait that nobody advances.
  Fixture f(clock);
  f.server.Reply("POST", kPath, fb::Reply{503, {}, ""});
  auto probe = f.bus->Subscribe(10, {event::kVpnConnected});
  f.bus->Emit(event::kVpnConnected, {Connected(false, "10.8.0.2")});
  ASSERT_TRUE(probe->Chan().Recv());
  ASSERT_TRUE(clock.BlockUntil(1));  // the post waits before its second attempt

  std::atomic<bool> closed = false;
  std::thread closer([&] {
    f.listener->Close();
    closed = true;
  });
  // One round for each retry wait. BlockUntil first makes sure the post is asleep, so Close cannot
  // have returned and the advance has a sleeper to wake. After the third advance the fourth
  // attempt fails, no retry is left and the closer can finish.
  for (int wait = 0; wait < 3; ++wait) {
    ASSERT_TRUE(clock.BlockUntil(1));
    EXPECT_FALSE(closed);
    clock.Advance(std::chrono::seconds(60));
  }
  closer.join();
  EXPECT_EQ(f.server.Requests().size(), 4u);
}

}  // namespace
}  // namespace activity
