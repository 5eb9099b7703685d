#include "cmd/daemon/daemon.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "analytics/analytics.h"
#include "analytics/collector.h"
#include "activity/activity.h"
#include "api/auth/auth.h"
#include "base/timetext.h"
#include "api/client/appsettings/appsettings.h"
#include "api/client/smartaccess/smartaccess.h"
#include "api/client/appversioning/appversioning.h"
#include "api/client/client.h"
#include "api/client/customdns/customdns.h"
#include "api/client/dsp/dsp.h"
#include "api/client/ip/ip.h"
#include "api/client/server/server.h"
#include "api/client/settings/settings.h"
#include "api/client/user/user.h"
#include "api/client/vizidororov/vizidororov.h"
#include "api/client/user/two_factor.h"
#include "api/httpext/httpext.h"
#include "api/logout/logout.h"
#include "appsessions/appsessions.h"
#include "appsettings/appsettings.h"
#include "appversioning/appversioning.h"
#include "base/clock.h"
#include "base/hex.h"
#include "configs/configs.h"
#include "app/app.h"
#include "core/build_version.h"
#include "connectivity/connectivity.h"
#include "connectivity/vpn/vpn.h"
#include "core/data/state.h"
#include "renew/renew.h"
#include "dns/autodetect/autodetect.h"
#include "dsp/dsp.h"
#include "errmap/errmap.h"
#include "fs/fs.h"
#include "httputil/middleware/transport.h"
#include "killswitch/killswitch.h"
#include "mqtt/mqtt.h"
#include "net/net.h"
#include "rpc/listener.h"
#include "rpc/server.h"
#include "store/appdb.h"
#include "store/store.h"
#include "system/proclist/proclist.h"
#include "system/proctrace/proctrace.h"
#include "system/system.h"
#include "tarnwisp/tarnwisp.h"
#include "util/util.h"
#include "vpndri/vpndri.h"

#ifndef SF_BUGSNAG_API_KEY
#define SF_BUGSNAG_API_KEY ""
#endif
#ifndef SF_BACKEND_KEY_DIGEST
#define SF_BACKEND_KEY_DIGEST ""
#endif

namespace daemonmain {
namespace {

constexpr base::Duration kCycleRetry = std::chrono::seconds(60);

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

base::Result<std::array<uint8_t, 64>> ParseDigest(std::string_view hex) {
  std::array<uint8_t, 64> out{};
  if (hex.empty()) return out;
  if (hex.size() != 128) return base::Fail(base::NewError("backend key digest: want 128 hexadecimal characters"));
  if (!base::HexDecode(hex, out)) return base::Fail(base::NewError("backend key digest: not hexadecimal"));
  return out;
}

base::Result<void> CheckURL(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0) return base::Fail(base::Errorf("parse \"{}\": invalid URL", url));
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return base::Fail(base::Errorf("parse \"{}\": net/url: invalid control character in URL", url));
  }
  return {};
}

// The IPC services' view of the network monitor.
class LocalNetworkOf final : public rpc::LocalNetwork {
 public:
  explicit LocalNetworkOf(std::shared_ptr<net::Net> n) : net_(std::move(n)) {}
  base::Result<bool> LocalNetworkIP4Private() override { return net_->LocalNetworkIP4Private(); }

 private:
  std::shared_ptr<net::Net> net_;
};

class Services final : public Daemon {
 public:
  // Close has stopped the services; the members go in the reverse order of their construction.
  ~Services() override = default;

  base::Result<void> KillSwitchBeforeExit(const base::Context& ctx) override { return kill_switch->BeforeExit(ctx); }
  base::Result<void> KillSwitchAfterLaunch(const base::Context& ctx) override { return kill_switch->AfterLaunch(ctx); }
  base::Result<void> AppVersionAfterLaunch(const base::Context& ctx) override {
    return app_versioning->AfterLaunch(ctx);
  }

  base::Channel<bool> ListenNetworkEvents(const base::Context& ctx, event::Interface& events,
                                          const logging::LoggerPtr& logger) override {
    monitor = std::make_shared<net::Net>(events, logger, net_options);
    return monitor->ListenNetworkEvents(ctx, *state, logger);
  }

