/*
 * Drives the Get and Set calls of the Settings service through a test daemon's client and checks
 * the replies, the stored values, the bus events and the log text. Fixture opens an encrypted
 * store in a temporary directory, hands it to the daemon along with faked renewal, DNS and
 * analytics dependencies, and logs in. A test then seeds services, organisation settings and
 * gateways before it makes its calls. Changes are checked by reading the store directly, while Get
 * replies are flattened to text so that a whole catalogue compares at once. Setup can leave the
 * client or the store null, so each test asserts both first.
 */
#include "rpc/settings_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "api/auth/auth.h"
#include "errmap/errors.h"
#include "api/client/smartaccess/smartaccess.h"
#include "appsettings/appsettings.h"
#include "ipc/settings.pb.h"
#include "rpc/test_daemon_test.h"
#include "testing/fakeappsettings/app_settings.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace rpc {
namespace {

using testfakes::TestDaemon;

// Opens the fixture's store and also the second connections through which tests add triggers; both
// need the same key to read the one database file.
constexpr const char* kKey = "settings-test-key";

// Plays the registration backend: notes each request as a text line, then succeeds, fails with a
// chosen error or hangs until the context ends. Tests set fail and hang before they issue a call,
// and read calls after it has returned.
class RecordingDns final : public api::client::smartaccess::DnsRegistration {
 public:
  base::Result<std::string> Register(const base::Context& ctx, const std::string& name) override {
    if (auto r = Answer(ctx, "register " + name + " token=" + Token(ctx)); !r) return base::Fail(r.error());
    return name + ".devices.example";
  }
  base::Result<void> Unregister(const base::Context& ctx) override {
    return Answer(ctx, "unregister token=" + Token(ctx));
  }
  // The request is noted before its outcome is chosen, so failed and hanging requests are in the
  // list too. The lock covers the noting and the quick answers, and is released before the wait so
  // that a hanging request does not hold it.
  base::Result<void> Answer(const base::Context& ctx, std::string call) {
    {
      std::lock_guard lock(mu);
      calls.push_back(std::move(call));
      if (!hang) return fail ? base::Fail(fail) : base::Result<void>{};
    }
    // A backend that never answers: the call ends with its context.
    std::promise<void> done;
    // The callback refers to the local promise, so the function must not return before the wait is
    // over. A context that never ends would block here for good.
    uint64_t id = ctx.OnDone([&done] { done.set_value(); });
    done.get_future().wait();
    ctx.RemoveOnDone(id);
    return base::Fail(ctx.Err());
  }
  // A context without a token gives an empty text, so a missing token shows up as "token=" in the
  // recorded line and fails the comparison.
  static std::string Token(const base::Context& ctx) {
    return ctx.Value<std::string>(api::auth::KeyAccessToken).value_or("");
  }
  std::mutex mu;
  std::vector<std::string> calls;
  base::Error fail;
  bool hang = false;
};

// The address is derived from the host, so "p1" gets "p1-addr". Coordinates default to 0, 0 for
// tests in which distance plays no part.
core::Server ServerOf(const std::string& host, const std::string& tech, float lat = 0, float lon = 0) {
  core::Server s;
  s.Address = host + "-addr";
  s.Hostname = host;
  s.Technology = core::Technology(tech);
  s.Location = {lat, lon};
  return s;
}

core::Gateway GatewayOf(const std::string& id, const std::string& name, const std::string& type,
                        std::vector<core::Server> servers, bool smart_access = false) {
  // The counter lives as long as the process, so gateways get distinct external identifiers even
  // across tests. Their values depend on what ran before, so a test should not expect a particular
  // one.
  static uint64_t next_external_id = 1;
  core::Gateway g;
  g.ExternalID = next_external_id++;
  g.UserID = "user-1";
  g.Identifier = id;
  g.Name = name;
  g.Type = type;
  g.Servers = std::move(servers);
  g.SmartAccessEnabled = smart_access;
  return g;
}

// A daemon over a real encrypted store, with the account of user-1 in it.
struct Fixture {
  // The order matters: the country file and the store must exist before the daemon is built around
  // them, and the login comes last because it needs the daemon.
  Fixture() {
    {
      // The inner block closes the stream, which puts the text on disk before anything reads it.
      // The list is kept short on purpose of the label checks: codes such as "it", "zz" and "qq"
      // are not in it, and a host with "uk" has to be matched to the GB entry.
      std::ofstream out(countries);
      out << R"({"3166-1": [{"alpha_2": "DE", "name": "Germany"}, {"alpha_2": "GB", "name": "United Kingdom"},
                           {"alpha_2": "FR", "name": "France"}]})";
    }
    auto opened = store::NewLocalStorage(db_path + std::string(store::kKeyParameter) + kKey, logging::Nop());
    // A fatal assertion cannot be used in a constructor. A failed open is therefore recorded here,
    // leaves db null, and stops the test at its own first assertion.
    EXPECT_TRUE(opened.has_value());
    if (opened) db = std::shared_ptr<store::Local>(std::move(*opened));
    d = std::make_unique<TestDaemon>([this](Dependencies& deps) {
      // One store object serves five storage roles, so what a test writes through db is what the
      // service reads, and the other way round.
      deps.Storage.Settings = db;
      deps.Storage.Gateways = db;
      deps.Storage.TrustedNetworks = db;
      deps.Storage.Sessions = db;
      deps.Storage.SmartAccess = db;
      deps.RenewService = renew;
      deps.DnsRegistration = dns;
      deps.SettingsAnalytics = reports;
      deps.CountriesPath = countries;
    });
    d->LogIn();
  }

  // Expiry is counted from the daemon's own clock, not from real time. Without the proxy, the
  // service is still listed but ended an hour ago, so the tests cover an expired service rather
  // than an absent one.
  void Services(bool proxy) {
    core::Service vpn{.ServiceExpiresAt = d->clock.Now().Add(std::chrono::hours(24)), .Identifier = core::kVPNService};
    core::Service px{.ServiceExpiresAt = d->clock.Now().Add(std::chrono::hours(proxy ? 24 : -1)),
                     .Identifier = core::ServiceID("proxy")};
    renew->services = core::Services{.UserID = "user-1", .Services = {vpn, px}};
  }

  // A failed assertion leaves this helper alone; the test that called it carries on.
  void Gateways(const core::Gateways& gateways) { ASSERT_TRUE(db->StoreUserGateways(ctx, "user-1", gateways)); }

  // An organisation with smart access, a private gateway offering it and a session "tok-1".
  void SmartAccessAccount() {
    Services(false);
    // Smart access needs both this organisation setting and a gateway that offers it; with either
    // missing, the setting is not in the catalogue. The session's token is what the recorded DNS
    // requests are expected to carry.
    renew->Org({{"smart_access", "true"}});
    Gateways({GatewayOf("g-berlin", "Berlin", "private", {}, true)});
    ASSERT_TRUE(db->StoreSession(ctx, core::Session{.Token = "tok-1"}));
  }

  std::pair<grpc::Status, ::SettingsGetResponse> Get() {
    return d->Unary<::SettingsGetResponse>("/Settings/Get", ::SettingsGetRequest());
  }

  grpc::Status Set(const ::SettingsSetRequest& req) {
    return d->Unary<::SettingsSetResponse>("/Settings/Set", req).first;
  }

  // Reads the store rather than calling Get, so a check does not depend on how values are turned
  // into display texts. A failed read is recorded as a test failure and gives default settings.
  core::UserSettings Stored() {
    auto s = db->GetSettingsByUser(ctx, "user-1");
    EXPECT_TRUE(s.has_value());
    return s ? *s : core::UserSettings{};
  }

  // Names come in the order the store returns them, and tests compare that order exactly.
  std::vector<std::string> Trusted() {
    std::vector<std::string> out;
    auto got = db->GetTrustedNetworksByUser(ctx, "user-1");
    EXPECT_TRUE(got.has_value());
    if (got) {
      for (const auto& n : *got) out.push_back(n.str());
    }
    return out;
  }

  // Must stay ahead of the two paths below, which are built from it while the members are
  // initialised in order of declaration.
  testfakes::TempDir dir;
  std::string countries = dir.path() + "/countries.json";
  std::string db_path = dir.path() + "/store.db";
  base::Context ctx = base::Background();
  std::shared_ptr<store::Local> db;
  // The account's services and organisation settings; the rest comes from the real store.
  std::shared_ptr<testfakes::FakeRenew> renew = [] {
    auto r = std::make_shared<testfakes::FakeRenew>();
    // Failing everything comes first and the two errors are cleared afterwards; in the other order
    // those two answers would fail as well.
    r->FailAll(base::NewError("not faked"));
    r->org_settings_error = base::Error();
    r->services_error = base::Error();
    return r;
  }();
  std::shared_ptr<RecordingDns> dns = std::make_shared<RecordingDns>();
  std::shared_ptr<::testing::fakeappsettings::AppSettings> reports =
      std::make_shared<::testing::fakeappsettings::AppSettings>();
  // Declared last so that it is destroyed first, while the store, the fakes and the temporary
  // directory it uses still exist.
  std::unique_ptr<TestDaemon> d;
};

