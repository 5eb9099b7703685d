/*
 * Downloads the posture rules, posts the filled-in ones for evaluation and asks for the stored
 * verdict. The small structs at the top decode answers; client maps them into core types, and its
 * two verdict calls share Verdict. Retry wraps the rules download alone and uses disabled twice,
 * as its stop condition and as its test for returning an empty profile.
 */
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

// Only the identifier is read; a value in the answer is ignored, since DSPProfile clears the
// values anyway.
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

// String() ends the object with a newline, which suits a whole body but not an object nested in
// another, so the last character is cut off here. Callers get text to embed through AddRaw or
// List.
std::string Member(httpext::ObjectWriter w) {
  std::string s = w.String();
  s.pop_back();
  return s;
}

template <typename T, typename F>
std::string List(const std::vector<T>& items, F&& one) {
  std::string out = "[";
  for (const auto& i : items) {
    // The opening bracket is already in out, so a size above 1 means an item was written: no comma
    // goes before the first, and an empty vector gives "[]".
    if (out.size() > 1) out += ',';
    out += one(i);
  }
  return out + "]";
}

// Every request carries the context's access token, or an empty one.
class client final : public common::Remote<Client> {
 public:
  client(common::Endpoint ep, std::string device_id, core::Version app_version)
      : common::Remote<Client>(std::move(ep)), device_id_(std::move(device_id)), app_version_(std::move(app_version)) {}

  base::Result<void> CheckCompliance(const base::Context& ctx) override {
    return Verdict(ctx, "GET", "/v1/device-security-posture/devices/" + httpext::PathEscape(device_id_) + "/compliance",
                   {});
  }

  base::Result<core::DSPProfile> DSPProfile(const base::Context& ctx, const std::string& user) override {
    Criteria body;
    // The user is not sent, only required to be non-empty and copied into the profile. Since
    // kTokenOrEmpty does not fail on a missing token, an empty user is reported even without a
    // session.
    auto header = resource_.Fetch(ctx,
                                  {.path = "/v1/device-security-posture/platforms/linux/rules",
                                   .auth = common::Auth::kTokenOrEmpty,
                                   .refusal = user.empty() ? common::ErrUserIDNotSet : base::Error()},
                                  body);
    if (!header) return base::Fail(header.error());
    core::DSPProfile p;
    p.UserID = user;
    p.ExpiresAt = resource_.Expiry(*header);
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
  base::Result<void> Verdict(const base::Context& ctx, std::string_view method, std::string path, std::string body) {
    Status answer;
    auto header = resource_.Fetch(
        ctx, {.method = method, .path = std::move(path), .body = std::move(body), .auth = common::Auth::kTokenOrEmpty},
        answer);
    if (!header) return base::Fail(header.error());
    // Only the exact word "block" gives this error; an answer with another status, or with none,
    // counts as success.
    if (answer.status == "block") return base::Fail(ErrDeviceBlocked);
    return {};
  }

  std::string device_id_;
  core::Version app_version_;
};

}  // namespace

bool disabled(const base::Error& err) {
  // A 4xx that carries an error code arrives as a RemoteError and is not matched by Is4xx, so a
  // 400 with code 1002 is retried while a bare 404 is not.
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
  // A list without criteria leaves its key out of the body rather than sending an empty array.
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
               // An absent part is left out and a zero one is kept: 6.1 gives major 6 and minor 1
               // with no patch, 12.2.0 gives a patch of 0.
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
  auto last = rule_.Until<base::Result<core::DSPProfile>>(
      ctx, disabled, [&](const base::Context& c) { return inner_->DSPProfile(c, user); });
  // Until returns an error both when disabled stopped it and when the attempts ran out, so the
  // error is tested again. A 404 gives a profile holding only the user, with a zero expiry; a 500
  // goes back as the error.
  if (!last && disabled(last.error())) {
    core::DSPProfile empty;
    empty.UserID = user;
    return empty;
  }
  return last;
}

base::Result<ClientPtr> NewClient(std::string base_url, std::string device_id, core::Version app_version,
                                  httputil::ClientPtr client, logging::LoggerPtr logger, base::Clock* clock) {
  if (!client) return base::Fail(ErrNoHTTPClient);
  // The parameter client hides the type of the same name, so "class client" is needed to name the
  // type.
  return ClientPtr(std::make_shared<class client>(
      common::MakeEndpoint(std::move(base_url), std::move(client), std::move(logger), clock), std::move(device_id),
      std::move(app_version)));
}

}  // namespace api::client::dsp