  void AwaitDisconnected(const base::Context& ctx) override {
    // When the teardown takes longer, the shut-down goes on without it.
    if (executor) executor->WaitIdle(ctx);
  }

  // Stops the services in the reverse order of their start, each waiting for its threads.
  void Close() override {
    mqtt.reset();
    if (activity) activity->Close();
    if (analytics) analytics->Close();
    if (rpc_server) {
      base::IgnoreError(rpc_server->Close(), "shutdown goes on regardless");
      rpc_server->Done().Recv();
    }
    if (supervisor) supervisor->Close();
    if (executor) executor->Close();
    if (app) app->Close();
    if (system) system->Close();
    if (storage) base::IgnoreError(storage->Close(), "shutdown goes on regardless");
  }

  // In construction order.
  httputil::ClientPtr http;
  std::shared_ptr<store::Local> storage;
  std::shared_ptr<core::data::State> state;
  std::shared_ptr<api::client::Client> backend;
  std::shared_ptr<api::client::server::Manager> bundles;
  std::shared_ptr<api::client::user::Manager> user_api;
  api::client::dsp::ClientPtr dsp_api;
  std::shared_ptr<api::client::customdns::Remote> custom_dns_api;
  std::shared_ptr<api::client::ip::Manager> ip_api;
  std::shared_ptr<api::client::settings::Transform> org_settings_api;
  std::shared_ptr<api::client::vizidororov::Remote> tb_api;
  std::shared_ptr<api::auth::Renew> renew_login;
  std::shared_ptr<appsessions::Service> sessions;
  std::shared_ptr<api::client::appversioning::Remote> app_versioning_api;
  std::shared_ptr<appversioning::AppVersioning> app_versioning;
  std::shared_ptr<::renew::Service> renew;
  std::shared_ptr<fs::FS> root_fs;
  std::shared_ptr<sys::System> system;
  std::shared_ptr<killswitch::KillSwitch> kill_switch;
  std::shared_ptr<api::client::appsettings::Remote> settings_api;
  std::shared_ptr<appsettings::Analytics> settings_analytics;
  std::shared_ptr<api::client::smartaccess::Remote> smart_access;
  std::shared_ptr<tarnwisp::Service> keys;
  std::shared_ptr<dsp::Service> posture;
  std::unique_ptr<::app::App> app;
  std::shared_ptr<api::auth::DefaultLoginMethods> login_methods;
  std::shared_ptr<api::logout::Remote> logout;
  std::shared_ptr<api::auth::TwoFactorOperations> two_factor_ops;
  std::shared_ptr<api::client::user::TwoFactorSetupService> two_factor_setup;
  std::shared_ptr<connectivity::vpn::ClosestServerPicker> server_picker;
  std::shared_ptr<connectivity::vpn::AutoProtocolPicker> protocol_picker;
  std::shared_ptr<connectivity::vpn::ManualDNSPicker> dns_picker;
  std::shared_ptr<connectivity::vpn::VPN> executor;
  std::shared_ptr<connectivity::DefaultStrategyFactory> strategies;
  std::shared_ptr<connectivity::ClosestGatewayPicker> gateway_picker;
  std::shared_ptr<net::Net> net;
  std::shared_ptr<connectivity::Service> supervisor;
  std::unique_ptr<rpc::Server> rpc_server;
  std::unique_ptr<analytics::Analytics> analytics;
  std::unique_ptr<activity::Logger> activity;
  std::unique_ptr<mqtt::Service> mqtt;
  std::shared_ptr<net::Net> monitor;
  net::Options net_options;
};

// The IPC listener: the service manager's socket when it passed one, otherwise a socket of our
// own at the configured address (its directory made when missing, a stale file replaced).
base::Result<rpc::Listener> NewListener(const Options& o) {
  if (auto file = util::SystemDFile()) return rpc::FromDescriptor(file->fd);
  if (o.network_type == "unix") {
    auto dir = std::filesystem::path(o.socket).parent_path();
    if (!dir.empty() && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
      return base::Fail(base::ErrnoError(errno, "mkdir " + dir.string()));
  }
  return rpc::Listen(o.network_type, o.socket);
}

}  // namespace