::SettingsSetRequest Selection(const std::string& id, const std::string& current) {
  ::SettingsSetRequest req;
  req.set_id(id);
  req.mutable_selection()->set_current(current);
  return req;
}

// One line per setting: id, mutable, reconnectable, kind and value.
std::string Describe(const ::Setting& s, int depth = 0) {
  // Nested items carry no identifier and fall back to their name. Indentation is two spaces a
  // level, so a gateway's server, at depth 3, starts after six.
  std::string out = std::string(depth * 2, ' ') + (s.id().empty() ? s.name() : s.id());
  // The flags are printed for top-level settings alone, which keeps the nested proxy lines short.
  // The accessor ends in an underscore because the field's name is a C++ keyword.
  if (depth == 0) out += fmt::format(" m={} r={}", s.mutable_(), s.reconnectable());
  if (s.has_selection()) {
    out += " [" + s.selection().current() + "] {";
    for (const auto& c : s.selection().choices()) out += c + ";";
    out += "}";
  } else if (s.has_basic()) {
    out += " = " + s.basic().current();
  } else if (s.has_collection()) {
    out += " (";
    for (const auto& c : s.collection().current()) out += c + ";";
    out += ")";
  } else if (s.has_combo()) {
    for (const auto& item : s.combo().items()) out += "\n" + Describe(item, depth + 1);
  }
  return out;
}

