#include "api/client/user/user.h"

#include "api/httpext/json.h"
#include "core/errors.h"
#include "errmap/errmap.h"

namespace api::client::user {
namespace {

struct UserBody {
  std::string name, email, identifier;
  bool show_tos = false;
  base::Result<void> FromJSON(const httpext::Json& v) {
    return httpext::Fields(v)
        .Read("name", name)
        .Read("email", email)
        .Read("identifier", identifier)
        .Read("show_tos", show_tos)
        .Done();
  }
};

struct ServiceName {
  std::string name, identifier;
  base::Result<void> FromJSON(const httpext::Json& v) {
    return httpext::Fields(v).Read("name", name).Read("identifier", identifier).Done();
  }
};

struct ServiceBody {
  std::string expires_at;
  bool ignore_expires_at = false;
  ServiceName service;
  base::Result<void> FromJSON(const httpext::Json& v) {
    return httpext::Fields(v)
        .Read("expires_at", expires_at)
        .Read("ignore_expires_at", ignore_expires_at)
        .Read("service", service)
        .Done();
  }
};

struct CredentialsBody {
  std::string username, password;
  base::Result<void> FromJSON(const httpext::Json& v) {
    return httpext::Fields(v).Read("username", username).Read("password", password).Done();
  }
};

// The record of a failed call is always empty: callers never see half an answer.
template <typename T>
base::Result<T> Translated(base::Result<T> r, const errmap::ErrorMap& codes) {
  if (r) return r;
  return base::Fail(common::TranslateOwnRemote(r.error(), codes));
}

}  // namespace

template <typename T>
base::Result<httputil::Header> Remote::Get(const base::Context& ctx, std::string_view path, T& out) {
  auto req = httpext::NewRequestWithContextAndHeaders(ctx, "GET", ep_.url + std::string(path));
  if (!req) return base::Fail(req.error());
  auto token = common::AccessToken(ctx);
  if (!token) return base::Fail(common::ErrTokenNotSet);
  if constexpr (std::is_same_v<T, std::vector<ServiceBody>>) {
    if (!common::UserID(ctx)) return base::Fail(common::ErrUserIDNotSet);
  }
  auto o = common::SendInto(ep_, *req, *token, out);
  if (!o.ok()) return base::Fail(common::NoAuthOn4xx(o.err));
  return std::move(*o.header);
}

base::Result<core::User> Remote::GetCurrentUser(const base::Context& ctx) {
  UserBody body;
  auto header = Get(ctx, "/v1/users/current", body);
  if (!header) return base::Fail(header.error());
  core::User u;
  u.Name = body.name;
  u.Email = body.email;
  u.Identifier = body.identifier;
  u.IsProvisioned = body.show_tos;
  u.ExpiresAt = common::AnswerExpiry(ep_, *header);
  return u;
}

base::Result<core::Services> Remote::GetServices(const base::Context& ctx) {
  std::vector<ServiceBody> body;
  auto header = Get(ctx, "/v1/users/current/services", body);
  if (!header) return base::Fail(header.error());
  base::Time now = ep_.clock->Now();
  std::string date = header->Get("Date");
  base::Time expires = httpext::ParseExpires(*ep_.logger, now, date, header->Get("Expires"));
  core::Services out;
  out.UserID = common::UserID(ctx).value_or("");
  out.Services.reserve(body.size());
  for (const auto& b : body) {
    core::Service s;
    s.ExpiresAt = expires;
    // The backend's clock is translated to ours exactly as for the answer's own expiry.
    s.ServiceExpiresAt = httpext::ParseExpires(*ep_.logger, now, date, b.expires_at);
    s.IgnoreExpiresAt = b.ignore_expires_at;
    s.Name = b.service.name;
    s.Identifier = core::ServiceID(b.service.identifier);
    out.Services.push_back(std::move(s));
  }
  return out;
}

base::Result<core::Credentials> Remote::GetCredentials(const base::Context& ctx) {
  CredentialsBody body;
  auto header = Get(ctx, "/v1/users/current/services/credentials", body);
  if (!header) return base::Fail(header.error());
  core::Credentials c;
  c.Username = body.username;
  c.Password = body.password;
  c.ExpiresAt = ep_.clock->Now().Add(std::chrono::hours(24));
  return c;
}

base::Result<void> Remote::StoreTarnWispKeypair(const base::Context& ctx, const core::TarnWispKeypair& keypair) {
  auto token = common::AccessToken(ctx);
  if (!token) return base::Fail(common::ErrTokenNotSet);
  if (keypair.Public.empty()) return base::Fail(ErrKeyNotSet);
  // Only the public half ever leaves the daemon.
  std::string body = httpext::ObjectWriter().Add("key", keypair.Public).String();
  auto req =
      httpext::NewRequestWithContextAndHeaders(ctx, "POST", ep_.url + "/v1/users/tarnwisp-keys", std::move(body));
  if (!req) return base::Fail(req.error());
  auto o = common::Send(ep_, *req, *token);
  if (o.ok()) return {};
  if (const auto* remote = base::As<errmap::RemoteError>(o.err);
      remote != nullptr && remote->Code == kKeyAlreadyUploaded) {
    return {};
  }
  return base::Fail(common::NoAuthOn4xx(o.err));
}

base::Result<core::Credentials> ErrorHandling::GetCredentials(const base::Context& ctx) {
  return Translated(inner_->GetCredentials(ctx), err_map_);
}
base::Result<core::User> ErrorHandling::GetCurrentUser(const base::Context& ctx) {
  return Translated(inner_->GetCurrentUser(ctx), err_map_);
}
base::Result<core::Services> ErrorHandling::GetServices(const base::Context& ctx) {
  return Translated(inner_->GetServices(ctx), err_map_);
}

base::Result<void> ErrorHandling::StoreTarnWispKeypair(const base::Context& ctx, const core::TarnWispKeypair& keypair) {
  auto r = inner_->StoreTarnWispKeypair(ctx, keypair);
  if (r) return r;
  // The upload keeps the backend's own codes; only refused credentials are recognised.
  if (const auto* remote = base::As<errmap::RemoteError>(r.error())) {
    auto it = err_map_.find(remote->Code);
    if (it != err_map_.end() && it->second == errmap::kBadCredentials) return base::Fail(common::InvalidCredentials());
  } else if (common::Is4xx(r.error())) {
    return base::Fail(core::ErrNoAuthToken);
  }
  return r;
}

base::Result<core::Credentials> Retry::GetCredentials(const base::Context& ctx) {
  return common::RetryUnless4xx<base::Result<core::Credentials>>(
      ctx, retry_, clock_, [&](const base::Context& c) { return inner_->GetCredentials(c); });
}
base::Result<core::User> Retry::GetCurrentUser(const base::Context& ctx) {
  return common::RetryUnless4xx<base::Result<core::User>>(
      ctx, retry_, clock_, [&](const base::Context& c) { return inner_->GetCurrentUser(c); });
}
base::Result<core::Services> Retry::GetServices(const base::Context& ctx) {
  return common::RetryUnless4xx<base::Result<core::Services>>(
      ctx, retry_, clock_, [&](const base::Context& c) { return inner_->GetServices(c); });
}
base::Result<void> Retry::StoreTarnWispKeypair(const base::Context& ctx, const core::TarnWispKeypair& keypair) {
  return common::RetryUnless4xx<base::Result<void>>(
      ctx, retry_, clock_, [&](const base::Context& c) { return inner_->StoreTarnWispKeypair(c, keypair); });
}

std::shared_ptr<Remote> NewRemote(std::string base_url, httputil::ClientPtr client, logging::LoggerPtr logger,
                                  base::Clock* clock) {
  return std::make_shared<Remote>(
      common::MakeEndpoint(std::move(base_url), std::move(client), std::move(logger), clock));
}
std::shared_ptr<ErrorHandling> NewErrorHandling(ManagerPtr inner, errmap::ErrorMap err_map) {
  return std::make_shared<ErrorHandling>(std::move(inner), std::move(err_map));
}
std::shared_ptr<Retry> NewRetry(ManagerPtr inner, httpext::Retry retry, base::Clock& clock) {
  return std::make_shared<Retry>(std::move(inner), std::move(retry), clock);
}

}  // namespace api::client::user