base::Result<DescriptorLimit> RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return base::Fail(base::ErrnoError(errno, "getrlimit RLIMIT_NOFILE"));
  DescriptorLimit out{.was = lim.rlim_cur, .now = lim.rlim_cur};
  if (lim.rlim_cur >= lim.rlim_max) return out;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return base::Fail(base::ErrnoError(errno, "setrlimit RLIMIT_NOFILE"));
  out.now = lim.rlim_cur;
  return out;
}

base::Result<BuildValues> LoadBuildValues() {
  BuildValues b;
  b.analytics_url = std::string(analytics::kCollectorURL);
  b.bugsnag_key = SF_BUGSNAG_API_KEY;
  std::string digest = SF_BACKEND_KEY_DIGEST;
  if (auto pin = Env("SKYFARROW_BACKEND_PIN"); !pin.empty()) digest = pin;
  b.backend_ca_file = Env("SKYFARROW_BACKEND_CA");
  if (auto url = Env("SKYFARROW_ANALYTICS_URL"); !url.empty()) b.analytics_url = url;
  std::string kinds = Env("SKYFARROW_LINK_KINDS");
  for (size_t at = 0; at < kinds.size();) {
    size_t comma = std::min(kinds.find(',', at), kinds.size());
    if (comma > at) b.extra_link_kinds.insert(kinds.substr(at, comma - at));
    at = comma + 1;
  }
  if (auto refill = Env("SKYFARROW_BACKEND_REFILL"); !refill.empty()) {
    auto every = base::ParseDuration(refill);
    if (!every || every->count() <= 0)
      return base::Fail(
          base::Errorf("SKYFARROW_BACKEND_REFILL: want a positive duration such as \"200ms\", not \"{}\"", refill));
    b.backend_refill = *every;
  }
  auto parsed = ParseDigest(digest);
  if (!parsed) return base::Fail(parsed.error());
  b.backend_key_digest = *parsed;
  return b;
}

base::Result<void> KeepOutOfCoreDumps() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return base::Fail(base::ErrnoError(errno, "setrlimit RLIMIT_CORE"));
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return base::Fail(base::ErrnoError(errno, "prctl PR_SET_DUMPABLE"));
  return {};
}

SystemInfo InspectSystem(const logging::LoggerPtr& logger) {
  SystemInfo info;
  if (auto id = util::HashedMachineID(); id) info.device_id = *id;
  else logger->Error(base::Errorf("machine id: {}", id.error().Text()));
  auto root = fs::DirFS("/");
  std::string distro_id;
  if (auto d = sys::DistroID(*root); d) distro_id = *d;
  else logger->Error(base::Errorf("distro id: {}", d.error().Text()));
  std::string kernel;
  if (auto k = sys::KernelVersion(*root, distro_id); k) kernel = *k;
  else logger->Error(base::Errorf("kernel version: {}", k.error().Text()));
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) == 0) info.hostname = host;
  else logger->Error(base::Errorf("hostname: {}", base::ErrnoError(errno, "gethostname").Text()));
  info.distro = util::DistroVersion();
  if (auto v = core::ParseVersion(kernel)) info.kernel_version = *v;
  else logger->Error(base::NewError("failed to parse kernel version"));
  if (auto v = core::ParseVersion(core::BuildVersion())) info.app_version = *v;
  else logger->Error(base::NewError("failed to parse app version"));
  api::httpext::SetUserAgent(info.distro, info.app_version);
  return info;
}