std::vector<std::string> DescribeAll(const ::SettingsGetResponse& r) {
  std::vector<std::string> out;
  for (const auto& s : r.settings()) out.push_back(Describe(s));
  return out;
}

// Seen from Berlin: Berlin, then Paris, then London; the shared gateway has no location.
core::Gateways Organisation() {
  // Gateways are listed out of distance order so that sorting shows. Of Berlin's nine servers five
  // qualify: p-121 has digits where a country code would be, p-de3 is under another domain, p-de4
  // has the right domain but not at the end, and p-de5 has the wrong technology. The two legacy
  // hosts qualify and come back under the current domain.
  return {
      GatewayOf("g-paris", "Paris", "private",
                {ServerOf("p-fr1.proxy.skyfarrow.net", "proxy_ssl", 48.85f, 2.35f),
                 ServerOf("p1.vpn.example", "openvpn_udp", 48.85f, 2.35f)},
                true),
      GatewayOf("g-shared", "Everyone", "shared", {ServerOf("s1.vpn.example", "openvpn_tcp")}),
      GatewayOf("g-berlin", "Berlin", "private",
                {ServerOf("p-de1.proxy.skyfarrow.net", "proxy_ssl", 52.52f, 13.40f),
                 ServerOf("p-uk1.skyfarrow-proxy.com", "proxy_ssl", 52.52f, 13.40f),
                 ServerOf("p-de2.skyfarrow-proxy.com", "proxy_ssl", 52.52f, 13.40f),
                 ServerOf("p-121.proxy.skyfarrow.net", "proxy_ssl", 52.52f, 13.40f),
                 ServerOf("p-zz1.proxy.skyfarrow.net", "proxy_ssl", 52.52f, 13.40f),
                 ServerOf("p-qq1.proxy.skyfarrow.net", "proxy_ssl", 52.52f, 13.40f),
                 ServerOf("p-de3.elsewhere.example", "proxy_ssl", 52.52f, 13.40f),
                 ServerOf("p-de4.proxy.skyfarrow.net.example", "proxy_ssl", 52.52f, 13.40f),
                 ServerOf("p-de5.proxy.skyfarrow.net", "openvpn_tcp", 52.52f, 13.40f)}),
      GatewayOf("g-london", "London", "private", {ServerOf("p-gb1.proxy.skyfarrow.net", "proxy_ssl", 51.5f, -0.12f)}),
  };
}

