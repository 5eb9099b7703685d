/*
 * Drives the listener through a real event bus and posts to an HTTP backend on loopback, then
 * compares the bodies that arrived with expected ones. Because the listener works on its own
 * thread, each test needs a point at which it knows the work is done: Fixture::Bodies waits for a
 * closing request, and the test without a device identifier uses a second subscription followed by
 * Close. The last test leaves bus and thread out and calls the sender directly, since its result
 * is what matters there.
 */
#include <gtest/gtest.h>

#include <regex>

#include "analytics/analytics.h"
#include "api/httpext/httpext.h"
#include "api/httpext/json.h"
#include "testing/apiclient/apiclient.h"
#include "testing/logcapture/capture.h"

namespace analytics {
namespace {

namespace fb = testing::fakebackend;
namespace ac = testing::apiclient;
using event::Payload;

// A bus, the collector on loopback and the listener under test, posting for real.
struct Fixture {
  // The reply is registered before the listener starts, so no request can meet a backend without
  // an answer. The default identifier and "3.0.0" are the values Body expects under "cid" and
  // "ua"; a test with another identifier cannot compare against Body. Sender and listener share
  // one log capture, which the tests search for "skipped" lines.
  explicit Fixture(std::string machine_id = "DEVICE") {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    bus = event::NewEvents(ctx, logging::Nop());
    server.Reply("POST", "/v1/events", fb::Reply{200, {}, ""});
    auto sender = NewMetrivaneSender(server.URL() + "/v1/events", ac::ClientFor(server), logs.Logger());
    listener = NewAnalytics(ctx, machine_id, "3.0.0", sender, state, logs.Logger(), bus->SubscribeFunc());
  }
  // The listener is closed while the context is still live, so a request in hand is not cut off by
  // the cancel. Its thread has also ended before the members it uses are destroyed.
  ~Fixture() {
    listener->Close();
    cancel();
  }

  // Emits the events, then a closing "application_started", and returns the n records expected
  // before the closing one. The listener takes events in order, so an event that wrongly gave a
  // record shows as a record where the closing one belongs.
  std::vector<std::string> Bodies(const std::vector<std::pair<event::Type, std::vector<Payload>>>& events, size_t n) {
    // One fixture serves many calls, so the requests of earlier calls are counted first and left
    // out of the result.
    size_t before = server.Requests().size();
    for (const auto& [type, payload] : events) bus->Emit(type, payload);
    bus->Emit(event::kApplicationStarted);
    // The extra one is the closing record. A connecting event has n = 2, so with 10 earlier
    // requests this waits for 13 and looks at indexes 10 to 12.
    auto reqs = server.WaitForRequests(before + n + 1);
    std::vector<std::string> out;
    for (size_t i = before; i < reqs.size(); ++i) out.push_back(Stable(reqs[i].body));
    // Not an ASSERT, which could not be used in a function that returns a value; the caller still
    // gets what arrived and its own comparison shows the difference. With n = 0 the single body
    // left must be the app start.
    EXPECT_EQ(out.size(), n + 1);
    if (!out.empty()) {
      EXPECT_NE(out.back().find(R"("ea":"App start")"), std::string::npos) << out.back();
      out.pop_back();
    }
    return out;
  }

  // The cache buster is random: check its form and replace it.
  static std::string Stable(const std::string& body) {
    // Only a value of exactly 18 letters or digits matches. Any other form stays in the body,
    // which then differs from the "Z" that Body writes.
    static const std::regex z(R"("z":"[A-Za-z0-9]{18}")");
    return std::regex_replace(body, z, R"("z":"Z")");
  }

