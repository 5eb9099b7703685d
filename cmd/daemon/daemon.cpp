/*
 * Builds the daemon's whole object graph at start and takes it down again at exit. InitDaemon
 * makes one Services object and lets the Add functions fill it in turn, each reading members that
 * earlier ones set, so their order is a chain of dependencies. One HTTP client, one store and one
 * state object are shared by nearly all of the services. The free functions at the end prepare the
 * process and gather the values that InitParams carries, so they run before InitDaemon. At exit
 * Services::Close stops things from the outermost caller inwards and closes the store last.
 */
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
#include "core/errors.h"
#include "log/line_formatter.h"
#include "log/stdlog/stdlog.h"
#include "system/proctrace/proctrace.h"
#include "system/system.h"
#include "tarnwisp/tarnwisp.h"
#include "util/util.h"
#include "vpndri/vpndri.h"

#ifndef SF_BUGSNAG_API_KEY
// Has to expand to a string literal, since it is assigned straight to a std::string; a definition
// given on the compiler's command line must carry its own quotes.
#define SF_BUGSNAG_API_KEY ""
#endif
#ifndef SF_BACKEND_KEY_DIGEST
#define SF_BACKEND_KEY_DIGEST ""
#endif

namespace daemonmain {
namespace {

constexpr base::Duration kCycleRetry = std::chrono::seconds(60);

// An unset variable and one set to nothing look the same to callers. The null check is needed
// because a std::string must not be built from a null pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Two hexadecimal digits make one byte, so 64 bytes take exactly 128 characters. The length is
// checked before decoding so that the text fills the array with nothing left over. An empty text
// is not an error here: it returns the zeroed array.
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
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
    // compare below 0x20 and be refused as a control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return base::Fail(base::Errorf("parse \"{}\": net/url: invalid control character in URL", url));
  }
  return {};
}

// The IPC services' view of the network monitor.
class LocalNetworkOf final : public rpc::LocalNetwork {
 public:
  // Takes a share in the monitor, so the monitor lives at least as long as the IPC dependencies
  // that hold this adapter.
  explicit LocalNetworkOf(std::shared_ptr<net::Net> n) : net_(std::move(n)) {}
  base::Result<bool> LocalNetworkIP4Private() override { return net_->LocalNetworkIP4Private(); }

 private:
  std::shared_ptr<net::Net> net_;
};

// Owns every long-lived object of the daemon. Many services are wired with dereferenced pointers
// to other members, which do not keep their target alive, so a member must be declared after the
// ones it was given. Moving a declaration changes the destruction order and can leave a service
// pointing at a destroyed one.
class Services final : public Daemon {
 public:
  // Close has stopped the services; the members go in the reverse order of their construction.
  ~Services() override = default;

  base::Result<void> KillSwitchBeforeExit(const base::Context& ctx) override { return kill_switch->BeforeExit(ctx); }
  base::Result<void> KillSwitchAfterLaunch(const base::Context& ctx) override { return kill_switch->AfterLaunch(ctx); }
  base::Result<void> AppVersionAfterLaunch(const base::Context& ctx) override {
    return app_versioning->AfterLaunch(ctx);
  }

