#include "api/client/dsp/dsp.h"

#include "api/httpext/json.h"
#include "log/level_logger.h"

namespace api::client::dsp {
namespace {

struct StringCriterion {
  core::DSPStringCriterion c;
  base::Result<void> FromJSON(const httpext::Json& v) {
    return httpext::Fields(v).Read("identifier", c.Identifier).Read("criteria", c.Criteria).Done();
  }
};

struct Identified {
  std::string identifier;
  base::Result<void> FromJSON(const httpext::Json& v) {
    return httpext::Fields(v).Read("identifier", identifier).Done();
  }
};

struct Criteria {
  std::vector<StringCriterion> strings;
  std::vector<Identified> versions;
  std::vector<Identified> bools;
  base::Result<void> FromJSON(const httpext::Json& v) {
    return httpext::Fields(v)
        .Read("string_criteria", strings)
        .Read("version_criteria", versions)
        .Read("boolean_criteria", bools)
        .Done();
  }
};

struct Status {
  std::string status;
  base::Result<void> FromJSON(const httpext::Json& v) { return httpext::Fields(v).Read("status", status).Done(); }
};

std::string Member(httpext::ObjectWriter w) {
  std::string s = w.String();
  s.pop_back();
  return s;
}

template <typename T, typename F>
std::string List(const std::vector<T>& items, F&& one) {
  std::string out = "[";
  for (const auto& i : items) {
    if (out.size() > 1) out += ',';
    out += one(i);
  }
  return out + "]";
}

class client final : public Client {
 public:
  client(common::Endpoint ep, std::string device_id, core::Version app_version)
      : ep_(std::move(ep)), device_id_(std::move(device_id)), app_version_(std::move(app_version)) {}

  base::Result<void> CheckCompliance(const base::Context& ctx) override {
    return Verdict(ctx, "GET", "/v1/device-security-posture/devices/" + httpext::PathEscape(device_id_) + "/compliance",
                   {});
  }

  base::Result<core::DSPProfile> DSPProfile(const base::Context& ctx, const std::string& user) override {
    auto req = httpext::NewRequestWithContextAndHeaders(ctx, "GET",
                                                        ep_.url + "/v1/device-security-posture/platforms/linux/rules");
    if (!req) return base::Fail(req.error());
    if (user.empty()) return base::Fail(common::ErrUserIDNotSet);
    Criteria body;
    auto o = common::SendInto(ep_, *req, common::AccessToken(ctx).value_or(""), body);
    if (!o.ok()) return base::Fail(o.err);
    core::DSPProfile p;
    p.UserID = user;
    p.ExpiresAt = common::AnswerExpiry(ep_, *o.header);
    // Only which rules apply comes from the backend; the device supplies every value.
    for (auto& s : body.strings) p.StringCriteria.push_back({s.c.Identifier, s.c.Criteria, false});
    for (auto& v : body.versions) p.VersionCriteria.push_back({v.identifier, core::Version{}});
    for (auto& b : body.bools) p.BoolCriteria.push_back({b.identifier, false});
    return p;
  }

  base::Result<void> Evaluate(const base::Context& ctx, const core::DSPProfile& profile) override {
    return Verdict(ctx, "POST", "/v2/device-security-posture/device/evaluate",
                   EvaluationBody(device_id_, app_version_, profile));
  }

 private:
  base::Result<void> Verdict(const base::Context& ctx, std::string_view method, const std::string& path,
                             std::string body) {
    auto req = httpext::NewRequestWithContextAndHeaders(ctx, method, ep_.url + path, std::move(body));
    if (!req) return base::Fail(req.error());
    Status answer;
    auto o = common::SendInto(ep_, *req, common::AccessToken(ctx).value_or(""), answer);
    if (!o.ok()) return base::Fail(o.err);
    if (answer.status == "block") return base::Fail(ErrDeviceBlocked);
    return {};
  }

  common::Endpoint ep_;
  std::string device_id_;
  core::Version app_version_;
};

}  // namespace

bool disabled(const base::Error& err) {
  if (common::Is4xx(err)) return true;
  const auto* remote = base::As<errmap::RemoteError>(err);
  return remote != nullptr && remote->Code == kNoRules;
}

std::string EvaluationBody(const std::string& device_id, const core::Version& app_version,
                           const core::DSPProfile& profile) {
  httpext::ObjectWriter w;
  w.Add("device_identifier", device_id)
      .Add("skyfarrow_version", app_version.MajorMinorPatch())
      .Add("platform_identifier", "linux");
  if (!profile.StringCriteria.empty()) {
    w.AddRaw("string_criteria", List(profile.StringCriteria, [](const core::DSPStringCriterion& c) {
               httpext::ObjectWriter o;
               o.Add("identifier", c.Identifier);
               if (c.Criteria) o.Add("criteria", *c.Criteria);
               o.Add("value", c.Value);
               return Member(o);
             }));
  }
  if (!profile.VersionCriteria.empty()) {
    w.AddRaw("version_criteria", List(profile.VersionCriteria, [](const core::DSPVersionCriterion& c) {
               httpext::ObjectWriter v;
               v.Add("major", static_cast<int64_t>(c.Value.Major));
               if (c.Value.Minor) v.Add("minor", static_cast<int64_t>(*c.Value.Minor));
               if (c.Value.Patch) v.Add("patch", static_cast<int64_t>(*c.Value.Patch));
               return Member(httpext::ObjectWriter().Add("identifier", c.Identifier).AddRaw("value", Member(v)));
             }));
  }
  if (!profile.BoolCriteria.empty()) {
    w.AddRaw("boolean_criteria", List(profile.BoolCriteria, [](const core::DSPBoolCriterion& c) {
               return Member(httpext::ObjectWriter().Add("identifier", c.Identifier).Add("value", c.Value));
             }));
  }
  return w.String();
}

base::Result<core::DSPProfile> Retry::DSPProfile(const base::Context& ctx, const std::string& user) {
  std::optional<base::Result<core::DSPProfile>> last;
  retry_.Try(
      ctx,
      [&](const base::Context& c) {
        last.emplace(inner_->DSPProfile(c, user));
        return last->has_value() || disabled(last->error());
      },
      clock_);
  if (!*last && disabled(last->error())) {
    core::DSPProfile empty;
    empty.UserID = user;
    return empty;
  }
  return std::move(*last);
}

base::Result<ClientPtr> NewClient(std::string base_url, std::string device_id, core::Version app_version,
                                  httputil::ClientPtr client, logging::LoggerPtr logger, base::Clock* clock) {
  if (!client) return base::Fail(ErrNoHTTPClient);
  return ClientPtr(std::make_shared<class client>(
      common::MakeEndpoint(std::move(base_url), std::move(client), std::move(logger), clock), std::move(device_id),
      std::move(app_version)));
}

}  // namespace api::client::dsp