  // Members are destroyed in reverse order, so the listener goes before state, to which it keeps a
  // reference, and before the bus and the server.
  base::Context ctx;
  base::CancelFunc cancel;
  testing::logcapture::Capture logs;
  fb::Backend server;
  core::data::State state;
  std::unique_ptr<event::Events> bus;
  std::unique_ptr<Analytics> listener;
};

// Builds the expected text with the writer that ToJSON uses, so key order counts and must follow
// the table there. Action, label and country are left out when empty, as in a real record; an
// unlisted login method, for instance, has no "ea".
std::string Body(std::string ec, std::string ea, std::string el, std::string geoid = "") {
  api::httpext::ObjectWriter w;
  w.Add("ec", ec);
  if (!ea.empty()) w.Add("ea", ea);
  if (!el.empty()) w.Add("el", el);
  if (!geoid.empty()) w.Add("geoid", geoid);
  return w.Add("t", "event")
      .Add("platform", "linux")
      .Add("cid", "DEVICE")
      .Add("dh", kDocHost)
      .Add("ua", "3.0.0")
      .Add("z", "Z")
      .String();
}

// Gateway and protocol are fixed, so the expected labels all end in "Gateway de-ber using
// tarnwisp" and only the manual flag and the gateway type vary.
core::VpnPayload Vpn(bool manual, std::string type) {
  core::VpnPayload p;
  p.Manual = manual;
  p.Protocol = core::kTarnWisp;
  p.GatewayID = "de-ber";
  p.GatewayType = std::move(type);
  return p;
}

// The old value comes first. Swapping the two would turn an "Enabled" case into a "Disabled" one.
core::UserSettingsUpdatedPayload Changed(core::UserSetting before, core::UserSetting after) {
  return core::UserSettingsUpdatedPayload{std::move(before), std::move(after)};
}

// Each row emits one event and lists the bodies it must produce, in order of arrival; an empty
// list means the event must reach the collector with nothing.
TEST(Analytics, EventsBecomeRecords) {
  struct Case {
    const char* name;
    event::Type type;
    std::vector<Payload> payload;
    std::vector<std::string> want;
  };
  using core::AutoConnect;
  // Default-constructed settings stand for "off" or "not chosen": a default auto-connect setting
  // is disabled, and a default protocol is reported as automatic. The "connected" row has an empty
  // gateway type to show that it counts as shared. The last two rows cover an event without its
  // payload and one carrying the payload of another kind.
  const Case cases[] = {
      {"app start", event::kApplicationStarted, {}, {Body("App", "App start", "")}},
      {"organisation found",
       event::kOrganizationIDSubmitted,
       {core::OrgIDSubmittedPayload{true}},
       {Body("Onboarding", "Enter organization ID", "Enter organization ID successful")}},
      {"organisation not found",
       event::kOrganizationIDSubmitted,
       {core::OrgIDSubmittedPayload{false}},
       {Body("Onboarding", "Enter organization ID", "Enter organization ID unsuccessful")}},
      {"password login",
       event::kUserLogin,
       {core::LoginPayload{true, "email_password"}},
       {Body("Login", "Login with password", "Login successful")}},
      {"failed Azure login",
       event::kUserLogin,
       {core::LoginPayload{false, "azure_ad"}},
       {Body("Login", "Login with Azure AD", "Login unsuccessful")}},
      {"login with an unlisted method",
       event::kUserLogin,
       {core::LoginPayload{true, "jumpcloud"}},
       {Body("Login", "", "Login successful")}},
      {"logout by user",
       event::kUserLoggedOut,
       {core::LogoutPayload{true}},
       {Body("Account", "Log out", "Logout initiated by user")}},
      {"logout by app",
       event::kUserLoggedOut,
       {core::LogoutPayload{false}},
       {Body("Account", "Log out", "Logout initiated by app")}},
      {"manual connect to a private gateway",
       event::kVpnConnecting,
       {Vpn(true, "private")},
       {Body("VPN", "Connect to Gateway", "Connect to organization Gateway de-ber using tarnwisp"),
        Body("VPN", "Connecting to Gateway", "Connecting to organization Gateway de-ber using tarnwisp")}},
      {"auto-connect to a shared gateway",
       event::kVpnConnecting,
       {Vpn(false, "shared")},
       {Body("VPN", "Auto-connect to Gateway", "Auto-connect to shared Gateway de-ber using tarnwisp"),
        Body("VPN", "Connecting to Gateway", "Connecting to shared Gateway de-ber using tarnwisp")}},
      {"connected",
       event::kVpnConnected,
       {Vpn(false, "")},
       {Body("VPN", "Connected to Gateway", "Connected to shared Gateway de-ber using tarnwisp")}},
      {"manual disconnect",
       event::kVpnDisconnected,
       {Vpn(true, "private")},
       {Body("VPN", "Disconnect to Gateway", "Disconnected from organization Gateway de-ber using tarnwisp")}},
      {"other disconnect",
       event::kVpnDisconnected,
       {Vpn(false, "shared")},
       {Body("VPN", "Unknown disconnect from Gateway",
             "Unknown disconnect from shared Gateway de-ber using tarnwisp")}},
      {"auto-connect on launch",
       event::kUserSettingsUpdated,
       {Changed(core::AutoConnectSetting{}, core::AutoConnectSetting{AutoConnect::kOnLaunch})},
       {Body("Auto-connect", "When app launches", "Enabled when app launches")}},
      {"auto-connect on untrusted Wi-Fi",
       event::kUserSettingsUpdated,
       {Changed(core::AutoConnectSetting{}, core::AutoConnectSetting{AutoConnect::kUntrustedWifi})},
       {Body("Auto-connect", "When using untrusted WiFi", "Enabled when using untrusted WiFi")}},
      {"auto-connect off after launch",
       event::kUserSettingsUpdated,
       {Changed(core::AutoConnectSetting{AutoConnect::kOnLaunch}, core::AutoConnectSetting{})},
       {Body("Auto-connect", "When app launches", "Disabled when app launches")}},
      {"auto-connect off after untrusted",
       event::kUserSettingsUpdated,
       {Changed(core::AutoConnectSetting{AutoConnect::kUntrustedWifi}, core::AutoConnectSetting{})},
       {Body("Auto-connect", "When using untrusted WiFi", "Disabled when using untrusted WiFi")}},
      {"auto-connect off, was off",
       event::kUserSettingsUpdated,
       {Changed(core::AutoConnectSetting{}, core::AutoConnectSetting{})},
       {}},
      {"protocol",
       event::kUserSettingsUpdated,
       {Changed(core::VPNProtocolSetting{}, core::VPNProtocolSetting{core::kOpenVPNTCP})},
       {Body("VPN Protocol", "Select VPN Protocol", "Selected OpenVPN TCP")}},
      {"protocol TarnWisp",
       event::kUserSettingsUpdated,
       {Changed(core::VPNProtocolSetting{}, core::VPNProtocolSetting{core::kTarnWisp})},
       {Body("VPN Protocol", "Select VPN Protocol", "Selected TarnWisp")}},
      {"automatic protocol",
       event::kUserSettingsUpdated,
       {Changed(core::VPNProtocolSetting{core::kTarnWisp}, core::VPNProtocolSetting{})},
       {Body("VPN Protocol", "Select VPN Protocol", "Selected Automatic")}},
      {"shared gateway for auto-connect",
       event::kUserSettingsUpdated,
       {Changed(core::AlwaysConnectToSetting{}, core::AlwaysConnectToSetting{"de | Germany | shared"})},
       {Body("Auto-connect", "Select the Gateway", "Selected shared Gateway for auto-connect")}},
      {"organisation gateway for auto-connect",
       event::kUserSettingsUpdated,
       {Changed(core::AlwaysConnectToSetting{}, core::AlwaysConnectToSetting{"hq | HQ | private"})},
       {Body("Auto-connect", "Select the Gateway", "Selected organization Gateway for auto-connect")}},
      {"gateway value of two parts",
       event::kUserSettingsUpdated,
       {Changed(core::AlwaysConnectToSetting{}, core::AlwaysConnectToSetting{"hq | private"})},
       {}},
      {"always on", event::kUserSettingsUpdated, {Changed(core::AlwaysOnSetting{}, core::AlwaysOnSetting{true})}, {}},
      {"threat blocking",
       event::kUserSettingsUpdated,
       {Changed(core::VizidoRorovSetting{}, core::VizidoRorovSetting{true})},
       {}},
      {"login without payload", event::kUserLogin, {}, {}},
      {"login with the wrong payload", event::kUserLogin, {core::LogoutPayload{true}}, {}},
  };
  // Shared by all rows, so the rows also show that one event leaves nothing behind that alters the
  // next.
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.Bodies({{c.type, c.payload}}, c.want.size()), c.want);
  }
  // Shows that settings changes with nothing to report got as far as send and were dropped there.
  // The four blanks are the empty category, action, label and country.
  EXPECT_TRUE(f.logs.Contains("skipped: {    event linux DEVICE com.skyfarrow.linux 3.0.0 "));
}