  // Makes a second net::Net, apart from the one the supervisor watches, on the caller's events and
  // logger. It reuses net_options, which AddSupervisor fills, so it belongs after InitDaemon.
  // Keeping the object in a member lets it outlive this call; a second call would replace it.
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
    // Push messages act on the session, the renewal, the posture service and the kill switch, so
    // their source goes first, while all of those still run. The null checks below let Close pass
    // over members that were not filled.
    mqtt.reset();
    if (activity) activity->Close();
    if (analytics) analytics->Close();
    if (rpc_server) {
      base::IgnoreError(rpc_server->Close(), "shutdown goes on regardless");
      // Blocks until the server's Done channel yields, so the supervisor and executor, which IPC
      // calls reach, are closed only after that.
      rpc_server->Done().Recv();
    }
    // The supervisor drives the executor as its connector, so it has to stop first; otherwise it
    // could ask a closed executor for a connection.
    if (supervisor) supervisor->Close();
    if (executor) executor->Close();
    if (app) app->Close();
    if (system) system->Close();
    // Last, because the services above read from and write to the store until they have stopped.
    if (storage) base::IgnoreError(storage->Close(), "shutdown goes on regardless");
  }

  // In construction order.
  httputil::ClientPtr http;
  // One object plays many parts: it is handed out as the session, user, settings, gateway, key and
  // connection store alike, so closing it affects nearly every service at once.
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
  // The supervisor's view of the network, which the IPC services also query through
  // LocalNetworkOf. It is not the object that ListenNetworkEvents listens on.
  std::shared_ptr<net::Net> net;
  std::shared_ptr<connectivity::Service> supervisor;
  std::unique_ptr<rpc::Server> rpc_server;
  std::unique_ptr<analytics::Analytics> analytics;
  std::unique_ptr<activity::Logger> activity;
  std::unique_ptr<mqtt::Service> mqtt;
  // Empty until ListenNetworkEvents is called.
  std::shared_ptr<net::Net> monitor;
  // Filled in AddSupervisor and used for both net and monitor, so the two watch under the same
  // settings. It holds a plain pointer to state, which Services owns.
  net::Options net_options;
};