TEST(SettingsGet, CatalogueInOrderWithChoicesLocksAndProxyList) {
  Fixture f;
  ASSERT_TRUE(f.d->client && f.db);
  f.Services(true);
  f.Gateways(Organisation());
  // The forced setting makes Always On read as Enabled and immutable although nothing is stored
  // for it. The value "yes" counts as on for smart access, just as "true" does in other tests.
  f.renew->Org({{"force_always_on_vpn", "true"}, {"smart_access", "yes"}});
  // Puts the user in Berlin. Paris is then a little nearer than London, roughly 880 km against
  // 930, and both the gateway choices and the proxy list follow that order.
  f.d->state->SetInsights(core::IPInsights{.Location = {52.5f, 13.4f}});
  f.d->state->SetCredentials(core::Credentials{.Username = "alice@skyfarrow-proxy.com", .Password = "pa55"});
  ASSERT_TRUE(f.db->StoreUserSetting(f.ctx, "user-1", core::VPNProtocolSetting{core::VPNProtocol("openvpn_tcp")}));
  ASSERT_TRUE(f.db->StoreUserSetting(f.ctx, "user-1", core::AutoConnectSetting{core::AutoConnect::kUntrustedWifi}));
  // Names a gateway the account does not have. Get then reports the bare identifier as the current
  // value without adding it to the choices.
  ASSERT_TRUE(f.db->StoreUserSetting(f.ctx, "user-1", core::AlwaysConnectToSetting{"g-gone"}));
  ASSERT_TRUE(f.db->StoreUserSetting(f.ctx, "user-1", core::SmartAccessSetting{"laptop"}));
  ASSERT_TRUE(f.db->StoreUserTrustedNetwork(f.ctx, "user-1", core::SSID("home")));
  ASSERT_TRUE(f.db->StoreUserTrustedNetwork(f.ctx, "user-1", core::SSID("office")));

  auto [st, resp] = f.Get();
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Labels are numbered per gateway, and only where one repeats: Berlin has Germany #1 and #2,
  // while United Kingdom occurs once in Berlin and once in London and stays plain. The codes zz
  // and qq differ but share one label, so they are counted together.
  const std::vector<std::string> want = {
      "vpnprotocol m=true r=true [OpenVPN TCP] {Automatic;TarnWisp;IKEv2/IPSec;OpenVPN TCP;OpenVPN UDP;}",
      "autoconnect m=true r=true [When using untrusted Wi-Fi] {When app launches;When using untrusted Wi-Fi;Disabled;}",
      "alwaysconnectto m=true r=true [g-gone] {Disabled;g-paris | Paris | private;g-berlin | Berlin | private;"
      "g-london | London | private;g-shared | Everyone | shared;}",
      "vizidororov m=true r=true [Disabled] {Disabled;Enabled;}",
      "alwayson m=false r=false [Enabled] {Disabled;Enabled;}",
      "smartremoteaccess m=true r=true = laptop",
      "trustednetworks m=true r=false (home;office;)",
      "proxyservers m=false r=false\n"
      "  Username = alice@proxy.skyfarrow.net\n"
      "  Password = pa55\n"
      "  Gateways\n"
      "    Berlin\n"
      "      Germany #1 = p-de1.proxy.skyfarrow.net\n"
      "      United Kingdom = p-uk1.proxy.skyfarrow.net\n"
      "      Germany #2 = p-de2.proxy.skyfarrow.net\n"
      "      Unrecognised country #1 = p-zz1.proxy.skyfarrow.net\n"
      "      Unrecognised country #2 = p-qq1.proxy.skyfarrow.net\n"
      "    Paris\n"
      "      France = p-fr1.proxy.skyfarrow.net\n"
      "    London\n"
      "      United Kingdom = p-gb1.proxy.skyfarrow.net",
  };
  EXPECT_EQ(DescribeAll(resp), want);

  // The password is masked wherever the reply is logged.
  const std::string log = f.d->logs.Text();
  // The mask is longer than the four-character password, so it does not give away the length.
  EXPECT_NE(log.find("name: \"Password\" basic { current: \"****************\" }"), std::string::npos) << log;
  EXPECT_EQ(log.find("pa55"), std::string::npos);
}

TEST(SettingsGet, AccountWithoutGatewaysOrProxyService) {
  Fixture f;
  ASSERT_TRUE(f.d->client && f.db);
  // An active proxy service is not enough: without a qualifying server the entry is left out, so
  // both passes expect the same six settings.
  for (bool proxy : {false, true}) {
    f.Services(proxy);
    // Smart access on for the organisation, but no private gateway offers it.
    f.renew->Org({{"smart_access", "true"}, {"force_ward_lume", "true"}});
    auto [st, resp] = f.Get();
    ASSERT_TRUE(st.ok()) << st.error_message();
    const std::vector<std::string> want = {
        "vpnprotocol m=true r=true [Automatic] {Automatic;TarnWisp;IKEv2/IPSec;OpenVPN TCP;OpenVPN UDP;}",
        "autoconnect m=true r=true [Disabled] {When app launches;When using untrusted Wi-Fi;Disabled;}",
        "alwaysconnectto m=true r=true [Disabled] {Disabled;}",
        "vizidororov m=false r=true [Enabled] {Disabled;Enabled;}",
        "alwayson m=true r=false [Disabled] {Disabled;Enabled;}",
        "trustednetworks m=true r=false ()",
    };
    EXPECT_EQ(DescribeAll(resp), want) << "proxy=" << proxy;
  }
}