base::Result<std::unique_ptr<Daemon>> InitDaemon(const InitParams& p) {
  const auto& cfg = configs::Config();
  const std::string api_base = cfg.API.BaseAPIURL;
  const std::string auth_base = cfg.API.BaseAuthURL;
  auto L = [&](std::string_view component) { return p.logger->WithField("component", component); };
  auto& clock = base::SystemClock();
  auto d = std::make_unique<Services>();

  if (auto r = CheckURL(auth_base); !r) return base::Fail(r.error());
  // Who owns the resolver is settled once, before any service may set DNS.
  dns::autodetect::Init();

  auto base_transport = httputil::middleware::DefaultTransport()->Clone();
  if (!p.build.backend_ca_file.empty()) base_transport->CAFile = p.build.backend_ca_file;
  d->http = httputil::middleware::NewSharedClient(
                {.digest = p.build.backend_key_digest,
                 .logger = p.logger,
                 .clock = &clock,
                 .base = base_transport,
                 .rate = p.build.backend_refill ? 1.0 / std::chrono::duration<double>(*p.build.backend_refill).count()
                                                : httputil::middleware::kSharedRate})
                .client;

  // The socket first: clients that come during the start wait in its backlog instead of finding
  // no socket and backing off, and the store's key derivation (tens of milliseconds) no longer
  // delays it.
  auto listener = NewListener(p.options);
  if (!listener) return base::Fail(listener.error());

  auto opened = store::OpenDaemonStore(
      {.path = cfg.Storage.CustomPath, .disable_encryption = cfg.Storage.DisableEncryption}, p.logger, clock);
  if (!opened) return base::Fail(opened.error());
  d->storage = std::move(*opened);
  // Whatever fails from here on closes the store.
  struct CloseStore {
    Services* d;
    ~CloseStore() {
      if (d) base::IgnoreError(d->storage->Close(), "shutdown goes on regardless");
    }
  } close_store{d.get()};

  d->state = std::make_shared<core::data::State>();

  d->backend = api::client::New({.BaseAuthURL = auth_base, .BaseAPIURL = api_base},
                                {.auth = api::client::DefaultAuthExtensions(d->http, L("api"))}, d->http, L("api"));
  d->bundles = d->backend->GetServerManager();
  d->user_api = api::client::user::NewRetry(
      api::client::user::NewErrorHandling(api::client::user::NewRemote(api_base, d->http, L("user_api")),
                                          errmap::ErrorCodes),
      api::httpext::DefaultRetry);
  auto dsp_api = api::client::dsp::NewClient(api_base, p.info.device_id, p.info.app_version, d->http, L("dsp_api"));
  if (!dsp_api) return base::Fail(dsp_api.error());
  d->dsp_api = *dsp_api;
  d->custom_dns_api = api::client::customdns::NewRemote(api_base, d->http, L("custom_dns_api"));
  d->ip_api = api::client::ip::NewRetry(
      api::client::ip::NewErrorHandling(api::client::ip::NewRemote(api_base, d->http, L("ipinsights_api")),
                                        errmap::ErrorCodes),
      api::httpext::DefaultRetry);
  d->org_settings_api = api::client::settings::NewTransform(api::client::settings::NewRetry(
      api::client::settings::NewErrorHandling(
          api::client::settings::NewRemote(api_base, d->http, L("org_settings_api")), errmap::ErrorCodes),
      api::httpext::DefaultRetry));
  d->tb_api = api::client::vizidororov::NewRemote(api_base, d->http, L("vizidororov_api"));
  d->renew_login = api::auth::NewRenew(auth_base, d->http, L("auth_api"));

  auto& st = *d->storage;
  d->sessions = std::make_shared<appsessions::Service>(
      appsessions::Dependencies{*d->state, *p.events, st, d->renew_login, L("sessions"), clock, &st, &st});

  d->app_versioning_api = api::client::appversioning::NewRemote(api_base, d->http, L("appversioning_api"));
  d->app_versioning = std::make_shared<appversioning::AppVersioning>(appversioning::Dependencies{
      *d->app_versioning_api, st, *d->sessions, L("appversioning"), std::string(core::BuildVersion()), clock});

  d->renew = std::make_shared<renew::Service>(
      renew::Dependencies{*d->sessions, *d->state, *p.events, L("renew"), st, st, *d->user_api, *d->ip_api, st,
                          *d->org_settings_api, st, *d->bundles, *d->custom_dns_api, st, *d->tb_api, clock, &st});
  d->sessions->SetRenewService(d->renew.get());

  d->root_fs = fs::DirFS("/");
  sys::proctrace::ProcTraceFactory trace = [](const base::Context& ctx, sys::proctrace::ProcessCallback cb,
                                              std::shared_ptr<fs::FS> fsys,
                                              std::shared_ptr<sys::proclist::Interface> list,
                                              logging::LoggerPtr l) -> std::shared_ptr<sys::proctrace::ProcTraceIntf> {
    return std::make_shared<sys::proctrace::ProcTrace>(ctx, std::move(cb), std::move(fsys), std::move(list),
                                                       std::move(l), base::SystemClock());
  };
  d->system =
      sys::NewSystem(p.root, trace, p.events, d->root_fs, std::make_shared<sys::proclist::ProcList>(), L("system"));

  killswitch::Dependencies ks;
  ks.state = d->state;
  ks.events = p.events;
  ks.settings = d->storage;
  ks.org_settings = d->storage;
  ks.gateways = d->storage;
  ks.portal_visits = d->storage;
  ks.tb_store = d->storage;
  ks.users = d->storage;
  ks.system = d->system;
  ks.logger = L("killswitch");
  d->kill_switch = std::make_shared<killswitch::KillSwitch>(std::move(ks));

  d->settings_api =
      api::client::appsettings::NewRemote(api_base, p.info.device_id, d->http, L("settings_analytics_api"));
  d->settings_analytics = std::make_shared<appsettings::Analytics>(
      appsettings::Dependencies{*d->state, *d->settings_api, st, st, st, L("app settings analytics")});
  d->smart_access = api::client::smartaccess::NewRemote(api_base, p.info.device_id, d->http, L("ddns_api"));

  d->keys = std::make_shared<tarnwisp::Service>(*d->state, *d->sessions, st, *d->user_api, L("tarnwisp"));

  if (auto r = app::ExpiresFix{}.BeforeLaunch(p.root, clock, st, st, st, st, st, st); !r) p.logger->Error(r.error());

  d->posture = std::make_shared<dsp::Service>(dsp::Dependencies{p.info.kernel_version, p.info.app_version, *d->root_fs,
                                                                *d->state, *d->sessions, *d->renew, st, d->dsp_api,
                                                                L("dsp"), clock});

  d->app = app::Bootstrap(p.root, *d->state, *p.events, st, *d->sessions,
                          app::Options{.renew = *d->renew,
                                       .app_versioning = *d->app_versioning,
                                       .settings_analytics = *d->settings_analytics,
                                       .dsp = *d->posture,
                                       .kill_switch = *d->kill_switch,
                                       .tarnwisp = *d->keys,
                                       .logger = L("app"),
                                       .cycle_retry = kCycleRetry,
                                       .plugins = {},
                                       .clock = clock});

  d->login_methods = api::auth::NewDefaultLoginMethods(
      auth_base, {"email_password", "2fa", "oauth_token_fetch", "google", "azure_ad", "one_login", "okta", "jumpcloud"},
      d->http, L("auth_methods_api"));
  d->logout = api::logout::NewRemote(auth_base, d->http, L("logout_api"));
  d->two_factor_ops = api::auth::NewTwoFactorOperations(auth_base, d->http, L("2fa_opt_api"));
  d->two_factor_setup = api::client::user::NewTwoFactorSetupService(api_base, d->http, *d->state, st, L("2fa_api"));

  namespace vpn = connectivity::vpn;
  d->server_picker = std::make_shared<vpn::ClosestServerPicker>(*d->state);
  d->protocol_picker = std::make_shared<vpn::AutoProtocolPicker>(st, st, *d->state, L("protocol_picker"));
  d->dns_picker = std::make_shared<vpn::ManualDNSPicker>(st, *d->renew, *d->state);
  d->executor = std::make_shared<vpn::VPN>(vpn::VPN::Dependencies{.state = *d->state,
                                                                  .events = *p.events,
                                                                  .registry = vpndri::GlobalRegistry(),
                                                                  .server_picker = *d->server_picker,
                                                                  .protocol_picker = *d->protocol_picker,
                                                                  .dns_picker = *d->dns_picker,
                                                                  .connections = st,
                                                                  .keys = st,
                                                                  .tarnwisp = *d->keys,
                                                                  .kill_switch = *d->kill_switch,
                                                                  .blackhole_ops = nullptr,
                                                                  .logger = L("vpn")});
  d->strategies = std::make_shared<connectivity::DefaultStrategyFactory>(*d->state, st, st, st, p.logger);
  d->gateway_picker =
      std::make_shared<connectivity::ClosestGatewayPicker>(*d->state, st, *d->renew, L("gateway_picker"), clock);
  d->net_options.extra_kinds = p.build.extra_link_kinds;
  d->net = std::make_shared<net::Net>(*p.events, L("net"), d->net_options);
  d->supervisor = std::make_shared<connectivity::Service>(
      p.root, connectivity::Service::Dependencies{.state = *d->state,
                                                  .events = *p.events,
                                                  .connector = *d->executor,
                                                  .strategies = *d->strategies,
                                                  .gateway_picker = *d->gateway_picker,
                                                  .keys = st,
                                                  .net = *d->net,
                                                  .renew = *d->renew,
                                                  .logger = L("connectivity")});

  rpc::Dependencies deps;
  deps.ClientInfo = {
      .UserAgent = api::httpext::UserAgent(), .DeviceID = p.info.device_id, .DeviceName = p.info.hostname};
  deps.Events = p.events;
  deps.Storage = {.Sessions = d->storage,
                  .Users = d->storage,
                  .Settings = d->storage,
                  .Gateways = d->storage,
                  .TrustedNetworks = d->storage,
                  .SmartAccess = d->storage,
                  .Credentials = d->storage};
  deps.Connector = d->supervisor;
  deps.State = d->state;
  deps.Net = std::make_shared<LocalNetworkOf>(d->net);
  deps.KillSwitch = d->kill_switch;
  deps.DSP = d->posture;
  deps.RenewService = d->renew;
  deps.Login = {.Methods = d->login_methods,
                .Client = d->backend,
                .LogoutManager = d->logout,
                .SessionService = d->sessions,
                .UserApi = d->user_api,
                .SmsProducer = d->two_factor_ops,
                .TFAuthFetcher = d->two_factor_ops,
                .TwoFactorSetup = d->two_factor_setup};
  deps.AppVersioning = d->app_versioning;
  deps.DnsRegistration = d->smart_access;
  deps.SettingsAnalytics = d->settings_analytics;
  deps.Logger = L("ipc");
  d->rpc_server = rpc::NewServer(p.root, std::move(*listener), std::move(deps));

  auto sender = analytics::NewMetrivaneSender(p.build.analytics_url, d->http, L("analytics"));
  d->analytics = analytics::NewAnalytics(p.root, p.info.device_id, std::string(core::BuildVersion()), sender, *d->state,
                                         L("analytics"), p.events->SubscribeFunc());

  auto conn_client =
      activity::NewRetry(activity::NewRemote(api_base, d->http, L("connections_api")), api::httpext::DefaultRetry);
  d->activity =
      activity::NewLogger(p.root, p.info.device_id, p.info.hostname, *p.events, st, conn_client, L("activity_logger"));

  d->mqtt = std::make_unique<mqtt::Service>(p.root, mqtt::Service::Dependencies{.sessions = *d->sessions,
                                                                                .renew = *d->renew,
                                                                                .dsp = *d->posture,
                                                                                .kill_switch = *d->kill_switch,
                                                                                .state = *d->state,
                                                                                .api_base_url = api_base,
                                                                                .http_client = d->http,
                                                                                .logger = L("mqtt")});

  close_store.d = nullptr;
  return std::unique_ptr<Daemon>(std::move(d));
}

}  // namespace daemonmain
