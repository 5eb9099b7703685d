/*
 * Fetches the organisation's settings and turns them into core::OrgSettings for one user. Remote
 * decodes the answer, with each value brought to text, and adds one expiry for the whole list.
 * Transform calls the manager below it, drops blank entries and copies that expiry onto each
 * setting it keeps.
 */
#include "api/client/settings/settings.h"

#include "api/httpext/json.h"
#include "core/errors.h"
#include "core/types.h"

namespace api::client::settings {
namespace {

// "value" is a text, a boolean or null; anything else fails the whole answer.
struct SettingValue {
  std::string text;
  base::Result<void> FromJSON(const httpext::Json& v) {
    if (v.is_string()) {
      text = v.get<std::string>();
    } else if (v.is_boolean()) {
      // A boolean true becomes the text "true", so later code handles one kind of value; a number
      // such as 5 ends in the error below.
      text = v.get<bool>() ? "true" : "false";
    } else if (v.is_null()) {
      text.clear();
    } else {
      return base::Fail(ErrUnknownType);
    }
    return {};
  }
};

struct SettingBody {
  Setting s;
  // Read, so that a wrongly typed "type" is an error, but not passed on.
  std::string type;
  base::Result<void> FromJSON(const httpext::Json& v) {
    SettingValue value;
    // null never reaches a reader of its own, and it means the empty text anyway.
    auto r = httpext::Fields(v)
                 .Read("identifier", s.Identifier)
                 .Read("type", type)
                 .Read("group", s.Group)
                 .Read("description", s.Description)
                 .Read("value", value)
                 .Done();
    s.Value = value.text;
    // Replaces whatever the field reader wrapped around the error with the plain ErrUnknownType.
    // Other errors keep their details.
    if (!r && base::Is(r.error(), ErrUnknownType)) return base::Fail(ErrUnknownType);
    return r;
  }
};

}  // namespace

base::Result<SettingsAnswer> Remote::Settings(const base::Context& ctx) {
  std::vector<SettingBody> body;
  // Empty options: the treatment of 4xx answers is left to Transform, which applies NoAuthOn4xx to
  // the error it gets from below.
  auto header = resource_.Fetch(ctx, {}, body);
  if (!header) return base::Fail(header.error());
  SettingsAnswer out;
  out.settings.reserve(body.size());
  for (auto& b : body) out.settings.push_back(std::move(b.s));
  out.expires = resource_.Expiry(*header);
  return out;
}

base::Result<std::vector<core::OrgSetting>> Transform::Settings(const base::Context& ctx) {
  auto r = inner_->Settings(ctx);
  if (!r) return base::Fail(common::NoAuthOn4xx(r.error()));
  std::vector<core::OrgSetting> out;
  for (const auto& s : r->settings) {
    // Skips an entry only when all four texts are empty, as for {} or one with just a "type". An
    // identifier with an empty value is kept.
    if (s.Identifier.empty() && s.Group.empty() && s.Description.empty() && s.Value.empty()) continue;
    core::OrgSetting o;
    o.Identifier = s.Identifier;
    o.Value = s.Value;
    o.Group = s.Group;
    o.Description = s.Description;
    o.ExpiresAt = r->expires;
    out.push_back(std::move(o));
  }
  return out;
}

base::Result<core::OrgSettings> Transform::GetOrgSettingsByUser(const base::Context& ctx, const std::string& user) {
  // The user travels in the context, under the key that the layers below can look up, and replaces
  // a user already set there.
  auto r = Settings(base::WithValue(ctx, core::KeyUserID, user));
  if (!r) return base::Fail(r.error());
  core::OrgSettings out;
  out.UserID = user;
  out.Settings = std::move(*r);
  return out;
}

std::shared_ptr<Remote> NewRemote(std::string base_url, httputil::ClientPtr client, logging::LoggerPtr logger,
                                  base::Clock* clock) {
  return std::make_shared<Remote>(
      common::MakeEndpoint(base_url + "/v1/settings", std::move(client), std::move(logger), clock));
}
std::shared_ptr<ErrorHandling> NewErrorHandling(ManagerPtr inner, errmap::ErrorMap err_map) {
  return std::make_shared<ErrorHandling>(std::move(inner), std::move(err_map));
}
std::shared_ptr<Retry> NewRetry(ManagerPtr inner, httpext::Retry retry, base::Clock& clock) {
  return std::make_shared<Retry>(std::move(inner), std::move(retry), clock);
}
std::shared_ptr<Transform> NewTransform(ManagerPtr inner) { return std::make_shared<Transform>(std::move(inner)); }

}  // namespace api::client::settings