TEST(SettingsGet, UnreadableCountryListLabelsEveryServerUnrecognised) {
  Fixture f;
  ASSERT_TRUE(f.d->client && f.db);
  f.Services(true);
  // The file is removed after the daemon has started, so the expected log line shows that the list
  // is read when the proxy entry is built. Failing to read it costs the labels, not the reply.
  std::filesystem::remove(f.countries);
  f.Gateways({GatewayOf("g-berlin", "Berlin", "private",
                        {ServerOf("p-de1.proxy.skyfarrow.net", "proxy_ssl"),
                         ServerOf("p-fr1.proxy.skyfarrow.net", "proxy_ssl")}),
              GatewayOf("g-rome", "Rome", "private", {ServerOf("p-it1.proxy.skyfarrow.net", "proxy_ssl")})});
  auto [st, resp] = f.Get();
  ASSERT_TRUE(st.ok()) << st.error_message();
  // Smart access is absent because the organisation does not turn it on, which leaves six settings
  // and puts the proxy servers at index 6.
  ASSERT_EQ(resp.settings_size(), 7);
  EXPECT_EQ(Describe(resp.settings(6)),
            "proxyservers m=false r=false\n  Username = \n  Password = \n  Gateways\n    Berlin\n"
            "      Unrecognised country #1 = p-de1.proxy.skyfarrow.net\n"
            "      Unrecognised country #2 = p-fr1.proxy.skyfarrow.net\n"
            "    Rome\n      Unrecognised country = p-it1.proxy.skyfarrow.net");
  EXPECT_TRUE(f.d->logs.Contains("failed to retrieve the country list: "));
}

TEST(SettingsSet, RefusalsWithCodeAndText) {
  Fixture f;
  ASSERT_TRUE(f.d->client && f.db);
  f.Services(true);
  f.Gateways({GatewayOf("g-berlin", "Berlin", "private", {}, false)});
  f.renew->Org({{"force_always_on_vpn", "true"}, {"force_ward_lume", "true"}, {"smart_access", "true"}});
  auto with = [](const std::string& id, auto fill) {
    ::SettingsSetRequest req;
    req.set_id(id);
    fill(req);
    return req;
  };
  auto toggle = [](::SettingsSetRequest& r) { r.mutable_toggle()->set_current(true); };
  auto combo = [](::SettingsSetRequest& r) { r.mutable_combo(); };
  auto basic = [](::SettingsSetRequest& r) { r.mutable_basic()->set_current("x"); };
  // Code 3 is INVALID_ARGUMENT and 7 is PERMISSION_DENIED. Always On gets a toggle, which is also
  // the wrong kind, yet answers 7: the organisation's lock is checked before the value. Values
  // must be display texts, so the stored form "openvpn_udp" is refused, identifiers are
  // case-sensitive, and the proxy entry can be read but not set.
  const struct {
    ::SettingsSetRequest req;
    int code;
    std::string text;
  } cases[] = {
      {with("vpnprotocol", toggle), 3, "wrong setting type"},
      {Selection("vpnprotocol", "openvpn_udp"), 3, "invalid setting value"},
      {with("autoconnect", combo), 3, "wrong setting type"},
      {Selection("autoconnect", "Always"), 3, "invalid setting value"},
      {Selection("vizidororov", "Enabled"), 7, "the setting is currently managed by your organisation"},
      {with("alwayson", toggle), 7, "the setting is currently managed by your organisation"},
      {with("alwaysconnectto", basic), 3, "wrong setting type"},
      {Selection("alwaysconnectto", "g-paris | Paris | private"), 3, "invalid setting value"},
      {with("trustednetworks", basic), 3, "wrong setting type"},
      {with("smartremoteaccess", basic), 7, "the setting is currently disabled by your organisation"},
      {with("proxyservers", combo), 3, "unknown setting"},
      {Selection("VPNProtocol", "Automatic"), 3, "unknown setting"},
      {with("", basic), 3, "unknown setting"},
  };
  for (const auto& c : cases) {
    auto st = f.Set(c.req);
    EXPECT_EQ(st.error_code(), c.code) << c.req.ShortDebugString();
    EXPECT_EQ(st.error_message(), c.text) << c.req.ShortDebugString();
  }
  // Unlocked, the value kind and value checks apply.
  f.renew->Org({{"smart_access", "true"}});
  // The gateway has to offer smart access now, or the refusal with code 7 would come before the
  // check of the value's kind.
  f.Gateways({GatewayOf("g-berlin", "Berlin", "private", {}, true)});
  EXPECT_EQ(f.Set(Selection("alwayson", "On")).error_message(), "invalid setting value");
  EXPECT_EQ(f.Set(with("vizidororov", toggle)).error_message(), "wrong setting type");
  EXPECT_EQ(f.Set(with("smartremoteaccess", toggle)).error_message(), "wrong setting type");
  // Nothing was stored.
  EXPECT_EQ(f.Stored().VPNProtocolSetting.Value.str(), "");
  EXPECT_FALSE(f.Stored().AlwaysOnSetting.Value);
}

