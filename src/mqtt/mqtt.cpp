#include "mqtt/mqtt.h"

#include <algorithm>
#include <set>

#include "api/auth/auth.h"
#include "core/errors.h"
#include "api/client/common/common.h"
#include "errmap/errors.h"
#include "api/httpext/httpext.h"
#include "api/httpext/json.h"
#include "base/runtime.h"
#include "base/scope_guard.h"
#include "base/secret.h"
#include "util/util.h"

namespace mqtt {

namespace httpext = api::httpext;

using namespace std::chrono_literals;

const base::Error ErrPublishTimeout = base::NewError("MQTT timeout");

namespace {

constexpr base::Duration kFirstWait = 10s;
constexpr base::Duration kMaxWait = 60s;
constexpr base::Duration kFreshClientAge = 600s;
constexpr base::Duration kWatchInterval = 10s;
constexpr base::Duration kMessageDeadline = 60s;
constexpr base::Duration kFetchDeadline = 120s;

// The token endpoint's answer; a non-zero "code" is its refusal.
class TokenAnswer final : public httpext::Error {
 public:
  ~TokenAnswer() override { base::WipeString(details.password); }
  base::Result<void> FromJSON(const httpext::Json& v) override {
    return httpext::Fields(v)
        .Read("username", details.username)
        .Read("password", details.password)
        .Read("endpoint", details.endpoint)
        .Read("code", code)
        .Read("error", message)
        .Done();
  }
  base::Error Err() const override { return errmap::Response{code, message}.Err(); }
  Details details;
  int64_t code = 0;
  std::string message;
};

const std::set<std::string> kLogoutTypes = {"olmavex_teams.member.logout", "olmavex_teams.member.removed",
                                            "olmavex_teams.member.suspended", "olmavex_teams.member.deactivated"};
const std::set<std::string> kGatewayTypes = {
    "olmavex_teams.gateway.created",         "olmavex_teams.gateway.removed",
    "olmavex_teams.gateway.updated",         "olmavex_teams.server.created",
    "olmavex_teams.server.removed",          "olmavex_teams.server.updated",
    "olmavex_teams.server.activated",        "olmavex_teams.server.gateway_attached",
    "olmavex_teams.server.gateway_detached", "olmavex_teams.team.gateway_attached",
    "olmavex_teams.team.gateway_detached",   "olmavex_teams.team.member_attached",
    "olmavex_teams.team.member_detached"};
const std::set<std::string> kSubscriptionTypes = {
    "olmavex_teams.subscription.created", "olmavex_teams.subscription.renewed", "olmavex_teams.subscription.updated"};

// Reads a text at a path of object keys; absent or another type gives "".
std::string TextAt(const httpext::Json& j, std::initializer_list<const char*> path) {
  const httpext::Json* cur = &j;
  for (const char* key : path) {
    if (!cur->is_object()) return {};
    auto it = cur->find(key);
    if (it == cur->end()) return {};
    cur = &*it;
  }
  return cur->is_string() ? cur->get<std::string>() : std::string();
}

}  // namespace

const std::vector<std::string>& Topics() {
  static const std::vector<std::string> topics = {"gateway_events",      "server_events",   "team_gateway_events",
                                                  "subscription_events", "member_events",   "team_member_events",
                                                  "dns_events",          "settings_events", "dsp_events"};
  return topics;
}

std::string ClientID(const std::string& machine_id, const std::string& user_id) {
  std::string id =
      machine_id.empty() ? util::DeriveUserUniqueID({user_id}) : util::DeriveUserUniqueID({machine_id, user_id});
  return id.substr(0, 20);
}

base::Result<Details> TokenClient::FetchDetails(const base::Context& ctx, const std::string& client_id) const {
  std::string body = httpext::ObjectWriter().Add("app_user_uid", client_id).Add("platform_id", "500").String();
  auto req = httpext::NewRequestWithContextAndHeaders(ctx, "POST", url_, std::move(body));
  if (!req) return base::Fail(req.error());
  auto token = api::client::common::AccessToken(ctx);
  if (!token) return base::Fail(core::ErrNoAuthToken);
  api::client::common::SetTokenAuth(*req, *token);
  TokenAnswer answer;
  httpext::Into<TokenAnswer> into(answer);
  TokenAnswer err_body;
  auto o = httpext::DoRequest(*client_, *logger_, *req, err_body, &into);
  if (!o.ok()) return base::Fail(o.err);
  return answer.details;
}

Service::Service(const base::Context& root, Dependencies deps)
    : root_(root),
      d_(std::move(deps)),
      logger_(d_.logger ? d_.logger : logging::Nop()),
      api_(d_.api_base_url, d_.http_client, logger_) {
  if (!d_.brokers) d_.brokers = PahoBrokers();
  if (!d_.machine_id) d_.machine_id = [] { return util::MachineID(util::DefaultMachineIDPaths()); };
  keeper_ = std::thread([this] { Run(); });
}

Service::~Service() {
  if (keeper_.joinable()) keeper_.join();
  tasks_.Wait();
}

void Service::Run() {
  auto log = logger_->WithField("procedure", "maintain_connection");
  base::Duration wait = kFirstWait;
  std::optional<base::Time> last_client;
  while (!root_.Done()) {
    while (d_.state.LoginStatus() != core::LoginStatus::kLoggedIn) {
      if (!d_.clock.Sleep(root_, 10s)) return;
    }
    if (!last_client || d_.clock.Since(*last_client) > kFreshClientAge) wait = kFirstWait;
    wait = std::min(wait, kMaxWait);
    if (!d_.clock.Sleep(root_, wait)) return;
    wait *= 2;

    auto ctx = d_.sessions.PopulateContext(root_);
    if (!ctx) {
      log->Error(ctx.error());
      continue;
    }
    auto machine = d_.machine_id();
    const std::string client_id = ClientID(machine ? *machine : std::string(), d_.state.User().Identifier);
    auto details = api_.FetchDetails(*ctx, client_id);
    if (!details) {
      log->Error(details.error());
      continue;
    }
    // The State keeps its record; the copies made on the way there and to the broker are wiped
    // when this round ends.
    base::ScopeGuard wipe_details([&] { base::WipeString(details->password); });
    {
      core::MQTTDetails record{details->username, details->password, details->endpoint, {}};
      d_.state.SetMQTTDetails(record);
      base::WipeString(record.Password);
    }

    BrokerOptions opts;
    opts.endpoint = details->endpoint;
    opts.client_id = client_id;
    opts.username = details->username;
    opts.password = details->password;
    opts.ca_file = d_.ca_file;
    opts.on_message = [this](Broker& b, const std::string&, const std::string& payload) { HandleMessage(b, payload); };
    auto broker = d_.brokers(opts);
    base::WipeString(opts.password);
    if (!broker) {
      log->Error(broker.error());
      continue;
    }
    last_client = d_.clock.Now();
    if (auto r = (*broker)->Connect(); !r) {
      log->Error(r.error());
      continue;
    }
    const core::VPNStatus s0 = d_.state.VPNStatus();
    logger_->WithField("vpnStatus", static_cast<int64_t>(s0))->Info(logging::kDebug, "connected");
    if (auto r = (*broker)->Subscribe(Topics()); !r) {
      log->Error(r.error());
    } else {
      for (;;) {
        if (!d_.clock.Sleep(root_, kWatchInterval)) break;
        if (d_.state.LoginStatus() == core::LoginStatus::kNotLoggedIn) {
          logger_->Info(logging::kDebug, "not logged in");
          break;
        }
        if (d_.state.VPNStatus() != s0) {
          logger_->Info(logging::kDebug, "vpn status changed");
          break;
        }
        if (!(*broker)->IsConnected()) {
          logger_->Info(logging::kDebug, "not connected");
          break;
        }
      }
    }
    if ((*broker)->IsConnected()) {
      (*broker)->Disconnect(5000ms);
      logger_->Info(logging::kDebug, "disconnected");
    }
  }
}

base::Result<Notification> DecodeNotification(std::string_view payload) {
  if (payload.size() > kMaxPayload) return base::Fail(base::Errorf("message of {} bytes refused", payload.size()));
  auto j = httpext::Parse(payload);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail(base::NewError("notification is not a JSON object"));
  return Notification{.type = TextAt(*j, {"message", "data", "event", "type"}),
                      .message_id = TextAt(*j, {"message", "data", "metadata", "message_id"}),
                      .target_uid = TextAt(*j, {"message", "data", "metadata", "target_uid"})};
}

void Service::HandleMessage(Broker& broker, const std::string& payload) {
  auto log = logger_->WithField("procedure", "message_handler");
  auto n = DecodeNotification(payload);
  if (!n) {
    log->Error(n.error());
    return;
  }
  log->WithField("type", n->type)
      ->WithField("message_id", n->message_id)
      ->WithField("target_uid", n->target_uid)
      ->Info(logging::kTrace, "notification");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kMessageDeadline);
  Dispatch(ctx, n->type);
  Confirm(broker, n->message_id);
  cancel();
}

