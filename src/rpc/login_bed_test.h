// The login road over the socket against real parts, shared by the tests of the login and
// two-factor services.
#pragma once

#include <gtest/gtest.h>

#include "api/client/client.h"
#include "api/client/user/two_factor.h"
#include "api/logout/logout.h"
#include "rpc/test_daemon_test.h"
#include "testing/eventlog/eventlog.h"
#include "testing/servicestack/servicestack.h"

namespace rpc::testfakes {

namespace fb = testing::fakebackend;
namespace ss = testing::servicestack;

// Wraps an object owned elsewhere in a shared_ptr that owns nothing: the aliasing constructor with
// an empty owner keeps the address but has no count and deletes nothing. The object must therefore
// outlive each copy of the pointer.
template <typename T>
std::shared_ptr<T> Borrow(T& t) {
  return std::shared_ptr<T>(std::shared_ptr<T>(), &t);
}

// The methods the client side declares it can handle. The backend reply set up in LoginBed also
// offers "saml", which this list lacks.
inline const std::vector<std::string> kSupported = {"email_password", "2fa",  "oauth_token_fetch", "google", "azure_ad",
                                                    "one_login",      "okta", "jumpcloud"};

inline constexpr const char* kMethodsPath = "/v1/authentication-methods";
inline constexpr const char* kTokensPath = "/v1/tokens";
inline constexpr const char* kUser2FAPath = "/v1/users/current/2fa/configuration";

// Reduces the steps to pairs of enum numbers in their original order, so that a test can compare a
// whole list with one equality.
inline std::vector<std::pair<int, int>> Steps(const google::protobuf::RepeatedPtrField<::Step>& steps) {
  std::vector<std::pair<int, int>> out;
  for (const auto& s : steps) out.emplace_back(s.method(), s.action());
  return out;
}

// The login road over the socket against real parts: the fake HTTPS backend, the real login
// managers, a real SQLCipher store, the real sessions service and renewal cache.
struct LoginBed {
  // The event log subscribes to stack.bus in the initialiser list, which works only because stack
  // is declared before events. The body then fills login, scripts the backend's replies, and
  // starts the daemon last, when everything it borrows exists.
  explicit LoginBed(std::vector<event::Type> recorded = {event::kOrganizationIDSubmitted, event::kUserLogin,
                                                         event::kSessionUpdated, event::kUserLoggedOut})
      : events(stack.bus, std::move(recorded)) {
    const std::string url = stack.server.URL();
    auto logger = logging::Nop();
    login.Methods = api::auth::NewDefaultLoginMethods(url, kSupported, stack.http, logger);
    login.Client = api::client::New(api::client::Configuration{.BaseAuthURL = url, .BaseAPIURL = url},
                                    api::client::DefaultExtensions(stack.http, logger), stack.http, logger);
    login.LogoutManager = api::logout::NewRemote(url, stack.http, logger);
    login.SessionService = Borrow(*stack.sessions);
    login.UserApi = stack.user_api;
    // One object serves both as the sender of text messages and as the fetcher of second-factor
    // tokens.
    auto ops = api::auth::NewTwoFactorOperations(url, stack.http, logger);
    login.SmsProducer = ops;
    login.TFAuthFetcher = ops;
    login.TwoFactorSetup =
        api::client::user::NewTwoFactorSetupService(url, stack.http, stack.state, *stack.store, logger);
    stack.server.Reply("GET", kMethodsPath, fb::Json(200, R"([{"method":"google"},{"method":"email_password"},
                                                             {"method":"saml"}])"));
    // By default the user has no second factor configured.
    stack.server.Reply("GET", kUser2FAPath, fb::Json(200, "[]"));
    stack.server.Reply("DELETE", "/v1/tokens/acc-1", fb::Reply{.status = 204});
    d = std::make_unique<TestDaemon>([&](Dependencies& deps) {
      deps.Login = login;
      deps.State = Borrow(stack.state);
      deps.Events = Borrow(stack.bus);
      // The four storage roles share one store, so a record written through one role is in the
      // same database the others read.
      deps.Storage.Sessions = Borrow(*stack.store);
      deps.Storage.Users = Borrow(*stack.store);
      deps.Storage.SmartAccess = Borrow(*stack.store);
      deps.Storage.Credentials = Borrow(*stack.store);
      deps.RenewService = Borrow(*stack.renew);
      deps.ClientInfo = ClientInfo{.UserAgent = "ua", .DeviceID = "dev-1", .DeviceName = "laptop"};
      deps.Clock = &stack.clock;
    });
  }
  // The daemon goes first, because it holds borrowed pointers into stack that do not keep their
  // targets alive.
  ~LoginBed() { d.reset(); }

  // Starts a login and returns its session number, the one Auth takes. A failed call is recorded
  // as a test failure but does not stop the test; the whole reply is kept in last_begin for checks
  // beyond the number.
  uint32_t Begin() {
    ::BeginRequest req;
    req.set_organization("acme");
    auto [st, resp] = d->Unary<::BeginResponse>("/Authentication/Begin", req);
    EXPECT_TRUE(st.ok()) << st.error_message();
    last_begin = resp;
    return resp.session();
  }
  // Sends one authentication step. The status is handed back unchecked, so a test can expect a
  // refusal. fill runs after the session and step are set, so it can add credentials or overwrite
  // either of them.
  std::pair<grpc::Status, ::AuthenticateResponse> Auth(uint32_t session, ::Method m, ::Action a,
                                                       std::function<void(::AuthenticateRequest&)> fill = nullptr) {
    ::AuthenticateRequest req;
    req.set_session(session);
    req.mutable_step()->set_method(m);
    req.mutable_step()->set_action(a);
    if (fill) fill(req);
    return d->Unary<::AuthenticateResponse>("/Authentication/Authenticate", req);
  }
  // Meant to be called from a fill function given to Auth; the e-mail address is fixed and only
  // the password varies.
  static void Password(::AuthenticateRequest& r, const std::string& pw) {
    r.mutable_email_password()->set_email("ann@acme.test");
    r.mutable_email_password()->set_password(pw);
  }

  // Declared first so that it is destroyed last, after the members that refer to it.
  ss::Stack stack;
  LoginDeps login;
  testing::eventlog::EventLog events;
  std::unique_ptr<TestDaemon> d;
  ::BeginResponse last_begin;
};

// Gives one line per event: its type, then the details of the payloads known here. A logout by the
// user adds " by_user=true" and a failed organisation submission adds " false"; other payloads add
// nothing, so such an event shows as its type alone.
inline std::string Describe(const event::Event& e) {
  std::string out = e.Type();
  for (const auto& p : e.Payload()) {
    if (const auto* l = std::get_if<core::LoginPayload>(&p)) out += fmt::format(" {} {}", l->Success, l->Method);
    if (const auto* o = std::get_if<core::OrgIDSubmittedPayload>(&p)) out += fmt::format(" {}", o->Success);
    if (const auto* o = std::get_if<core::LogoutPayload>(&p)) out += fmt::format(" by_user={}", o->ByUser);
  }
  return out;
}

// Keeps the order of the events, so comparing the result checks their sequence as well as their
// content.
inline std::vector<std::string> Describe(const std::vector<event::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(Describe(e));
  return out;
}

}  // namespace rpc::testfakes
