/*
 * Drives the full account chain, Retry over ErrorHandling over Remote, against a fake backend and
 * a fake clock. One table test runs every operation against the same set of answers and checks
 * both the error text and the number of requests. The others cover calls refused before sending, a
 * dead server, cancellation during a wait, and the records built from good answers. Sleeps return
 * at once but are still recorded, so the number of waits shows how often the retry layer tried
 * again.
 */
#include <gtest/gtest.h>

#include "api/auth/auth.h"
#include "api/client/user/user.h"
#include "core/errors.h"
#include "errmap/errmap.h"
#include "testing/apiclient/apiclient.h"
#include "testing/fakeclock/fake_clock.h"
#include "testing/fakebackend/fakebackend.h"
#include "httputil/transport.h"

namespace api::client::user {
namespace {

namespace fb = testing::fakebackend;
namespace ac = testing::apiclient;

// A fixed local time, in November 2023, well apart from the backend dates used below, so an
// untranslated backend time would fail the expiry checks.
const base::Time kNow = base::Time::FromUnix(1700000000);

struct Chain {
  std::shared_ptr<Remote> remote;
  ManagerPtr outer;
};

// One clock serves both the remote's expiries and the retry waits. The chain receives it by
// address and by reference, so it has to outlive the chain.
Chain Build(const std::string& url, httputil::ClientPtr client, fakeclock::FakeClock& clock) {
  auto remote = NewRemote(url, std::move(client), logging::Nop(), &clock);
  return {remote, NewRetry(NewErrorHandling(remote, errmap::ErrorCodes), httpext::DefaultRetry, clock)};
}

// One operation of the chain, reduced to its error (absent on success) and whether the record
// that came back is empty.
struct Op {
  const char* name;
  const char* method;
  const char* path;
  // Hides the differing result types behind a plain error, which lets one loop drive reads and
  // upload alike.
  std::function<base::Error(Manager&, const base::Context&)> call;
};

// Success becomes an empty error, so callers can compare outcomes without knowing T.
template <typename T>
base::Error ErrOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

const Op kOps[] = {
    {"current user", "GET", "/v1/users/current",
     [](Manager& m, const base::Context& c) { return ErrOf(m.GetCurrentUser(c)); }},
    {"services", "GET", "/v1/users/current/services",
     [](Manager& m, const base::Context& c) { return ErrOf(m.GetServices(c)); }},
    {"credentials", "GET", "/v1/users/current/services/credentials",
     [](Manager& m, const base::Context& c) { return ErrOf(m.GetCredentials(c)); }},
    {"key upload", "POST", "/v1/users/tarnwisp-keys",
     [](Manager& m, const base::Context& c) {
       return ErrOf(m.StoreTarnWispKeypair(c, {"pub", "priv"}));
     }},
};

// The services endpoint decodes a list, so an object would fail there; the other reads decode an
// object.
const char* SuccessBody(const Op& op) {
  if (std::string_view(op.path) == "/v1/users/current/services") return "[]";
  return "{}";
}

TEST(AccountChain, WhatACallerReceives) {
  fb::Backend server;
  fakeclock::FakeClock clock(kNow);
  clock.SleepReturnsAtOnce();
  auto chain = Build(server.URL(), ac::ClientFor(server), clock);

  struct Case {
    const char* name;
    fb::Reply reply;
    std::string want;             // error text, empty for success
    // Four stands for the first attempt plus three retries, one for an outcome that the retry
    // layer accepts as final.
    size_t calls;                 // requests that reach the backend
    // When set, the upload is held to upload_want and upload_calls instead of want and calls. This
    // is needed where reads translate a code and the upload keeps it.
    bool upload_differs = false;  // the key upload answers otherwise
    std::string upload_want = "";
    size_t upload_calls = 0;
  };
  // Refused credentials stop after one request, while other failures run through all four. Code
  // 424242 is unknown to the map, so reads report it as 1100 and the upload as 424242. Code 301026
  // is an error for reads but counts as done for the upload, hence its single request.
  const Case cases[] = {
      {"success", fb::Json(200, "{}"), "", 1},
      {"refused credentials, mapped", fb::Json(401, R"({"code":301001,"message":"bad"})"), "400: invalid credentials",
       1},
      {"refused credentials, own code", fb::Json(200, R"({"code":1029,"message":"bad"})"), "400: invalid credentials",
       1},
      {"known code", fb::Json(400, R"({"code":1002,"message":"nope"})"), "error code 1002: nope", 4},
      {"mapped code", fb::Json(400, R"({"code":301002,"message":"nope"})"), "error code 1001: nope", 4, true,
       "error code 301002: nope", 4},
      {"unknown code", fb::Json(500, R"({"code":424242,"message":"odd"})"), "error code 1100: odd", 4, true,
       "error code 424242: odd", 4},
      {"key already known", fb::Json(409, R"({"code":301026,"message":"exists"})"), "error code 301026: exists", 4,
       true, "", 1},
      {"4xx without a code", fb::Reply{401, {}, ""}, "authentication token is not present or expired", 4},
      {"5xx without a code", fb::Reply{503, {}, "down"}, "503: down", 4},
      {"unreadable answer", fb::Reply{200, {}, "<html>"}, "", 4},
  };
  for (const auto& op : kOps) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(op.name) + ": " + c.name);
      fb::Reply reply = c.reply;
      // The table's {} suits only some operations, so the success body is chosen per operation.
      if (std::string_view(c.name) == "success") reply.body = SuccessBody(op);
      // The reply stays in place for every attempt, so all four tries of a failing call see the
      // same answer.
      server.Reply(op.method, op.path, reply);
      // The backend's request list grows over the whole test, so each case counts from here.
      size_t before = server.Requests().size();
      base::Error err = op.call(*chain.outer, ac::WithSession());
      bool upload = std::string_view(op.method) == "POST";
      std::string want = upload && c.upload_differs ? c.upload_want : c.want;
      size_t calls = upload && c.upload_differs ? c.upload_calls : c.calls;
      if (std::string_view(c.name) == "unreadable answer") {
        // Decoding the page fails for the reads; the upload reads no answer and succeeds.
        if (upload) {
          EXPECT_FALSE(err);
          // A success is not retried, so the upload needs one request where the reads take four.
          calls = 1;
        } else {
          EXPECT_TRUE(err);
        }
      } else {
        EXPECT_EQ(err ? err.Text() : "", want);
      }
      EXPECT_EQ(server.Requests().size() - before, calls);
      if (want == "400: invalid credentials") {
        // Checked before it is read: a failing check reports, it does not end the binary.
        const auto* http = base::As<httpext::HttpError>(err);
        EXPECT_NE(http, nullptr) << "not an HTTP error";
        if (http != nullptr) {
          EXPECT_EQ(http->Code, 400);
        }
      }
      if (want == core::ErrNoAuthToken.Text()) {
        // Matches the error value as well as its text, since callers test for it with base::Is.
        EXPECT_TRUE(base::Is(err, core::ErrNoAuthToken));
      }
    }
  }
}