void Service::Confirm(Broker& broker, const std::string& message_id) {
  auto log = logger_->WithField("procedure", "confirm_delivery");
  std::string body = httpext::ObjectWriter().Add("message_id", message_id).String();
  if (!body.empty() && body.back() == '\n') body.pop_back();
  log->WithField("message_id", message_id)->Info(logging::kTrace, "sending confirmation");
  auto r = broker.Publish(kDeliveredTopic, body, 10s);
  if (!r) log->Error(r.error());
}

void Service::Spawn(std::function<void(const base::Context&)> fn) {
  tasks_.Add();
  base::DefaultRuntime().Post([this, fn = std::move(fn)] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kFetchDeadline);
    fn(ctx);
    cancel();
    tasks_.Done();
  });
}

void Service::Dispatch(const base::Context& msg_ctx, const std::string& type) {
  auto log = logger_->WithField("procedure", "handle_notification");
  auto fetch = [&](const char* resource, auto&& call) {
    auto [ctx, cancel] = base::WithTimeout(msg_ctx, kFetchDeadline);
    auto r = call(ctx);
    cancel();
    if (!r) log->WithField("resource", resource)->Error(r.error());
  };
  auto gateways = [&] {
    log->Info(logging::kDebug, "update gateways");
    fetch("gateways", [&](const base::Context& c) { return d_.renew.FetchGateways(c, {.force = true}); });
  };
  if (kLogoutTypes.contains(type)) {
    d_.sessions.ForceLogout(msg_ctx);
    if (d_.dsp.Enabled() && d_.dsp.Compliant() == false) {
      log->Info(logging::kInfo, "user was logged out, because device is blocked");
    }
  } else if (type == "olmavex_teams.setting.saved") {
    Spawn([this, log](const base::Context& ctx) {
      core::OrgSettings settings;
      if (auto s = d_.renew.FetchOrgSettings(ctx, {.force = true}); s) {
        settings = *s;
      } else {
        log->WithField("resource", "org_settings")->Error(s.error());
      }
      if (auto r = d_.kill_switch.OnDataUpdate(ctx); !r) log->Error(r.error());
      d_.dsp.AfterSettingChange(ctx, settings);
    });
  } else if (kGatewayTypes.contains(type)) {
    gateways();
  } else if (type == "olmavex_teams.member.activated") {
    gateways();
    log->Info(logging::kDebug, "update services");
    fetch("services", [&](const base::Context& c) { return d_.renew.FetchUserServices(c, {.force = true}); });
  } else if (kSubscriptionTypes.contains(type)) {
    log->Info(logging::kDebug, "update services");
    fetch("user_services", [&](const base::Context& c) { return d_.renew.FetchUserServices(c, {.force = true}); });
  } else if (type == "olmavex_teams.dns_server.updated") {
    log->Info(logging::kDebug, "update TB servers");
    fetch("tb_servers", [&](const base::Context& c) { return d_.renew.FetchTBServers(c, {.force = true}); });
  } else if (type == "olmavex_teams.member.service_credentials_changed") {
    log->Info(logging::kDebug, "update VPN credentials");
    fetch("user_credentials",
          [&](const base::Context& c) { return d_.renew.FetchUserCredentials(c, {.force = true}); });
  } else if (type == "olmavex_teams.device_security_posture.rules.updated") {
    Spawn([this](const base::Context& ctx) { d_.dsp.AfterRulesChange(ctx); });
  } else if (type == "olmavex_teams.device_security_posture.device.confirmed") {
    Spawn([this](const base::Context& ctx) { d_.dsp.AfterDeviceIsConfirmed(ctx); });
  } else {
    log->Error(base::Errorf("unknown notification: {}", type));
  }
}

}  // namespace mqtt