// The IPC listener: the service manager's socket when it passed one, otherwise a socket of our
// own at the configured address (its directory made when missing, a stale file replaced).
base::Result<rpc::Listener> NewListener(const Options& o) {
  // A passed descriptor wins outright: the configured network type and socket path are then not
  // looked at.
  if (auto file = util::SystemDFile()) return rpc::FromDescriptor(file->fd);
  if (o.network_type == "unix") {
    // Creates only the last directory of the path. For /run/example/daemon.sock it makes
    // /run/example, and it fails if /run itself is missing. An existing directory shows up as
    // EEXIST and is accepted. A bare name such as daemon.sock has no parent, so mkdir is skipped.
    auto dir = std::filesystem::path(o.socket).parent_path();
    if (!dir.empty() && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
      return base::Fail(base::ErrnoError(errno, "mkdir " + dir.string()));
  }
  return rpc::Listen(o.network_type, o.socket);
}

// Whatever fails after the store has opened closes it again, unless the start went through.
struct CloseStore {
  // A borrowed pointer that InitDaemon sets to null once the start has succeeded. The guard must
  // be created after storage is set, because the destructor dereferences it, and declared after
  // the owning unique_ptr, so that it runs while Services still exists.
  Services* d;
  ~CloseStore() {
    if (d) base::IgnoreError(d->storage->Close(), "shutdown goes on regardless");
  }
};

// What every step of the wiring reads: the start's parameters, the backend's addresses, the clock.
struct Wiring {
  // The parameters and the clock are references, so a Wiring is good only for the duration of
  // InitDaemon. Nothing that runs later, such as a stored callback, may capture it.
  const InitParams& p;
  std::string api_base;
  std::string auth_base;
  base::Clock& clock;

  // Tags a service's log lines with its own component field, which tells apart services that share
  // one logger.
  logging::LoggerPtr Logger(std::string_view component) const { return p.logger->WithField("component", component); }
};

// The one HTTP client of every backend request: the backend's key pinned, its roots replaceable
// for tests, the requests spaced by one shared bucket.
httputil::ClientPtr NewBackendHTTP(const InitParams& p, base::Clock& clock) {
  // The CA file is set on a clone, so the default transport that others may use keeps its own
  // roots.
  auto base_transport = httputil::middleware::DefaultTransport()->Clone();
  if (!p.build.backend_ca_file.empty()) base_transport->CAFile = p.build.backend_ca_file;
  // The configured value is the time between refills, while the client wants a rate per second,
  // hence the inversion: 200ms is 0.2 seconds and gives 5 per second. The interval must be
  // positive, which LoadBuildValues enforces. When it is unset, the shared default rate applies.
  return httputil::middleware::NewSharedClient(
             {.digest = p.build.backend_key_digest,
              .logger = p.logger,
              .clock = &clock,
              .base = base_transport,
              .rate = p.build.backend_refill ? 1.0 / std::chrono::duration<double>(*p.build.backend_refill).count()
                                             : httputil::middleware::kSharedRate})
      .client;
}

// The backend's resources that the account and connection services below read.
base::Result<void> AddBackendClients(Services& d, const Wiring& w) {
  // Needs d.http, which InitDaemon sets first. The clients made here are thin layers over that one
  // HTTP client, so its pinning and request spacing hold for all of them.
  d.backend =
      api::client::New({.BaseAuthURL = w.auth_base, .BaseAPIURL = w.api_base},
                       {.auth = api::client::DefaultAuthExtensions(d.http, w.Logger("api"))}, d.http, w.Logger("api"));
  d.bundles = d.backend->GetServerManager();
  // The layers nest from the inside out: the remote makes the request, the next layer translates
  // its errors through errmap::ErrorCodes, and the retry wraps both. The retry therefore judges
  // translated errors, and swapping the two layers would change what it sees. The IP and
  // organisation settings clients are built the same way.
  d.user_api = api::client::user::NewRetry(
      api::client::user::NewErrorHandling(api::client::user::NewRemote(w.api_base, d.http, w.Logger("user_api")),
                                          errmap::ErrorCodes),
      api::httpext::DefaultRetry);
  auto dsp_api =
      api::client::dsp::NewClient(w.api_base, w.p.info.device_id, w.p.info.app_version, d.http, w.Logger("dsp_api"));
  // This is the one client here whose construction can fail, and the reason the function returns a
  // Result. The pointer is unpacked only after the check.
  if (!dsp_api) return base::Fail(dsp_api.error());
  d.dsp_api = *dsp_api;
  d.custom_dns_api = api::client::customdns::NewRemote(w.api_base, d.http, w.Logger("custom_dns_api"));
  d.ip_api = api::client::ip::NewRetry(
      api::client::ip::NewErrorHandling(api::client::ip::NewRemote(w.api_base, d.http, w.Logger("ipinsights_api")),
                                        errmap::ErrorCodes),
      api::httpext::DefaultRetry);
  d.org_settings_api = api::client::settings::NewTransform(api::client::settings::NewRetry(
      api::client::settings::NewErrorHandling(
          api::client::settings::NewRemote(w.api_base, d.http, w.Logger("org_settings_api")), errmap::ErrorCodes),
      api::httpext::DefaultRetry));
  d.tb_api = api::client::vizidororov::NewRemote(w.api_base, d.http, w.Logger("vizidororov_api"));
  d.renew_login = api::auth::NewRenew(w.auth_base, d.http, w.Logger("auth_api"));
  return {};
}

// The session, the app's version check and the renewal of what the backend hands out; the
// session and the renewal hold each other.
void AddAccountServices(Services& d, const Wiring& w) {
  auto& st = *d.storage;
  // The store is passed three times because it fills three separate roles in the session's
  // dependencies; the positions matter, as these initialisers carry no field names.
  d.sessions = std::make_shared<appsessions::Service>(
      appsessions::Dependencies{*d.state, *w.p.events, st, d.renew_login, w.Logger("sessions"), w.clock, &st, &st});

  d.app_versioning_api = api::client::appversioning::NewRemote(w.api_base, d.http, w.Logger("appversioning_api"));
  d.app_versioning = std::make_shared<appversioning::AppVersioning>(appversioning::Dependencies{
      *d.app_versioning_api, st, *d.sessions, w.Logger("appversioning"), std::string(core::BuildVersion()), w.clock});

  // The renewal needs the session by reference, so the session has to exist already. The link back
  // can only be made afterwards, by the setter below.
  d.renew = std::make_shared<renew::Service>(
      renew::Dependencies{*d.sessions, *d.state, *w.p.events, w.Logger("renew"), st, st, *d.user_api, *d.ip_api, st,
                          *d.org_settings_api, st, *d.bundles, *d.custom_dns_api, st, *d.tb_api, w.clock, &st});
  // A plain pointer, which does not keep the renewal alive; d.renew does. Until this call the
  // session has no renewal service to turn to, so nothing should use the session in between.
  d.sessions->SetRenewService(d.renew.get());
}

// The host as the services see it: its file system and the processes that start on it.
void AddSystem(Services& d, const Wiring& w) {
  d.root_fs = fs::DirFS("/");
  // Captures nothing on purpose of lifetime: the system may call the factory after InitDaemon has
  // returned, when the Wiring is gone. That is why it asks for base::SystemClock() itself instead
  // of using w.clock.
  sys::proctrace::ProcTraceFactory trace = [](const base::Context& ctx, sys::proctrace::ProcessCallback cb,
                                              std::shared_ptr<fs::FS> fsys,
                                              std::shared_ptr<sys::proclist::Interface> list,
                                              logging::LoggerPtr l) -> std::shared_ptr<sys::proctrace::ProcTraceIntf> {
    return std::make_shared<sys::proctrace::ProcTrace>(ctx, std::move(cb), std::move(fsys), std::move(list),
                                                       std::move(l), base::SystemClock());
  };
  d.system = sys::NewSystem(w.p.root, trace, w.p.events, d.root_fs, std::make_shared<sys::proclist::ProcList>(),
                            w.Logger("system"));
}

// Copies d.system, so AddSystem must have run or the kill switch would get an empty pointer. Its
// dependencies are shared pointers, and the one store fills six of its roles.
void AddKillSwitch(Services& d, const Wiring& w) {
  killswitch::Dependencies ks;
  ks.state = d.state;
  ks.events = w.p.events;
  ks.settings = d.storage;
  ks.org_settings = d.storage;
  ks.gateways = d.storage;
  ks.portal_visits = d.storage;
  ks.tb_store = d.storage;
  ks.users = d.storage;
  ks.system = d.system;
  ks.logger = w.Logger("killswitch");
  d.kill_switch = std::make_shared<killswitch::KillSwitch>(std::move(ks));
}

// The settings analytics, smart access and the tunnel keys, which the app core starts.
void AddDeviceServices(Services& d, const Wiring& w) {
  // The tunnel keys made below go on to both the application core and the executor, so this step
  // has to precede AddAppCore and AddExecutor.
  auto& st = *d.storage;
  d.settings_api =
      api::client::appsettings::NewRemote(w.api_base, w.p.info.device_id, d.http, w.Logger("settings_analytics_api"));
  d.settings_analytics = std::make_shared<appsettings::Analytics>(
      appsettings::Dependencies{*d.state, *d.settings_api, st, st, st, w.Logger("app settings analytics")});
  d.smart_access = api::client::smartaccess::NewRemote(w.api_base, w.p.info.device_id, d.http, w.Logger("ddns_api"));

  d.keys = std::make_shared<tarnwisp::Service>(*d.state, *d.sessions, st, *d.user_api, w.Logger("tarnwisp"));
}

// The stored expiry mended, the device posture service, then the application core over them all.
void AddAppCore(Services& d, const Wiring& w) {
  const InitParams& p = w.p;
  auto& st = *d.storage;
  // Runs before Bootstrap is given the store, so that the core starts from corrected values. A
  // failure is only logged and the start goes on; being logged out is an expected case and is
  // reported at debug level.
  if (auto r = app::ExpiresFix{}.BeforeLaunch(p.root, w.clock, st, st, st, st, st, st); !r) {
    // Logged out, nothing is cached to clamp: the clamp ends there, as it should.
    if (base::Is(r.error(), core::ErrNoAuthToken)) {
      p.logger->Info(logging::kDebug, r.error().Text());
    } else {
      p.logger->Error(r.error());
    }
  }

  // Reads the session and renewal from AddAccountServices and the file system from AddSystem. The
  // kernel and app versions may still be default values, since InspectSystem logs a version it
  // cannot parse and carries on.
  d.posture =
      std::make_shared<dsp::Service>(dsp::Dependencies{p.info.kernel_version, p.info.app_version, *d.root_fs, *d.state,
                                                       *d.sessions, *d.renew, st, d.dsp_api, w.Logger("dsp"), w.clock});

  // Each service is passed by dereferencing its pointer, so all of them must be set by now. This
  // is what forces the kill switch, the device services and the posture service to be built
  // earlier.
  d.app = app::Bootstrap(p.root, *d.state, *p.events, st, *d.sessions,
                         app::Options{.renew = *d.renew,
                                      .app_versioning = *d.app_versioning,
                                      .settings_analytics = *d.settings_analytics,
                                      .dsp = *d.posture,
                                      .kill_switch = *d.kill_switch,
                                      .tarnwisp = *d.keys,
                                      .logger = w.Logger("app"),
                                      .cycle_retry = kCycleRetry,
                                      .plugins = {},
                                      .clock = w.clock});
}

// The login, logout and two-factor calls the IPC services make on the user's behalf.
void AddLoginClients(Services& d, const Wiring& w) {
  // These clients talk to the authentication address; of the calls in this function only the
  // two-factor setup uses the API address. IPCDependencies later hands them to the IPC server, so
  // this must run before it.
  d.login_methods = api::auth::NewDefaultLoginMethods(
      w.auth_base,
      {"email_password", "2fa", "oauth_token_fetch", "google", "azure_ad", "one_login", "okta", "jumpcloud"}, d.http,
      w.Logger("auth_methods_api"));
  d.logout = api::logout::NewRemote(w.auth_base, d.http, w.Logger("logout_api"));
  d.two_factor_ops = api::auth::NewTwoFactorOperations(w.auth_base, d.http, w.Logger("2fa_opt_api"));
  d.two_factor_setup =
      api::client::user::NewTwoFactorSetupService(w.api_base, d.http, *d.state, *d.storage, w.Logger("2fa_api"));
}

// The executor that brings one connection up and down through the drivers, with the pickers it
// asks for the server, the protocol and the DNS.
void AddExecutor(Services& d, const Wiring& w) {
  namespace vpn = connectivity::vpn;
  auto& st = *d.storage;
  // The pickers are created before the executor because it is given references to them. They are
  // also declared above it in Services, so they are destroyed after it.
  d.server_picker = std::make_shared<vpn::ClosestServerPicker>(*d.state);
  d.protocol_picker = std::make_shared<vpn::AutoProtocolPicker>(st, st, *d.state, w.Logger("protocol_picker"));
  d.dns_picker = std::make_shared<vpn::ManualDNSPicker>(st, *d.renew, *d.state);
  // The same store serves as both the connection and the key store. The kill switch and tunnel
  // keys are the very objects the application core holds, so both sides act on shared state.
  d.executor = std::make_shared<vpn::VPN>(vpn::VPN::Dependencies{.state = *d.state,
                                                                 .events = *w.p.events,
                                                                 .registry = vpndri::GlobalRegistry(),
                                                                 .server_picker = *d.server_picker,
                                                                 .protocol_picker = *d.protocol_picker,
                                                                 .dns_picker = *d.dns_picker,
                                                                 .connections = st,
                                                                 .keys = st,
                                                                 .tarnwisp = *d.keys,
                                                                 .kill_switch = *d.kill_switch,
                                                                 .blackhole_ops = nullptr,
                                                                 .logger = w.Logger("vpn")});
}

// The supervisor that decides when to connect, with the network it watches and the gateways it
// picks from.
void AddSupervisor(Services& d, const Wiring& w) {
  auto& st = *d.storage;
  d.strategies = std::make_shared<connectivity::DefaultStrategyFactory>(*d.state, st, st, st, w.p.logger);
  d.gateway_picker =
      std::make_shared<connectivity::ClosestGatewayPicker>(*d.state, st, *d.renew, w.Logger("gateway_picker"), w.clock);
  // The options must be complete before net::Net is built from them two lines on. The state
  // pointer is borrowed from d.state, which is declared early and so destroyed late.
  d.net_options.extra_kinds = w.p.build.extra_link_kinds;
  d.net_options.state = d.state.get();
  d.net = std::make_shared<net::Net>(*w.p.events, w.Logger("net"), d.net_options);
  // The executor is plugged in as the connector: the supervisor decides, the executor carries out.
  // AddExecutor must therefore come first.
  d.supervisor = std::make_shared<connectivity::Service>(
      w.p.root, connectivity::Service::Dependencies{.state = *d.state,
                                                    .events = *w.p.events,
                                                    .connector = *d.executor,
                                                    .strategies = *d.strategies,
                                                    .gateway_picker = *d.gateway_picker,
                                                    .keys = st,
                                                    .net = *d.net,
                                                    .renew = *d.renew,
                                                    .logger = w.Logger("connectivity")});
}

// What the IPC server hands its services: every one above that a caller may reach.
rpc::Dependencies IPCDependencies(const Services& d, const Wiring& w) {
  // Copies shared pointers, so the server shares ownership of what it serves. A member not yet
  // filled would be copied as null and would stay null in the server, so this is called after the
  // supervisor, the last service it reads, has been wired.
  rpc::Dependencies deps;
  // UserAgent() is read once here, so InspectSystem, which sets it, must have run before
  // InitDaemon.
  deps.ClientInfo = {
      .UserAgent = api::httpext::UserAgent(), .DeviceID = w.p.info.device_id, .DeviceName = w.p.info.hostname};
  deps.Events = w.p.events;
  deps.Storage = {.Sessions = d.storage,
                  .Users = d.storage,
                  .Settings = d.storage,
                  .Gateways = d.storage,
                  .TrustedNetworks = d.storage,
                  .SmartAccess = d.storage,
                  .Credentials = d.storage};
  deps.Connector = d.supervisor;
  deps.State = d.state;
  deps.Net = std::make_shared<LocalNetworkOf>(d.net);
  deps.KillSwitch = d.kill_switch;
  deps.DSP = d.posture;
  deps.RenewService = d.renew;
  // The two-factor operations object fills two roles, sending the SMS and fetching the
  // second-factor login.
  deps.Login = {.Methods = d.login_methods,
                .Client = d.backend,
                .LogoutManager = d.logout,
                .SessionService = d.sessions,
                .UserApi = d.user_api,
                .SmsProducer = d.two_factor_ops,
                .TFAuthFetcher = d.two_factor_ops,
                .TwoFactorSetup = d.two_factor_setup};
  deps.AppVersioning = d.app_versioning;
  deps.DnsRegistration = d.smart_access;
  deps.SettingsAnalytics = d.settings_analytics;
  deps.Logger = w.Logger("ipc");
  return deps;
}

// Analytics and the connection log, which report to the backend what the services do.
void AddReporting(Services& d, const Wiring& w) {
  // Both reporters take the event bus, and Close stops them before the IPC server and the
  // connection services. The connection client retries but, unlike the user client, has no error
  // translation layer.
  const InitParams& p = w.p;
  auto sender = analytics::NewMetrivaneSender(p.build.analytics_url, d.http, w.Logger("analytics"));
  d.analytics = analytics::NewAnalytics(p.root, p.info.device_id, std::string(core::BuildVersion()), sender, *d.state,
                                        w.Logger("analytics"), p.events->SubscribeFunc());

  auto conn_client = activity::NewRetry(activity::NewRemote(w.api_base, d.http, w.Logger("connections_api")),
                                        api::httpext::DefaultRetry);
  d.activity = activity::NewLogger(p.root, p.info.device_id, p.info.hostname, *p.events, *d.storage, conn_client,
                                   w.Logger("activity_logger"));
}

// The push notifications, which act on the services above when the backend asks.
void AddPushNotifications(Services& d, const Wiring& w) {
  // Built last because it refers to services from several earlier steps; by then a push message
  // finds all of them in place. Close removes it first for the same reason.
  d.mqtt = std::make_unique<mqtt::Service>(w.p.root, mqtt::Service::Dependencies{.sessions = *d.sessions,
                                                                                 .renew = *d.renew,
                                                                                 .dsp = *d.posture,
                                                                                 .kill_switch = *d.kill_switch,
                                                                                 .state = *d.state,
                                                                                 .api_base_url = w.api_base,
                                                                                 .http_client = d.http,
                                                                                 .logger = w.Logger("mqtt")});
}

}  // namespace