// Each call lacks something it needs, so it must fail with its own message before reaching the
// network.
TEST(AccountChain, MissingContextValuesSendNothing) {
  fb::Backend server;
  fakeclock::FakeClock clock(kNow);
  clock.SleepReturnsAtOnce();
  auto chain = Build(server.URL(), ac::ClientFor(server), clock);
  // Each context leaves out one value: this one has a user but no token, the next a token but no
  // user.
  auto no_token = base::WithValue(base::Background(), core::KeyUserID, std::string("u"));
  auto no_user = base::WithValue(base::Background(), auth::KeyAccessToken, std::string("t"));
  // An access token stored as an int must be treated as absent, not read as a string.
  auto wrong_type = base::WithValue(base::Background(), auth::KeyAccessToken, 42);
  struct Case {
    const char* name;
    std::function<base::Error()> call;
    std::string want;
  };
  Case cases[] = {
      {"user without token", [&] { return ErrOf(chain.outer->GetCurrentUser(no_token)); },
       "authentication token not set"},
      {"token of the wrong type", [&] { return ErrOf(chain.outer->GetCredentials(wrong_type)); },
       "authentication token not set"},
      {"services without user", [&] { return ErrOf(chain.outer->GetServices(no_user)); }, "user id not set"},
      {"upload without token",
       [&] {
         return ErrOf(chain.outer->StoreTarnWispKeypair(no_token, {"p", "k"}));
       },
       "authentication token not set"},
      {"upload of an empty key",
       [&] {
         return ErrOf(chain.outer->StoreTarnWispKeypair(no_user, {"", "k"}));
       },
       "tarnwisp key not set"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Waits pile up across the cases on the shared clock, so only the difference belongs to this
    // one.
    size_t waits = clock.Waits().size();
    EXPECT_EQ(c.call().Text(), c.want);
    // Not a refusal of the backend, so the retry layer runs its whole course.
    EXPECT_EQ(clock.Waits().size() - waits, 3u);
  }
  // Five cases of four attempts each, and still nothing was sent.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(AccountChain, TransportFailureIsRetried) {
  fakeclock::FakeClock clock(kNow);
  clock.SleepReturnsAtOnce();
  // A real transport aimed at an address where nothing answers, so the failure arises in
  // connecting and carries no HTTP status.
  auto chain = Build(ac::DeadURL(), std::make_shared<httputil::Client>(std::make_shared<httputil::Transport>()), clock);
  auto r = chain.outer->GetCurrentUser(ac::WithSession());
  ASSERT_FALSE(r);
  // Three waits mean four attempts: a failed connection is retried like an error answer.
  EXPECT_EQ(clock.Waits().size(), 3u);
}

TEST(AccountChain, CancelledDuringTheFirstWaitGivesUpAfterOneCall) {
  fb::Backend server;
  fakeclock::FakeClock clock(kNow);
  clock.SleepReturnsAtOnce();
  auto chain = Build(server.URL(), ac::ClientFor(server), clock);
  server.Reply("GET", "/v1/users/current", fb::Reply{401, {}, ""});
  auto [ctx, cancel] = base::WithCancel(ac::WithSession());
  // Replaces the earlier setting: the first sleep now runs cancel, so the context ends between the
  // first and the second attempt.
  clock.SleepReturnsAtOnce(cancel);
  auto r = chain.outer->GetCurrentUser(ctx);
  ASSERT_FALSE(r);
  // The caller gets the error of the attempt that was made, not the cancellation.
  EXPECT_TRUE(base::Is(r.error(), core::ErrNoAuthToken));
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(AccountRemote, RecordsFromAnswers) {
  fb::Backend server;
  fakeclock::FakeClock clock(kNow);
  clock.SleepReturnsAtOnce();
  auto chain = Build(server.URL(), ac::ClientFor(server), clock);
  // Only the distance between the two headers counts: one hour on the backend's clock becomes kNow
  // plus one hour.
  const std::vector<std::pair<std::string, std::string>> hour = {{"Date", "Mon, 01 Jan 2024 10:00:00 GMT"},
                                                                 {"Expires", "Mon, 01 Jan 2024 11:00:00 GMT"}};
  // The upper-case EMAIL must still fill the email field, and the unknown key x must be ignored.
  server.Reply(
      "GET", "/v1/users/current",
      fb::Json(200, R"({"name":"Ann","EMAIL":"ann@example.com","identifier":"u-7","show_tos":true,"x":1})", hour));
  // The second service has no expires_at, which exercises the fallback expiry.
  server.Reply(
      "GET", "/v1/users/current/services",
      fb::Json(
          200,
          R"([{"expires_at":"2024-01-02 10:00:00","ignore_expires_at":true,"service":{"name":"VPN","identifier":"vpn"}},
                            {"service":{"name":"Other","identifier":"x"}}])",
          hour));
  // Carries the same one-hour headers, to prove that credentials do not use them.
  server.Reply("GET", "/v1/users/current/services/credentials",
               fb::Json(200, R"({"username":"vu","password":"vp"})", hour));

  auto ctx = ac::WithSession("tok", "u-7");
  auto u = chain.outer->GetCurrentUser(ctx);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Name, "Ann");
  EXPECT_EQ(u->Email, "ann@example.com");
  EXPECT_EQ(u->Identifier, "u-7");
  EXPECT_TRUE(u->IsProvisioned);
  EXPECT_TRUE(u->ExpiresAt.Equal(kNow.Add(std::chrono::hours(1))));

  auto s = chain.outer->GetServices(ctx);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->UserID, "u-7");
  ASSERT_EQ(s->Services.size(), 2u);
  EXPECT_EQ(s->Services[0].Identifier, "vpn");
  EXPECT_EQ(s->Services[0].Name, "VPN");
  EXPECT_TRUE(s->Services[0].IgnoreExpiresAt);
  EXPECT_TRUE(s->Services[0].ExpiresAt.Equal(kNow.Add(std::chrono::hours(1))));
  // Backend time translated onto our clock: a day after the answer's Date.
  EXPECT_TRUE(s->Services[0].ServiceExpiresAt.Equal(kNow.Add(std::chrono::hours(24))));
  // No "expires_at": one to two hours from now.
  EXPECT_GE(s->Services[1].ServiceExpiresAt.Sub(kNow), std::chrono::hours(1));
  EXPECT_LT(s->Services[1].ServiceExpiresAt.Sub(kNow), std::chrono::hours(2));

  auto c = chain.outer->GetCredentials(ctx);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Username, "vu");
  EXPECT_EQ(c->Password, "vp");
  // A day, whatever the Expires header says.
  EXPECT_TRUE(c->ExpiresAt.Equal(kNow.Add(std::chrono::hours(24))));

  // A 204 without a body is enough, since the upload decodes no answer.
  server.Reply("POST", "/v1/users/tarnwisp-keys", fb::Reply{204, {}, ""});
  ASSERT_TRUE(chain.outer->StoreTarnWispKeypair(ctx, {"PUBKEY=", "SECRET="}));

  // One request per operation in call order, so index 3 is the upload.
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) EXPECT_EQ(r.Header("Authorization"), ac::BasicFor("tok"));
  // The exact text shows that the private half is not sent; the newline at the end is part of what
  // the writer produces.
  EXPECT_EQ(reqs[3].body, "{\"key\":\"PUBKEY=\"}\n");
}

// With no service in the answer, the user ID can only have come from the context.
TEST(AccountRemote, EmptyServicesKeepTheUser) {
  fb::Backend server;
  fakeclock::FakeClock clock(kNow);
  clock.SleepReturnsAtOnce();
  auto chain = Build(server.URL(), ac::ClientFor(server), clock);
  server.Reply("GET", "/v1/users/current/services", fb::Json(200, "[]"));
  auto s = chain.outer->GetServices(ac::WithSession("t", "someone"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->UserID, "someone");
  EXPECT_TRUE(s->Services.empty());
}

}  // namespace
}  // namespace api::client::user