TEST(SettingsSet, AlwaysOnTurnsOnAutoConnectAndRestartsBeforeAnnouncing) {
  Fixture f;
  ASSERT_TRUE(f.d->client && f.db);
  f.Services(false);
  // Subscribing before the change is what guarantees that its events are seen.
  auto sub = f.d->bus->Subscribe(8, {event::kRestartConnectivity, event::kUserSettingsUpdated});
  ASSERT_TRUE(f.Set(Selection("alwayson", "Enabled")).ok());
  EXPECT_TRUE(f.Stored().AlwaysOnSetting.Value);
  EXPECT_EQ(f.Stored().AutoConnectSetting.Value, core::AutoConnect::kOnLaunch);

  auto first = sub->Chan().RecvFor(std::chrono::seconds(20));
  auto second = sub->Chan().RecvFor(std::chrono::seconds(20));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Type(), event::kRestartConnectivity);
  EXPECT_TRUE(first->Payload().empty());
  EXPECT_EQ(second->Type(), event::kUserSettingsUpdated);
  ASSERT_EQ(second->Payload().size(), 1u);
  const auto& p = std::get<core::UserSettingsUpdatedPayload>(second->Payload()[0]);
  EXPECT_EQ(p.Previous, core::UserSetting(core::AlwaysOnSetting{false}));
  EXPECT_EQ(p.Current, core::UserSetting(core::AlwaysOnSetting{true}));
  // Only the Always On change is reported.
  auto reported = f.reports->reported.RecvFor(std::chrono::seconds(20));
  ASSERT_TRUE(reported);
  EXPECT_EQ(*reported, core::UserSetting(core::AlwaysOnSetting{true}));

  // With auto-connect already on, nothing else changes and nothing restarts.
  ASSERT_TRUE(f.Set(Selection("autoconnect", "When using untrusted Wi-Fi")).ok());
  // Setting the value it already has still announces an update, so two updates are expected from
  // these two calls.
  ASSERT_TRUE(f.Set(Selection("alwayson", "Enabled")).ok());
  EXPECT_EQ(f.Stored().AutoConnectSetting.Value, core::AutoConnect::kUntrustedWifi);
  std::vector<event::Type> types;
  // A restart is announced ahead of its update, so an unwanted one would take one of these two
  // places.
  for (int i = 0; i < 2; ++i) {
    if (auto e = sub->Chan().RecvFor(std::chrono::seconds(20))) types.push_back(e->Type());
  }
  EXPECT_EQ(types, (std::vector<event::Type>{event::kUserSettingsUpdated, event::kUserSettingsUpdated}));
}

TEST(SettingsSet, StoresTranslatedValues) {
  Fixture f;
  ASSERT_TRUE(f.d->client && f.db);
  f.Services(false);
  f.Gateways({GatewayOf("g-berlin", "Berlin", "private", {}), GatewayOf("g-all", "All", "shared", {})});
  ASSERT_TRUE(f.Set(Selection("vpnprotocol", "IKEv2/IPSec")).ok());
  EXPECT_EQ(f.Stored().VPNProtocolSetting.Value.str(), "ikev2_ipsec");
  ASSERT_TRUE(f.Set(Selection("vizidororov", "Enabled")).ok());
  EXPECT_TRUE(f.Stored().VizidoRorovSetting.Value);
  // What counts is the text before the first bar, trimmed: "g-all | All | shared" gives "g-all",
  // and "g-berlin|x" gives "g-berlin" whatever follows. Both "Disabled" and an empty text store no
  // gateway.
  const struct {
    std::string text, stored;
  } targets[] = {
      {"g-all | All | shared", "g-all"},
      {"  g-berlin  ", "g-berlin"},
      {"Disabled", ""},
      {"g-berlin|x", "g-berlin"},
      {"", ""},
  };
  for (const auto& t : targets) {
    ASSERT_TRUE(f.Set(Selection("alwaysconnectto", t.text)).ok()) << t.text;
    EXPECT_EQ(f.Stored().AlwaysConnectToSetting.Value, t.stored) << t.text;
  }
}