// Raises the soft limit to the hard one, which needs no privilege, for the whole process. With a
// soft limit of 1024 and a hard limit of 4096 it returns was 1024 and now 4096. When the two are
// already equal nothing is set and both fields hold the same number.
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

// Installs a process-wide format for the library's log lines. The callback holds a share of the
// formatter, which therefore lives on after this function returns. Levels are converted by their
// numeric value, so inserting a level into only one of the two enumerations would mislabel lines.
void WriteLibraryLinesAsOurs(bool terminal) {
  auto formatter = std::make_shared<logging::LineFormatter>();
  formatter->Terminal = terminal;
  logging::stdlog::Settings::SetFormat([formatter](const base::Time& t, logging::stdlog::Level level,
                                                   std::string_view msg,
                                                   const std::map<std::string, std::string>& fields) {
    // The two scales name the same levels in the same order.
    return formatter->Format(logging::Entry{.severity = static_cast<logging::Severity>(level),
                                            .time = t,
                                            .message = std::string(msg),
                                            .fields = fields,
                                            .elapsed = logging::SinceStart()});
  });
}

// Starts from the values compiled in, then lets environment variables that are not empty replace
// them. A malformed refill interval or digest fails the call instead of falling back to the
// built-in value.
base::Result<BuildValues> LoadBuildValues() {
  BuildValues b;
  b.analytics_url = std::string(analytics::kCollectorURL);
  b.bugsnag_key = SF_BUGSNAG_API_KEY;
  std::string digest = SF_BACKEND_KEY_DIGEST;
  if (auto pin = Env("SKYFARROW_BACKEND_PIN"); !pin.empty()) digest = pin;
  b.backend_ca_file = Env("SKYFARROW_BACKEND_CA");
  if (auto url = Env("SKYFARROW_ANALYTICS_URL"); !url.empty()) b.analytics_url = url;
  std::string kinds = Env("SKYFARROW_LINK_KINDS");
  // Splits on commas and drops empty pieces. In "tun,,wg" the first comma is at 3 and "tun" is
  // kept; from 4 the next comma is at 4, so nothing is added; from 5 there is no comma, min turns
  // npos into the size 7, and "wg" is kept. Spaces are not trimmed, so " wg" would be a different
  // kind.
  for (size_t at = 0; at < kinds.size();) {
    size_t comma = std::min(kinds.find(',', at), kinds.size());
    if (comma > at) b.extra_link_kinds.insert(kinds.substr(at, comma - at));
    at = comma + 1;
  }
  // Zero and negative durations are refused because NewBackendHTTP divides by this value to get
  // the request rate.
  if (auto refill = Env("SKYFARROW_BACKEND_REFILL"); !refill.empty()) {
    auto every = base::ParseDuration(refill);
    if (!every || every->count() <= 0)
      return base::Fail(
          base::Errorf("SKYFARROW_BACKEND_REFILL: want a positive duration such as \"200ms\", not \"{}\"", refill));
    b.backend_refill = *every;
  }
  // Only the digest finally chosen is parsed, so a bad compiled-in value goes unnoticed while the
  // variable replaces it.
  auto parsed = ParseDigest(digest);
  if (!parsed) return base::Fail(parsed.error());
  b.backend_key_digest = *parsed;
  return b;
}

