/*
 * Exercises the posture client over a fake backend and a fake clock: the rules download and its
 * expiry, Retry's handling of the answers that count as no rules, both verdict calls, and the
 * exact evaluation body. Make builds the client for the tests that talk to the server; the clock
 * is set so that sleeping returns at once and retries cost no real time.
 */
#include <gtest/gtest.h>

#include "api/client/dsp/dsp.h"
#include "testing/apiclient/apiclient.h"
#include "testing/fakeclock/fake_clock.h"

namespace api::client::dsp {
namespace {

namespace fb = testing::fakebackend;
namespace ac = testing::apiclient;

const base::Time kNow = base::Time::FromUnix(1700000000);
constexpr const char* kRules = "/v1/device-security-posture/platforms/linux/rules";

ClientPtr Make(const fb::Backend& server, fakeclock::FakeClock& clock) {
  // The client reads the clock through this pointer later, so the clock must outlive it. The
  // -test9 suffix lets the evaluation test show that the body drops it.
  auto c = NewClient(server.URL(), "DEV1", *core::ParseVersion("3.2.1-test9"), ac::ClientFor(server), logging::Nop(),
                     &clock);
  EXPECT_TRUE(c);
  return *c;
}

TEST(PostureRules, ValuesAreClearedAndExpiryComesFromHeaders) {
  fb::Backend server;
  fakeclock::FakeClock clock(kNow);
  clock.SleepReturnsAtOnce();
  auto client = Make(server, clock);
  // The answer sets values to true and 6.1, so the checks for false and a zero version below prove
  // that they are not taken over.
  server.Reply(
      "GET", kRules,
      fb::Json(
          200,
          R"({"string_criteria":[{"identifier":"file","criteria":"/etc/x","value":true},{"identifier":"proc","value":true}],
                            "version_criteria":[{"identifier":"kernel","value":{"major":6,"minor":1}}],
                            "boolean_criteria":[{"identifier":"firewall","value":true}]})",
          {{"Date", "Mon, 01 Jan 2024 10:00:00 GMT"}, {"Expires", "Mon, 01 Jan 2024 13:00:00 GMT"}}));
  auto p = client->DSPProfile(ac::WithSession("tok"), "u-1");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->UserID, "u-1");
  // The headers are three hours apart, 10:00 to 13:00, and that span is added to the fake clock's
  // now; the server's own date does not show up in the expiry.
  EXPECT_TRUE(p->ExpiresAt.Equal(kNow.Add(std::chrono::hours(3))));
  ASSERT_EQ(p->StringCriteria.size(), 2u);
  EXPECT_EQ(p->StringCriteria[0].Identifier, "file");
  EXPECT_EQ(p->StringCriteria[0].Criteria, "/etc/x");
  EXPECT_FALSE(p->StringCriteria[0].Value);
  EXPECT_FALSE(p->StringCriteria[1].Criteria.has_value());
  ASSERT_EQ(p->VersionCriteria.size(), 1u);
  EXPECT_EQ(p->VersionCriteria[0].Identifier, "kernel");
  EXPECT_TRUE(p->VersionCriteria[0].Value.IsZero());
  ASSERT_EQ(p->BoolCriteria.size(), 1u);
  EXPECT_FALSE(p->BoolCriteria[0].Value);
  EXPECT_EQ(server.Requests().at(0).Header("Authorization"), ac::BasicFor("tok"));

  server.Reply("GET", kRules, fb::Json(200, "{}"));
  auto empty = client->DSPProfile(base::Background(), "u-1");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->StringCriteria.empty() && empty->VersionCriteria.empty() && empty->BoolCriteria.empty());
  // Without a session the request still goes, with an empty password.
  EXPECT_EQ(server.Requests().back().Header("Authorization"), ac::BasicFor(""));

  // An empty user is refused without a request, so the count stays at the two from above.
  auto no_user = client->DSPProfile(ac::WithSession(), "");
  ASSERT_FALSE(no_user);
  EXPECT_EQ(no_user.error().Text(), "user id not set");
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(PostureRules, RetryAndTheDisabledAnswers) {
  fb::Backend server;
  fakeclock::FakeClock clock(kNow);
  clock.SleepReturnsAtOnce();
  Retry retry(Make(server, clock), httpext::DefaultRetry, clock);
  struct Case {
    const char* name;
    fb::Reply reply;
    std::string err;  // empty: a profile of the user without rules
    size_t calls;
  };
  // Two paths lead to an empty profile after one call: a 4xx without a code, and code 301404 under
  // either HTTP status tried here. A 400 with code 1002 is neither, so it is repeated like a 500,
  // four requests in all with DefaultRetry.
  const Case cases[] = {
      {"404 without a code", fb::Reply{404, {}, ""}, "", 1},
      {"403 without a code", fb::Reply{403, {}, ""}, "", 1},
      {"no rules code, status 200", fb::Json(200, R"({"code":301404,"message":"none"})"), "", 1},
      {"no rules code, status 500", fb::Json(500, R"({"code":301404,"message":"none"})"), "", 1},
      {"500", fb::Reply{500, {}, ""}, "500", 4},
      {"4xx with another code", fb::Json(400, R"({"code":1002,"message":"x"})"), "error code 1002: x", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Reply("GET", kRules, c.reply);
    size_t before = server.Requests().size();
    auto r = retry.DSPProfile(ac::WithSession(), "u-5");
    EXPECT_EQ(r ? "" : r.error().Text(), c.err);
    if (r) {
      EXPECT_EQ(r->UserID, "u-5");
      // The empty profile has no expiry, because Retry builds it without the answer's headers.
      EXPECT_TRUE(r->ExpiresAt.IsZero());
      EXPECT_TRUE(r->StringCriteria.empty() && r->VersionCriteria.empty() && r->BoolCriteria.empty());
    }
    EXPECT_EQ(server.Requests().size() - before, c.calls);
  }
}

TEST(PostureVerdicts, EvaluateAndCompliance) {
  fb::Backend server;
  fakeclock::FakeClock clock(kNow);
  clock.SleepReturnsAtOnce();
  auto client = Make(server, clock);
  core::DSPProfile profile;
  // UserID and ExpiresAt are filled in, and the body compared at the end has neither.
  profile.UserID = "not sent";
  profile.ExpiresAt = kNow;
  // The second rule has no criteria, so its object must have no "criteria" key.
  profile.StringCriteria = {{"file", std::string("/etc/x"), true}, {"proc", std::nullopt, false}};
  // 6.1-rc3 has no patch and must be sent without one, while 12.2.0 must keep its patch of 0.
  core::Version kernel = *core::ParseVersion("6.1-rc3");
  profile.VersionCriteria = {{"kernel", kernel}, {"os", *core::ParseVersion("12.2.0")}};
  profile.BoolCriteria = {{"firewall", true}};
  struct Case {
    const char* name;
    fb::Reply reply;
    std::string err;
  };
  const Case cases[] = {
      {"allowed", fb::Json(200, R"({"status":"allow"})"), ""},
      {"no status", fb::Json(200, "{}"), ""},
      {"blocked", fb::Json(200, R"({"status":"block"})"), "device is blocked"},
      {"refused", fb::Reply{401, {}, ""}, "401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both endpoints give the same reply, so one expected error serves both calls.
    server.Reply("POST", "/v2/device-security-posture/device/evaluate", c.reply);
    server.Reply("GET", "/v1/device-security-posture/devices/DEV1/compliance", c.reply);
    auto e = client->Evaluate(ac::WithSession(), profile);
    auto k = client->CheckCompliance(ac::WithSession());
    EXPECT_EQ(e ? "" : e.error().Text(), c.err);
    EXPECT_EQ(k ? "" : k.error().Text(), c.err);
    if (c.err == "device is blocked") {
      EXPECT_TRUE(base::Is(e.error(), ErrDeviceBlocked));
    }
  }
  // Request 0 is the first case's Evaluate, which runs before CheckCompliance. The body ends with
  // one newline, while the nested objects have none.
  EXPECT_EQ(
      server.Requests().at(0).body,
      R"({"device_identifier":"DEV1","skyfarrow_version":"3.2.1","platform_identifier":"linux",)"
      R"("string_criteria":[{"identifier":"file","criteria":"/etc/x","value":true},{"identifier":"proc","value":false}],)"
      R"("version_criteria":[{"identifier":"kernel","value":{"major":6,"minor":1}},)"
      R"({"identifier":"os","value":{"major":12,"minor":2,"patch":0}}],)"
      R"("boolean_criteria":[{"identifier":"firewall","value":true}]})"
      "\n");
}

// A default profile has empty lists, so only the three fixed members remain, and version 4 is
// written without ".0.0".
TEST(PostureVerdicts, BodyWithoutCriteria) {
  EXPECT_EQ(EvaluationBody("D", *core::ParseVersion("4"), core::DSPProfile{}),
            "{\"device_identifier\":\"D\",\"skyfarrow_version\":\"4\",\"platform_identifier\":\"linux\"}\n");
}

TEST(PostureClient, NeedsAnHTTPClient) {
  auto c = NewClient("https://backend.test", "D", core::Version{}, nullptr, logging::Nop());
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrNoHTTPClient));
}

}  // namespace
}  // namespace api::client::dsp