TEST(SettingsSet, TrustedNetworksReplacedWholeOrNotAtAll) {
  Fixture f;
  ASSERT_TRUE(f.d->client && f.db);
  f.Services(false);
  ::SettingsSetRequest req;
  req.set_id("trustednetworks");
  // The repeated "home" is accepted and stored once.
  for (const char* n : {"home", "cafe", "home", "office"}) req.mutable_collection()->add_current(n);
  ASSERT_TRUE(f.Set(req).ok());
  EXPECT_EQ(f.Trusted(), (std::vector<std::string>{"cafe", "home", "office"}));

  // The store refuses one name half-way through: the old list stays whole.
  {
    auto conn = store::Connection::Open(f.db_path, std::string(kKey));
    ASSERT_TRUE(conn.has_value());
    // The trigger belongs to the database, so it also acts on the daemon's own inserts. ABORT
    // undoes just the failing statement; the old names return, and "new" disappears, only if the
    // whole replacement runs in one transaction.
    ASSERT_TRUE(
        (*conn)->Exec("CREATE TRIGGER refuse BEFORE INSERT ON trusted_networks WHEN NEW.ss_id = 'bad' "
                      "BEGIN SELECT RAISE(ABORT, 'name refused'); END"));
  }
  ::SettingsSetRequest bad;
  bad.set_id("trustednetworks");
  for (const char* n : {"new", "bad", "later"}) bad.mutable_collection()->add_current(n);
  auto st = f.Set(bad);
  EXPECT_EQ(st.error_code(), 13);
  EXPECT_NE(st.error_message().find("name refused"), std::string::npos) << st.error_message();
  EXPECT_EQ(f.Trusted(), (std::vector<std::string>{"cafe", "home", "office"}));

  ::SettingsSetRequest none;
  none.set_id("trustednetworks");
  // Touching the field makes the collection present but empty, which clears the list; left out,
  // the request would carry no value at all.
  none.mutable_collection();
  ASSERT_TRUE(f.Set(none).ok());
  EXPECT_TRUE(f.Trusted().empty());
}

TEST(SettingsSet, SmartAccessRegistersWithTheSessionToken) {
  Fixture f;
  ASSERT_TRUE(f.d->client && f.db);
  f.SmartAccessAccount();
  ::SettingsSetRequest req;
  req.set_id("smartremoteaccess");
  req.mutable_basic()->set_current("laptop");
  ASSERT_TRUE(f.Set(req).ok());
  EXPECT_EQ(f.Stored().SmartAccessSetting.Value, "laptop");
  // The name kept is the one the backend answered with, not the one the user typed.
  EXPECT_EQ(*f.db->GetSmartAccessFQDN(f.ctx), "laptop.devices.example");

  // An empty name means unregister, as the recorded calls below show.
  req.mutable_basic()->set_current("");
  ASSERT_TRUE(f.Set(req).ok());
  EXPECT_EQ(f.Stored().SmartAccessSetting.Value, "");
  EXPECT_EQ(f.dns->calls, (std::vector<std::string>{"register laptop token=tok-1", "unregister token=tok-1"}));

  // A failed registration stores nothing.
  f.dns->fail = base::NewError("backend down");
  req.mutable_basic()->set_current("desktop");
  auto st = f.Set(req);
  EXPECT_EQ(st.error_code(), 13);
  EXPECT_EQ(st.error_message(), "backend down");
  EXPECT_EQ(f.Stored().SmartAccessSetting.Value, "");
}

TEST(SettingsSet, SmartAccessBackendRefusalKeepsItsCodeAndNothingIsStored) {
  Fixture f;
  ASSERT_TRUE(f.d->client && f.db);
  f.SmartAccessAccount();
  // Starting from stored values lets the checks tell "left alone" from "cleared", which matters
  // most for the pass with an empty name.
  ASSERT_TRUE(f.db->StoreUserSetting(f.ctx, "user-1", core::SmartAccessSetting{"laptop"}));
  ASSERT_TRUE(f.db->StoreSmartAccessFQDN(f.ctx, "laptop.devices.example"));
  f.dns->fail = errmap::NewRemoteError(1510, "device name already taken");
  for (const std::string name : {"desktop", ""}) {
    SCOPED_TRACE(name.empty() ? "unregister" : "register");
    ::SettingsSetRequest req;
    req.set_id("smartremoteaccess");
    req.mutable_basic()->set_current(name);
    auto st = f.Set(req);
    // A backend code passes through unchanged, unlike the plain error in the test above that
    // became 13. The cast is needed because 1510 is not one of gRPC's named codes.
    EXPECT_EQ(static_cast<int>(st.error_code()), 1510);
    EXPECT_EQ(st.error_message(), "device name already taken");
    EXPECT_EQ(f.Stored().SmartAccessSetting.Value, "laptop");
    EXPECT_EQ(*f.db->GetSmartAccessFQDN(f.ctx), "laptop.devices.example");
  }
}