// Two measures, because a zero size limit alone does not stop a dump that the kernel pipes to a
// handler program; a process that is not dumpable produces none. The second also restricts other
// processes' access through ptrace and /proc. Setting the hard limit to zero too keeps an
// unprivileged process from raising it again. If prctl fails, the limit stays lowered.
base::Result<void> KeepOutOfCoreDumps() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return base::Fail(base::ErrnoError(errno, "setrlimit RLIMIT_CORE"));
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return base::Fail(base::ErrnoError(errno, "prctl PR_SET_DUMPABLE"));
  return {};
}

// Never fails as a whole: a lookup that goes wrong is logged and leaves its field at the default,
// so callers must cope with an empty device id or host name.
SystemInfo InspectSystem(const logging::LoggerPtr& logger) {
  SystemInfo info;
  if (auto id = util::HashedMachineID(); id) info.device_id = *id;
  else logger->Error(base::Errorf("machine id: {}", id.error().Text()));
  auto root = fs::DirFS("/");
  std::string distro_id;
  if (auto d = sys::DistroID(*root); d) distro_id = *d;
  else logger->Error(base::Errorf("distro id: {}", d.error().Text()));
  std::string kernel;
  // Takes the distribution id found above, so the order matters. If that lookup failed, the kernel
  // version is still tried, with an empty id.
  if (auto k = sys::KernelVersion(*root, distro_id); k) kernel = *k;
  else logger->Error(base::Errorf("kernel version: {}", k.error().Text()));
  // The buffer is zeroed and one byte is held back from gethostname, so the name stays terminated
  // even if it is cut short.
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) == 0) info.hostname = host;
  else logger->Error(base::Errorf("hostname: {}", base::ErrnoError(errno, "gethostname").Text()));
  info.distro = util::DistroVersion();
  if (auto v = core::ParseVersion(kernel)) info.kernel_version = *v;
  else logger->Error(base::NewError("failed to parse kernel version"));
  if (auto v = core::ParseVersion(core::BuildVersion())) info.app_version = *v;
  else logger->Error(base::NewError("failed to parse app version"));
  // Sets a global that requests and IPCDependencies read later, which is why it waits until
  // distribution and app version are known.
  api::httpext::SetUserAgent(info.distro, info.app_version);
  return info;
}