TEST(Analytics, CountryOnceKnownAndHeaders) {
  Fixture f;
  core::IPInsights in;
  in.CountryCode = "NO";
  // Set after the listener has started but before the event is emitted; it takes effect because
  // the state is read anew for each record.
  f.state.SetInsights(in);
  EXPECT_EQ(f.Bodies({{event::kUserLoggedOut, {core::LogoutPayload{true}}}}, 1),
            std::vector<std::string>{Body("Account", "Log out", "Logout initiated by user", "NO")});
  // The first request is the logout; the app start that Bodies adds comes after it.
  auto req = f.server.Requests().front();
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  // The record is posted without the user's credentials.
  EXPECT_FALSE(req.HasHeader("Authorization"));
}

// No request will come, so Bodies has nothing to wait for; the log serves as proof that the events
// were handled.
TEST(Analytics, NoDeviceIdentifierNoRecords) {
  Fixture f("");
  // Subscribed after the listener, so the bus offers every event to the listener first.
  auto probe = f.bus->Subscribe(10, {event::kVpnConnected});
  f.bus->Emit(event::kApplicationStarted);
  f.bus->Emit(event::kUserLoggedOut, {core::LogoutPayload{true}});
  f.bus->Emit(event::kVpnConnected, {Vpn(true, "shared")});
  // Blocks until the last of the three events has gone round the bus, by which time the listener
  // has been offered them all. Closing earlier could lose events and fail the log checks below.
  ASSERT_TRUE(probe->Chan().Recv());
  // Closing lets the listener drain what it was given, then waits for it.
  f.listener->Close();
  EXPECT_TRUE(f.logs.Contains("skipped: {App App start "));
  EXPECT_TRUE(f.logs.Contains("skipped: {Account Log out Logout initiated by user "));
  EXPECT_TRUE(f.logs.Contains("skipped: {VPN Connected to Gateway Connected to shared Gateway de-ber using tarnwisp "));
  // The log lines alone would not prove that nothing was posted, so the backend is asked as well.
  EXPECT_TRUE(f.server.Requests().empty());
}

// Separates the two outcomes of a send: an HTTP error status still counts as an answer, while a
// connection that brings none is an error.
TEST(Analytics, CollectorFailuresAreNotErrors) {
  struct Case {
    const char* name;
    fb::Reply reply;
  };
  fb::Backend server;
  auto sender = NewMetrivaneSender(server.URL() + "/v1/events", ac::ClientFor(server), logging::Nop());
  for (const auto& c : {Case{"500", fb::Reply{500, {}, "x"}}, Case{"404", fb::Reply{404, {}, ""}}}) {
    SCOPED_TRACE(c.name);
    server.Reply("POST", "/v1/events", c.reply);
    // A record with just a category is enough, because the check for a missing identifier sits in
    // Analytics::send and not in the sender.
    EXPECT_TRUE(sender->Send(base::Background(), analyticsData{.EventCategory = "App"}));
  }
  // The client is the same as above and only the address differs, so the failure comes from nobody
  // answering there.
  auto dead = NewMetrivaneSender(ac::DeadURL() + "/v1/events", ac::ClientFor(server), logging::Nop());
  EXPECT_FALSE(dead->Send(base::Background(), analyticsData{.EventCategory = "App"}));
}

}  // namespace
}  // namespace analytics