TEST(SettingsSet, SmartAccessGivesTheBackendTenSeconds) {
  Fixture f;
  ASSERT_TRUE(f.d->client && f.db);
  f.SmartAccessAccount();
  f.dns->hang = true;
  // The daemon may have timers of its own, so the deadline is recognised as one more than this
  // count, and its removal as a return to it.
  const size_t pending = f.d->clock.Pending();
  ::SettingsSetRequest req;
  req.set_id("smartremoteaccess");
  req.mutable_basic()->set_current("laptop");
  // Set blocks until the hanging request is cut off, so it needs its own thread while this one
  // moves the clock.
  auto call = std::async(std::launch::async, [&] { return f.Set(req); });
  // Time must not move before the deadline is armed; it would otherwise be counted from the later
  // time and the 9 and 1 seconds would not add up to it.
  ASSERT_TRUE(f.d->clock.BlockUntil(pending + 1)) << "no deadline armed on the clock";
  f.d->clock.Advance(std::chrono::seconds(9));
  EXPECT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  f.d->clock.Advance(std::chrono::seconds(1));
  auto st = call.get();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // The expiry surfaces as a cancelled context under INTERNAL, not as DEADLINE_EXCEEDED.
  EXPECT_EQ(st.error_message(), base::ErrCanceled.Text());
  EXPECT_EQ(f.Stored().SmartAccessSetting.Value, "");
  EXPECT_EQ(f.d->clock.Pending(), pending) << "the deadline outlived the call";
}

TEST(SettingsSet, AlwaysOnSideEffectFailures) {
  // The kill switch's failure is logged, not returned.
  {
    Fixture f;
    ASSERT_TRUE(f.d->client && f.db);
    f.Services(false);
    f.d->killswitch->Fail("AfterSettingsChange", base::NewError("rules refused"));
    ASSERT_TRUE(f.Set(Selection("alwayson", "Enabled")).ok());
    EXPECT_EQ(f.d->killswitch->Calls("AfterSettingsChange"), 1);
    EXPECT_TRUE(f.Stored().AlwaysOnSetting.Value);
    EXPECT_EQ(f.Stored().AutoConnectSetting.Value, core::AutoConnect::kOnLaunch);
    EXPECT_TRUE(f.d->logs.Contains("rules refused")) << f.d->logs.Text();
  }
  // The raised auto-connect cannot be stored: 13, Always On stays stored, nothing restarts and
  // nothing is announced.
  {
    Fixture f;
    ASSERT_TRUE(f.d->client && f.db);
    f.Services(false);
    {
      auto conn = store::Connection::Open(f.db_path, std::string(kKey));
      ASSERT_TRUE(conn.has_value());
      // The condition names one setting, so the Always On row is written and only the auto-connect
      // row that follows is refused.
      ASSERT_TRUE(
          (*conn)->Exec("CREATE TRIGGER refuse BEFORE INSERT ON user_settings "
                        "WHEN NEW.setting = 'auto_connect' BEGIN SELECT RAISE(ABORT, 'mode refused'); END"));
    }
    auto sub = f.d->bus->Subscribe(8, {event::kRestartConnectivity, event::kUserSettingsUpdated});
    auto st = f.Set(Selection("alwayson", "Enabled"));
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_NE(st.error_message().find("mode refused"), std::string::npos) << st.error_message();
    EXPECT_TRUE(f.Stored().AlwaysOnSetting.Value);
    EXPECT_EQ(f.Stored().AutoConnectSetting.Value, core::AutoConnect::kDisabled);
    // A later change is the first event: the failed one announced nothing.
    ASSERT_TRUE(f.Set(Selection("vizidororov", "Enabled")).ok());
    auto first = sub->Chan().RecvFor(std::chrono::seconds(20));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Type(), event::kUserSettingsUpdated);
    const auto& p = std::get<core::UserSettingsUpdatedPayload>(first->Payload()[0]);
    EXPECT_EQ(p.Current, core::UserSetting(core::VizidoRorovSetting{true}));
  }
}

}  // namespace
}  // namespace rpc