// Returns either a fully wired daemon or an error, never a partly built one. The Add calls below
// must keep their order, because each dereferences or copies members set before it.
base::Result<std::unique_ptr<Daemon>> InitDaemon(const InitParams& p) {
  const auto& cfg = configs::Config();
  const Wiring w{
      .p = p, .api_base = cfg.API.BaseAPIURL, .auth_base = cfg.API.BaseAuthURL, .clock = base::SystemClock()};
  auto d = std::make_unique<Services>();

  if (auto r = CheckURL(w.auth_base); !r) return base::Fail(r.error());
  // Who owns the resolver is settled once, before any service may set DNS.
  dns::autodetect::Init();
  d->http = NewBackendHTTP(p, w.clock);

  // The socket first: clients that come during the start wait in its backlog instead of finding
  // no socket and backing off, and the store's key derivation (tens of milliseconds) no longer
  // delays it.
  auto listener = NewListener(p.options);
  if (!listener) return base::Fail(listener.error());

  auto opened = store::OpenDaemonStore(
      {.path = cfg.Storage.CustomPath, .disable_encryption = cfg.Storage.DisableEncryption}, p.logger, w.clock);
  if (!opened) return base::Fail(opened.error());
  d->storage = std::move(*opened);
  // From here on a failed return, or an exception, closes the store. Earlier returns need no guard
  // because the store was not open yet.
  CloseStore close_store{d.get()};
  d->state = std::make_shared<core::data::State>();

  if (auto r = AddBackendClients(*d, w); !r) return base::Fail(r.error());
  AddAccountServices(*d, w);
  AddSystem(*d, w);
  AddKillSwitch(*d, w);
  AddDeviceServices(*d, w);
  AddAppCore(*d, w);
  AddLoginClients(*d, w);
  AddExecutor(*d, w);
  AddSupervisor(*d, w);
  // The listener is moved in, so it is empty afterwards; the server owns the socket from now on.
  d->rpc_server = rpc::NewServer(p.root, std::move(*listener), IPCDependencies(*d, w));
  AddReporting(*d, w);
  AddPushNotifications(*d, w);

  // Disarms the guard before the object is handed over. Without this the store would be closed on
  // the way out of a successful start, under services that are about to use it.
  close_store.d = nullptr;
  return std::unique_ptr<Daemon>(std::move(d));
}

}  // namespace daemonmain
